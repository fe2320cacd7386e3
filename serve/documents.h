// The documents of a reading of DIR (manifests, collections, the viewer's
// list), each made once however many ask at once, and kept in the tile
// cache. A document is made with a mark where the public base goes, so one
// making serves every base a request may name.
#ifndef PCDSERVE_DOCUMENTS_H
#define PCDSERVE_DOCUMENTS_H

#include "cache.h"

#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pcdserve {

// The mark a document is made with in place of the public base: two
// noncharacters, which no text of a pack or a file name is expected to hold
// (a document whose texts hold it after all is made for each base instead).
extern const char kBaseMark[];

class Documents {
public:
    // Makes the document with base before every id, counting the ids that
    // took it; false when there is no such document.
    using Make = std::function<bool(const std::string &base, std::string &json, size_t &bases)>;
    enum Outcome { kServed, kNone, kTooLarge };

    Documents(std::shared_ptr<TileCache> cache, std::shared_ptr<MemoryBudget> budget);
    // The document of key for base and its strong validator. Its bytes stay
    // in the cache, or in the budget until the body is let go. No body is
    // given when holds says the client holds it already (by its validator).
    Outcome get(const std::string &key, const std::string &base, const Make &make,
                std::shared_ptr<const std::string> &body, std::string &etag,
                const std::function<bool(const std::string &)> &holds = nullptr);

private:
    // A made document as the cache keeps it: 'M' when its text holds the
    // mark at exactly the places of the base ('U' when not), its validator
    // (18 bytes), a newline, the text.
    using Result = std::shared_ptr<const std::string>;
    Result made(const std::string &key, const Make &make, Outcome &outcome);
    std::shared_ptr<const std::string> held(std::string text);  // counted in the budget until let go
    std::shared_ptr<TileCache> cache_;
    std::shared_ptr<MemoryBudget> budget_;
    std::string prefix_;  // this reading's keys in the shared cache
    std::mutex mutex_;
    std::map<std::string, std::shared_future<Result>> making_;
};

// A strong validator of text.
std::string etagOf(const std::string &text);

}  // namespace pcdserve

#endif
