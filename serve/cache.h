// Bounded memory: encoded answers kept by key up to a number of bytes (the
// least recently used go first), and a budget that renders wait on.
#ifndef PCDSERVE_CACHE_H
#define PCDSERVE_CACHE_H

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pcdserve {

class TileCache {
public:
    explicit TileCache(size_t capacity) : capacity_(capacity) {}
    std::shared_ptr<const std::string> get(const std::string &key);
    // Keeps value unless it is larger than an eighth of the capacity.
    void put(const std::string &key, std::shared_ptr<const std::string> value);
    // Whether put keeps a value of that many bytes under key.
    bool keeps(const std::string &key, size_t bytes) const { return bytes + key.size() <= capacity_ / 8; }
    size_t bytes() const;

private:
    using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
    mutable std::mutex mutex_;
    size_t capacity_;
    size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Bytes that work in progress may hold at once.
class MemoryBudget {
public:
    explicit MemoryBudget(size_t capacity) : capacity_(capacity) {}
    // Waits until bytes fit; false when they never can.
    bool reserve(size_t bytes);
    void release(size_t bytes);
    size_t capacity() const { return capacity_; }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    size_t capacity_;
    size_t used_ = 0;
};

}  // namespace pcdserve

#endif
