// The documents a worker makes once: one making for everyone asking at
// once and for every base, a client's validator sparing the copy, a text
// holding the mark made for each base, none and too large told. The
// ThreadSanitizer tree runs these.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "documents.h"

using namespace pcdserve;

namespace {

// A document of two ids under the base and, as its texts say, a label.
Documents::Make documentOf(const std::string &label, std::atomic<int> &made) {
    return [&made, label](const std::string &base, std::string &json, size_t &bases) {
        ++made;
        json = "{\"id\":\"" + base + "/a\",\"label\":\"" + label + "\",\"next\":\"" + base + "/b\"}";
        bases = 2;
        return true;
    };
}

TEST(Documents, MadeOnceForEveryBaseAndEveryoneAskingAtOnce) {
    auto cache = std::make_shared<TileCache>(size_t(1) << 20);
    Documents docs(cache, std::make_shared<MemoryBudget>(size_t(64) << 20));
    std::atomic<int> made{0};
    const Documents::Make make = documentOf("x", made);
    std::vector<std::thread> askers;
    std::vector<std::string> bodies(16), etags(16);
    for (int i = 0; i < 16; ++i)
        askers.emplace_back([&, i] {
            std::shared_ptr<const std::string> body;
            ASSERT_EQ(docs.get("d", "http://h" + std::to_string(i % 2), make, body, etags[i]), Documents::kServed);
            bodies[i] = *body;
        });
    for (auto &t : askers) t.join();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(bodies[0], "{\"id\":\"http://h0/a\",\"label\":\"x\",\"next\":\"http://h0/b\"}");
    EXPECT_EQ(bodies[1], "{\"id\":\"http://h1/a\",\"label\":\"x\",\"next\":\"http://h1/b\"}");
    EXPECT_EQ(etags[0], etags[2]);
    EXPECT_NE(etags[0], etags[1]);
    // A client that holds it by its validator is given none.
    std::shared_ptr<const std::string> none;
    std::string etag0;
    EXPECT_EQ(docs.get("d", "http://h0", make, none, etag0, [&](const std::string &e) { return e == etags[0]; }),
              Documents::kServed);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(etag0, etags[0]);
    // Another reading of the folder (its own keys in the same cache) makes its own.
    Documents next(cache, std::make_shared<MemoryBudget>(size_t(64) << 20));
    std::shared_ptr<const std::string> body;
    std::string etag;
    EXPECT_EQ(next.get("d", "http://h0", make, body, etag), Documents::kServed);
    EXPECT_EQ(made, 2);
}

TEST(Documents, TextsHoldingTheMarkAreMadeForEachBase) {
    Documents docs(std::make_shared<TileCache>(size_t(1) << 20), std::make_shared<MemoryBudget>(size_t(64) << 20));
    std::atomic<int> made{0};
    const std::string label = std::string("a") + kBaseMark + "b";  // a file name may hold anything
    const Documents::Make make = documentOf(label, made);
    std::shared_ptr<const std::string> body;
    std::string etag;
    ASSERT_EQ(docs.get("d", "http://h", make, body, etag), Documents::kServed);
    EXPECT_EQ(*body, "{\"id\":\"http://h/a\",\"label\":\"" + label + "\",\"next\":\"http://h/b\"}");
}

TEST(Documents, NoneAndTooLargeAreTold) {
    Documents docs(std::make_shared<TileCache>(0), std::make_shared<MemoryBudget>(size_t(64) << 20));
    std::shared_ptr<const std::string> body;
    std::string etag;
    EXPECT_EQ(docs.get("d", "", [](const std::string &, std::string &, size_t &) { return false; }, body, etag),
              Documents::kNone);
    // A making needs more than this budget has.
    Documents small(std::make_shared<TileCache>(0), std::make_shared<MemoryBudget>(size_t(1) << 20));
    std::atomic<int> made{0};
    EXPECT_EQ(small.get("d", "", documentOf("x", made), body, etag), Documents::kTooLarge);
    EXPECT_EQ(made, 0);
}

}  // namespace
