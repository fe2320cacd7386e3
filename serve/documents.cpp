/*
 * Makes each document once with a mark in place of the public base, then fills in the base a
 * request names. get asks made for that marked form, which comes from the shared cache, from a
 * making already under way, or from a new one. The validator is worked out from the kept head and
 * the base, so a client that holds the document is answered before any body is built. A body the
 * cache does not keep is charged to the budget until its last holder lets go.
 */
#include "documents.h"

#include <atomic>
#include <cstdio>
#include <string_view>

namespace pcdserve {

const char kBaseMark[] = "\xEF\xB7\x90\xEF\xB7\x91";  // U+FDD0 U+FDD1

namespace {

// Memory a making may take besides its text (the writer's growth).
constexpr size_t kMakingBytes = size_t(16) << 20;
// 1 + 18 + 1: the validator is 16 hex digits between two quotes. get cuts the kept string by this
// number, so it must change along with etagOf.
constexpr size_t kHead = 20;  // 'M' or 'U', the validator, '\n'

// Numbers the Documents objects of the process, so that keys such as "doc/1/x" and "doc/2/x" stay
// apart in one cache.
std::atomic<unsigned long> readings{0};

// Counts without overlap. what must not be empty, or the search would find the same place forever.
size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// text with base in place of every mark.
std::string withBase(std::string_view text, const std::string &base) {
    const std::string_view mark(kBaseMark);
    std::string out;
    out.reserve(text.size() + count(text, mark) * base.size());
    size_t from = 0;
    for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, from)) {
        out.append(text.substr(from, at - from)).append(base);
        from = at + mark.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

// Mixes each byte in by xor and multiply, modulo 2^64. The bytes are read as unsigned so that
// those above 127 do not sign-extend into the high bits.
std::string etagOf(const std::string &text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char b[24];
    std::snprintf(b, sizeof b, "\"%016llx\"", static_cast<unsigned long long>(h));
    return b;
}

Documents::Documents(std::shared_ptr<TileCache> cache, std::shared_ptr<MemoryBudget> budget)
    : cache_(std::move(cache)), budget_(std::move(budget)), prefix_("doc/" + std::to_string(++readings) + "/") {}

// The size is taken before the move empties text, and the deleter gives back that same amount.
std::shared_ptr<const std::string> Documents::held(std::string text) {
    const size_t n = text.size();
    if (!budget_->reserve(n)) return nullptr;
    MemoryBudget *budget = budget_.get();
    return std::shared_ptr<const std::string>(new std::string(std::move(text)), [budget, n](const std::string *p) {
        delete p;
        budget->release(n);
    });
}

Documents::Result Documents::made(const std::string &key, const Make &make, Outcome &outcome) {
    const std::string name = prefix_ + key;
    // A hit leaves outcome as it was, so the caller sets kServed beforehand.
    if (Result r = cache_->get(name)) return r;
    std::promise<Result> promise;
    std::shared_future<Result> future;
    bool maker = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = making_.find(name);
        if (it != making_.end()) {
            future = it->second;
        } else if (Result r = cache_->get(name)) {
            return r;  // made meanwhile (it is kept before its making ends)
        } else {
            future = promise.get_future().share();
            making_.emplace(name, future);
            maker = true;
        }
    }
    if (!maker) {
        Result r = future.get();
        outcome = r ? kServed : kNone;
        return r;
    }
    // The one making; those who ask meanwhile wait for it (and for its
    // failure, which they are told of too).
    auto done = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        making_.erase(name);
    };
    Result r;
    outcome = kNone;
    bool reserved = false;
    try {
        // reserved tells the catch below whether the room is still held, so it is released exactly
        // once on each way out.
        if (!(reserved = budget_->reserve(kMakingBytes))) {
            outcome = kTooLarge;
        } else {
            std::string json;
            size_t bases = 0;
            const bool ok = make(kBaseMark, json, bases);
            budget_->release(kMakingBytes);
            reserved = false;
            if (ok) {
                // With three ids and one title that holds the mark, count gives 4 against bases 3:
                // the entry becomes 'U' and keeps its head alone.
                const bool marked = count(json, kBaseMark) == bases;
                std::string kept = (marked ? "M" : "U") + etagOf(json) + "\n";
                if (marked) kept += json;
                std::string().swap(json);
                r = std::make_shared<const std::string>(std::move(kept));
                cache_->put(name, r);
                outcome = kServed;
            }
        }
    } catch (...) {
        if (reserved) budget_->release(kMakingBytes);
        done();
        promise.set_exception(std::current_exception());
        throw;
    }
    // The entry goes before the promise is kept; waiters have their own copy of the future. A null
    // result was not cached, so a later request makes it again.
    done();
    promise.set_value(r);
    return r;
}

Documents::Outcome Documents::get(const std::string &key, const std::string &base, const Make &make,
                                  std::shared_ptr<const std::string> &body, std::string &etag,
                                  const std::function<bool(const std::string &)> &holds) {
    Outcome outcome = kServed;
    const Result r = made(key, make, outcome);
    if (!r) return outcome;
    // Hashes the 18-byte validator together with the base, so two bases get different validators
    // without their texts being built.
    etag = etagOf(r->substr(1, kHead - 2) + base);
    if (holds && holds(etag)) return kServed;
    const std::string name = prefix_ + key + "\n" + base;
    if ((body = cache_->get(name))) return kServed;
    std::string text;
    if ((*r)[0] == 'M') {
        text = withBase(std::string_view(*r).substr(kHead), base);
    } else {
        // Its texts hold the mark: made for this base alone.
        size_t bases = 0;
        if (!budget_->reserve(kMakingBytes)) return kTooLarge;
        const bool ok = make(base, text, bases);
        budget_->release(kMakingBytes);
        if (!ok) return kNone;
    }
    if (cache_->keeps(name, text.size())) {
        body = std::make_shared<const std::string>(std::move(text));
        cache_->put(name, body);
    } else if (!(body = held(std::move(text)))) {
        return kTooLarge;
    }
    return kServed;
}

}  // namespace pcdserve
