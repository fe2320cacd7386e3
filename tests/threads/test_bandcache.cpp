// The server's shared bands and open packs: the byte bound with decodes in
// work, least-recently-used eviction, one decode for many askers (and its
// failure reaching them all), bands passed over while others make them,
// bands declined when first asked for, forgetting a pack's old bands, the pool's
// versions, count bound and sweep. The ThreadSanitizer tree runs these.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bands.h"

namespace {

using pcdserve::BandCache;
using pcdserve::Pool;

// A maker of bands of n bytes, each byte the key's last character, counting
// its calls.
struct Maker {
    // Atomic because one Maker can serve several threads at once, as the eight in
    // ThreadsOnManyKeysStayWithinTheBound do.
    std::atomic<int> calls{0};
    // The function returned copies key and n but keeps a pointer to this Maker, so the Maker must
    // outlive every call of it. The key must not be empty, since back() is read from it.
    BandCache::Make of(const std::string &key, size_t n) {
        return [this, key, n](std::vector<uint8_t> &band, std::string &) {
            ++calls;
            band.assign(n, uint8_t(key.back()));
            return true;
        };
    }
};

// Gives the cache and the maker the same size n, and puts the cache's error text in the test
// output when no band comes back.
BandCache::Bytes get(BandCache &cache, Maker &m, const std::string &key, size_t n) {
    std::string error;
    BandCache::Bytes b = cache.get(key, n, m.of(key, n), error);
    EXPECT_TRUE(b) << error;
    return b;
}

TEST(BandCache, KeepsWithinItsBoundAndDropsTheLeastRecentlyUsed) {
    BandCache cache(4000);  // bands up to 1000 bytes with their key are kept
    Maker m;
    for (const char *k : {"a", "b", "c", "d"}) get(cache, m, k, 900);
    EXPECT_EQ(m.calls, 4);
    // A band is charged with its key: 900 + 1 bytes each, 3604 in all. A fifth would make 4505,
    // over 4000, so dropping a single band is enough.
    EXPECT_EQ(cache.bytes(), 4 * 901u);
    get(cache, m, "a", 900);  // a used again: b is now the oldest
    EXPECT_EQ(m.calls, 4);
    get(cache, m, "e", 900);  // over the bound: b goes
    EXPECT_LE(cache.bytes(), 4000u);
    EXPECT_EQ(cache.counts().dropped, 1u);
    // All four must be hits, which the unchanged count of 5 below shows. Asking for b has to wait
    // until after this loop, as making it again pushes out one of these.
    for (const char *k : {"a", "c", "d", "e"}) EXPECT_EQ(*get(cache, m, k, 900), std::vector<uint8_t>(900, uint8_t(*k)));
    EXPECT_EQ(m.calls, 5);
    get(cache, m, "b", 900);
    EXPECT_EQ(m.calls, 6);
    EXPECT_LE(cache.bytes(), 4000u);
}

TEST(BandCache, BandsTooLargeAndAZeroBoundAreMadeEachTime) {
    for (size_t capacity : {size_t(0), size_t(4000)}) {
        BandCache cache(capacity);
        Maker m;
        EXPECT_EQ(get(cache, m, "x", 1000)->size(), 1000u);  // with its key over a quarter of 4000
        get(cache, m, "x", 1000);
        // Both calls ran the maker, so nothing was kept from the first. With the bound of 4000 the
        // band counts 1001 bytes, one more than the quarter.
        EXPECT_EQ(m.calls, 2);
        EXPECT_EQ(cache.bytes(), 0u);
    }
}

TEST(BandCache, ManyAskingAtOnceWaitForOneDecode) {
    BandCache cache(1 << 20);
    constexpr int kThreads = 12;
    std::atomic<int> calls{0};
    // The maker holds on until every other asker waits for it.
    auto make = [&](std::vector<uint8_t> &band, std::string &) {
        ++calls;
        // Ends after 20000 sleeps of at least 1 ms, so a cache that fails to make askers wait
        // gives failed expectations instead of a hang. Since counts() is called from inside the
        // maker, the cache must not hold a lock that counts() needs while a band is being made.
        for (int i = 0; i < 20000 && cache.counts().waited < kThreads - 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        band.assign(1000, 7);
        return true;
    };
    // Sized before the threads start, so each writes only its own element and needs no lock.
    std::vector<BandCache::Bytes> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string error;
            got[size_t(t)] = cache.get("k", 1000, make, error);
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cache.counts().waited, uint64_t(kThreads - 1));
    // Compares the handles, not the bytes behind them: all askers must share one band rather than
    // hold equal copies.
    for (const BandCache::Bytes &b : got) EXPECT_EQ(b, got[0]);
    EXPECT_EQ(*got[0], std::vector<uint8_t>(1000, 7));
}

TEST(BandCache, ABandBeingMadeCanBePassedOver) {
    BandCache cache(1 << 20);
    // The maker thread sets making once it is inside the decode and stays there until release, so
    // the calls in between surely meet a band in work.
    std::atomic<bool> making{false}, release{false};
    std::thread maker([&] {
        std::string error;
        cache.get("k", 100, [&](std::vector<uint8_t> &band, std::string &) {
            making = true;
            while (!release) std::this_thread::yield();
            band.assign(100, 1);
            return true;
        }, error);
    });
    while (!making) std::this_thread::yield();
    Maker m;
    bool busy = false;
    std::string error;
    // With busy given, the call must return empty at once. If it waited instead, the test would
    // hang, because release is set only further down by this same thread.
    EXPECT_FALSE(cache.get("k", 100, m.of("k", 100), error, &busy));
    EXPECT_TRUE(busy);
    EXPECT_TRUE(cache.get("j", 100, m.of("j", 100), error, &busy));  // one nobody makes: made here
    // busy was still true from the call before, so this also shows that get clears it.
    EXPECT_FALSE(busy);
    release = true;
    maker.join();
    // The bytes are 1, from the first thread's maker, and not 'k' as m would write. The one call m
    // counts was for "j".
    EXPECT_EQ(*cache.get("k", 100, m.of("k", 100), error, &busy), std::vector<uint8_t>(100, 1));
    EXPECT_FALSE(busy);
    EXPECT_EQ(m.calls, 1);
}

TEST(BandCache, ABandAskedForTheFirstTimeOrTooLargeIsDeclined) {
    BandCache cache(4000);
    Maker m;
    bool busy = false, declined = false;
    std::string error;
    EXPECT_FALSE(cache.get("a", 100, m.of("a", 100), error, &busy, &declined));
    EXPECT_TRUE(declined);
    EXPECT_FALSE(cache.get("b", 100, m.of("b", 100), error, &busy, &declined));
    EXPECT_TRUE(cache.get("a", 100, m.of("a", 100), error, &busy, &declined));  // asked again: made
    EXPECT_FALSE(declined);
    EXPECT_TRUE(cache.get("a", 100, m.of("a", 100), error, &busy, &declined));  // kept
    EXPECT_EQ(m.calls, 1);
    for (int i = 0; i < 2; ++i) {  // too large to keep: never made for the cache
        // 1500 bytes is over the quarter of 4000, so asking a second time does not help here as it
        // did for "a".
        EXPECT_FALSE(cache.get("big", 1500, m.of("g", 1500), error, &busy, &declined));
        EXPECT_TRUE(declined);
    }
    EXPECT_EQ(m.calls, 1);
    // Four calls came back empty, two of them for "big", yet the count is 2: not every refusal is
    // counted.
    EXPECT_EQ(cache.counts().declined, 2u);
}

TEST(BandCache, AFailedDecodeReachesEveryWaiterAndIsNotKept) {
    BandCache cache(1 << 20);
    constexpr int kThreads = 6;
    std::atomic<int> calls{0};
    // Holds on until the five other threads wait, so that one failure has to serve all six.
    auto failing = [&](std::vector<uint8_t> &, std::string &error) {
        ++calls;
        for (int i = 0; i < 20000 && cache.counts().waited < kThreads - 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        error = "damaged";
        return false;
    };
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    // Each thread passes its own error string, so the text must reach the waiters too and not just
    // the thread that ran the decode.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { EXPECT_FALSE(cache.get("k", 100, failing, errors[size_t(t)])); });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(calls, 1);
    for (const std::string &e : errors) EXPECT_EQ(e, "damaged");
    EXPECT_EQ(cache.bytes(), 0u);
    Maker m;
    EXPECT_EQ(get(cache, m, "k", 100)->size(), 100u);  // asked again, made again
    EXPECT_EQ(m.calls, 1);
}

TEST(BandCache, ForgetsAPacksBandsAlsoThoseBeingMade) {
    BandCache cache(1 << 20);
    Maker m;
    get(cache, m, "old/1", 100);
    get(cache, m, "new/1", 100);
    std::string error;
    // Forgotten while it is being made: given to its asker, then not kept.
    BandCache::Bytes during = cache.get("old/2", 100, [&](std::vector<uint8_t> &band, std::string &) {
        cache.forget("old/");
        band.assign(100, 2);
        return true;
    }, error);
    ASSERT_TRUE(during);
    // 100 bytes and the five characters of "new/1". old/1 was dropped and old/2 never added.
    EXPECT_EQ(cache.bytes(), 105u);  // new/1 alone
    get(cache, m, "new/1", 100);
    get(cache, m, "old/1", 100);
    get(cache, m, "old/2", 100);
    // Two at the start and two for the old bands made again; new/1 was a hit. The first making of
    // old/2 used its own lambda, which m does not count.
    EXPECT_EQ(m.calls, 4);
}

TEST(BandCache, ThreadsOnManyKeysStayWithinTheBound) {
    constexpr size_t kCapacity = 20000;
    BandCache cache(kCapacity);
    Maker m;
    std::atomic<bool> over{false}, wrong{false}, stop{false};
    // Reads the size all through the run, since a check at the end alone would miss a bound passed
    // for a moment.
    std::thread watcher([&] {
        while (!stop)
            if (cache.bytes() > kCapacity) over = true;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // A different start for each thread, so they ask for the keys in different orders.
            // Unsigned arithmetic wraps, so the overflow is well defined.
            unsigned x = unsigned(t) * 2654435761u + 1;
            for (int i = 0; i < 2000; ++i) {
                x = x * 1103515245u + 12345u;
                // Takes the higher bits because the low bits of such a generator repeat after
                // short cycles. Each of the 26 bands counts 2005 bytes, so at most nine fit in
                // 20000 and eviction goes on throughout.
                const std::string key = "band" + std::string(1, char('a' + (x >> 16) % 26));
                std::string error;
                BandCache::Bytes b = cache.get(key, 2000, m.of(key, 2000), error);
                if (!b || b->size() != 2000 || (*b)[1999] != uint8_t(key.back())) wrong = true;
            }
        });
    for (std::thread &t : threads) t.join();
    // Only after the workers are joined, so that the watcher covers all their work.
    stop = true;
    watcher.join();
    EXPECT_FALSE(over);
    EXPECT_FALSE(wrong);
    EXPECT_LE(cache.bytes(), kCapacity);
}

// Counts the items closed.
struct Item {
    int id;
    // The counter must outlive every item. Each test declares it before its pool, so the pool is
    // destroyed first and its items can still count.
    std::atomic<int> *closed;
    ~Item() { ++*closed; }
};

TEST(PackPool, GivesBackOnlyThePackAsItIsNow) {
    std::atomic<int> closed{0};
    Pool<Item> pool(4);
    pool.give("img", "v1", std::unique_ptr<Item>(new Item{1, &closed}));
    pool.give("img", "v1", std::unique_ptr<Item>(new Item{2, &closed}));
    pool.give("other", "v1", std::unique_ptr<Item>(new Item{3, &closed}));
    std::unique_ptr<Item> a = pool.take("img", "v1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 2);  // the most recently given back
    std::vector<std::string> old;
    EXPECT_FALSE(pool.take("img", "v2", &old));  // the pack changed: its other handle closed
    EXPECT_EQ(old, std::vector<std::string>{"v1"});
    // Only item 1, which was still idle. Item 2 is held by a and stays open.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pool.idle(), 1u);  // other's
    EXPECT_TRUE(pool.take("other", "v1"));
    // The handle taken in the line above was a temporary, closed as soon as it had been tested.
    EXPECT_EQ(closed, 2);
}

TEST(PackPool, KeepsAtMostItsCountAndSweepsTheIdle) {
    std::atomic<int> closed{0};
    Pool<Item> pool(2);
    // Three different names, so the bound of 2 is for the whole pool and not for each pack.
    for (int i = 0; i < 3; ++i) pool.give("img" + std::to_string(i), "v", std::unique_ptr<Item>(new Item{i, &closed}));
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(pool.take("img0", "v"));  // the oldest went first
    pool.sweep(Pool<Item>::Clock::now() - std::chrono::hours(1));  // none that old
    EXPECT_EQ(pool.idle(), 2u);
    // A limit later than any time of giving back, so every idle item goes.
    pool.sweep(Pool<Item>::Clock::time_point::max());
    EXPECT_EQ(pool.idle(), 0u);
    EXPECT_EQ(closed, 3);
    Pool<Item> none(0);
    none.give("img", "v", std::unique_ptr<Item>(new Item{9, &closed}));
    // A pool with a count of 0 closes what it is given at once.
    EXPECT_EQ(closed, 4);
}

TEST(PackPool, ThreadsTakeAndGiveBackAtOnce) {
    std::atomic<int> closed{0};
    Pool<Item> pool(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The version changes every 100 rounds: v1 for 0 to 99, v2 for 100 to 199, and so
                // on. The threads do not run in step, so one may give back v1 while another asks
                // for v2.
                std::unique_ptr<Item> it = pool.take("img", (i / 100) % 2 ? "v2" : "v1");
                if (!it) it.reset(new Item{t, &closed});
                pool.give("img", (i / 100) % 2 ? "v2" : "v1", std::move(it));
                if (i % 50 == 0) pool.sweep(Pool<Item>::Clock::now());
            }
        });
    for (std::thread &t : threads) t.join();
    // Up to eight items can be out at once, yet no more than three may stay when all have been
    // given back.
    EXPECT_LE(pool.idle(), 3u);
}

}  // namespace
