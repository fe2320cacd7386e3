// What the threads of a worker share beyond the encoded answers: decoded
// bands of rows, bounded in bytes, each made once however many requests
// need it; and open packs kept for the next request.
#ifndef PCDSERVE_BANDS_H
#define PCDSERVE_BANDS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pcdserve {

// Bands by key up to a number of bytes, the least recently used going
// first. A band being made counts from the moment it is asked for, so the
// bound holds with the decodes in work; a band larger than a quarter of the
// bound is made for its caller alone and not kept.
class BandCache {
public:
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    // Fills band (about the size given to get); false with an error.
    using Make = std::function<bool(std::vector<uint8_t> &band, std::string &error)>;

    explicit BandCache(size_t capacity) : capacity_(capacity) {}
    // The band of key, of about size bytes: the one kept, else the one
    // another thread is making (waited for), else made by make on this
    // thread. Null with the maker's error when making fails; a failure is
    // not kept, the next asker makes the band again. With busy, a band
    // another thread is making is not waited for: null, and busy set. With
    // declined, a band asked for the first time (as far as the cache
    // remembers), or one too large to keep, is not made: the ask is
    // remembered, null, and declined set; it is made when asked for again.
    Bytes get(const std::string &key, size_t size, const Make &make, std::string &error, bool *busy = nullptr,
              bool *declined = nullptr);
    // Drops the bands whose key starts with prefix (those being made are
    // dropped when done).
    void forget(const std::string &prefix);
    bool keeps(const std::string &key, size_t size) const { return size + key.size() <= capacity_ / 4; }
    size_t bytes() const;  // kept and being made
    size_t capacity() const { return capacity_; }

    struct Counts {
        uint64_t made = 0, kept = 0, waited = 0, dropped = 0, declined = 0;  // kept: answered from the cache
    };
    Counts counts() const;

private:
    struct Slot {
        Bytes value;
        bool ready = false, failed = false, forgotten = false;
        std::string error;
        size_t size = 0;                       // counted in bytes_, with the key
        std::list<std::string>::iterator at;   // in order_ once ready
    };
    void evict();  // while over the bound, the least recently used ready band

    mutable std::mutex mutex_;
    std::condition_variable done_;
    size_t capacity_;
    size_t bytes_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
    std::list<std::string> order_;  // ready bands, most recently used first
    // Bands declined once, the latest first; at most kAsked.
    static constexpr size_t kAsked = 4096;
    std::list<std::string> asked_;
    std::unordered_map<std::string, std::list<std::string>::iterator> askedAt_;
    Counts counts_;
};

// Open things kept for reuse, each used by one thread at a time: by name
// (an image), of a version (its pack's identity). Taking one of a version
// closes those of other versions of the name; at most `capacity` are kept
// idle (the least recently given back closed first), and sweep closes those
// idle for longer than a while.
template <class T>
class Pool {
public:
    using Clock = std::chrono::steady_clock;
    explicit Pool(size_t capacity) : capacity_(capacity) {}

    // One kept for name at version, or null; the other versions of name
    // whose items were closed are added to `closed`.
    std::unique_ptr<T> take(const std::string &name, const std::string &version,
                            std::vector<std::string> *closed = nullptr) {
        std::vector<std::unique_ptr<T>> closing;  // closed outside the lock
        std::unique_ptr<T> found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (it->name != name) {
                    ++it;
                } else if (it->version != version) {
                    if (closed != nullptr) closed->push_back(it->version);
                    closing.push_back(std::move(it->item));
                    it = idle_.erase(it);
                } else if (!found) {
                    found = std::move(it->item);
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return found;
    }
    // Gives item back for the next taker (closed when the pool keeps none).
    void give(const std::string &name, const std::string &version, std::unique_ptr<T> item) {
        std::unique_ptr<T> closing;
        std::lock_guard<std::mutex> lock(mutex_);
        if (capacity_ == 0) return;
        idle_.push_front(Entry{name, version, Clock::now(), std::move(item)});
        if (idle_.size() > capacity_) {
            closing = std::move(idle_.back().item);
            idle_.pop_back();
        }
    }
    // Closes those given back before `before` (all: Clock::time_point::max()).
    void sweep(Clock::time_point before) {
        std::list<Entry> closing;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();)
            if (it->since < before) closing.splice(closing.end(), idle_, it++);
            else ++it;
    }
    size_t idle() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_.size();
    }

private:
    struct Entry {
        std::string name, version;
        Clock::time_point since;
        std::unique_ptr<T> item;
    };
    mutable std::mutex mutex_;
    size_t capacity_;
    std::list<Entry> idle_;  // most recently given back first
};

}  // namespace pcdserve

#endif
