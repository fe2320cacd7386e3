/*
 * Keeps decoded bands in memory and lets threads that want the same band share one decode. A
 * request enters a slot in the map under the lock, decodes with the lock released, then publishes
 * the result in the slot and wakes the waiters. Slots join the recency list only once ready, so
 * eviction passes over bands still in work. The byte count has to change together with the map,
 * and the lock guards both.
 */
#include "bands.h"

#include <new>

namespace pcdserve {

BandCache::Bytes BandCache::get(const std::string &key, size_t size, const Make &make, std::string &error,
                                bool *busy, bool *declined) {
    if (busy != nullptr) *busy = false;
    if (declined != nullptr) *declined = false;
    if (!keeps(key, size) && declined != nullptr) {
        *declined = true;
        return nullptr;
    }
    // Made without a slot, so simultaneous askers each make their own copy.
    if (!keeps(key, size)) {
        auto band = std::make_shared<std::vector<uint8_t>>();
        if (!make(*band, error)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.made;
        return band;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
        // A shared copy keeps the slot alive while waiting, even if its maker or forget() takes it
        // out of the map.
        const std::shared_ptr<Slot> slot = it->second;
        if (!slot->ready && busy != nullptr) {
            *busy = true;
            return nullptr;
        }
        if (!slot->ready) {
            ++counts_.waited;
            done_.wait(lock, [&] { return slot->ready || slot->failed; });
            if (slot->failed) {
                error = slot->error;
                return nullptr;
            }
            return slot->value;
        }
        ++counts_.kept;
        order_.splice(order_.begin(), order_, slot->at);
        return slot->value;
    }
    if (declined != nullptr) {
        auto asked = askedAt_.find(key);
        if (asked == askedAt_.end()) {
            asked_.push_front(key);
            askedAt_[key] = asked_.begin();
            if (asked_.size() > kAsked) {
                askedAt_.erase(asked_.back());
                asked_.pop_back();
            }
            ++counts_.declined;
            *declined = true;
            return nullptr;
        }
        // The second ask uses up the memory of the first, and the band is made below.
        asked_.erase(asked->second);
        askedAt_.erase(asked);
    }
    auto slot = std::make_shared<Slot>();
    // Reserves the estimated size before decoding, so that room is cleared beforehand.
    slot->size = size + key.size();
    slots_.emplace(key, slot);
    bytes_ += slot->size;
    ++counts_.made;
    evict();
    lock.unlock();

    auto band = std::make_shared<std::vector<uint8_t>>();
    std::string why;
    bool ok;
    try {
        ok = make(*band, why);
    } catch (const std::bad_alloc &) {
        ok = false;
        why = "out of memory";
    }

    lock.lock();
    if (ok) {
        slot->value = band;
        slot->ready = true;
        // The real size replaces the estimate: 1000 reserved and 1200 made raises bytes_ by 200.
        const size_t size = band->size() + key.size();  // as made
        bytes_ = bytes_ - slot->size + size;
        slot->size = size;
        // forget() came during the decode. This caller and the waiters still get the band, but it
        // is not kept.
        if (slot->forgotten) {
            bytes_ -= slot->size;
            slots_.erase(key);
        } else {
            order_.push_front(key);
            slot->at = order_.begin();
            evict();
        }
    } else {
        slot->failed = true;
        slot->error = why;
        bytes_ -= slot->size;
        slots_.erase(key);
    }
    lock.unlock();
    done_.notify_all();
    if (!ok) error = why;
    return ok ? Bytes(band) : nullptr;
}

void BandCache::evict() {
    while (bytes_ > capacity_ && !order_.empty()) {
        auto it = slots_.find(order_.back());
        bytes_ -= it->second->size;
        slots_.erase(it);
        order_.pop_back();
        ++counts_.dropped;
    }
}

void BandCache::forget(const std::string &prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) {
            ++it;
        } else if (!it->second->ready) {
            // The maker still needs its slot, so it is only marked.
            it->second->forgotten = true;
            ++it;
        } else {
            bytes_ -= it->second->size;
            order_.erase(it->second->at);
            it = slots_.erase(it);
            ++counts_.dropped;
        }
    }
}

size_t BandCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

BandCache::Counts BandCache::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

}  // namespace pcdserve
