/*
 * Keeps two byte counts, each under its own mutex. The cache pairs a recency list with a map of
 * iterators into it, so lookup and eviction need no search. The budget blocks in reserve until
 * release, called with the same count, makes room.
 */
#include "cache.h"

namespace pcdserve {

std::shared_ptr<const std::string> TileCache::get(const std::string &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing moves the node without invalidating the iterator held in index_.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void TileCache::put(const std::string &key, std::shared_ptr<const std::string> value) {
    if (!keeps(key, value->size())) return;
    const size_t size = value->size() + key.size();
    std::lock_guard<std::mutex> lock(mutex_);
    // A duplicate key keeps the first value and its place in the order.
    if (index_.count(key)) return;
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    bytes_ += size;
    while (bytes_ > capacity_) {
        const Entry &last = order_.back();
        bytes_ -= last.second->size() + last.first.size();
        // Erased before pop_back, which destroys the key that last refers to.
        index_.erase(last.first);
        order_.pop_back();
    }
}

size_t TileCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

bool MemoryBudget::reserve(size_t bytes) {
    if (bytes > capacity_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return used_ + bytes <= capacity_; });
    used_ += bytes;
    return true;
}

void MemoryBudget::release(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= bytes;
    }
    // Waiters want different amounts, so all recheck: one woken alone might still not fit.
    freed_.notify_all();
}

}  // namespace pcdserve
