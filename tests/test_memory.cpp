// Memory handles, the allowance bookkeeping and the words of each status.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "pcdpriv.h"

namespace {

// A handle points to a cell that holds the block's address, and ReallocHandle may move the block,
// so the test goes through *h afresh after each call instead of keeping the address.
TEST(Handles, NewReallocPurgeDispose) {
    Handle h = NewHandle(16);
    ASSERT_TRUE(validHandle(h));
    std::memcpy(*h, "0123456789abcdef", 16);
    // Growing from 16 bytes to 1048576 must carry the old 16 over. The write to the last byte then
    // touches the far end, where a block left too small would show under a memory checker.
    ASSERT_EQ(ReallocHandle(h, 1 << 20), 0);
    EXPECT_EQ(std::memcmp(*h, "0123456789abcdef", 16), 0);  // contents kept
    (*h)[(1 << 20) - 1] = 1;
    ASSERT_EQ(ReallocHandle(h, 4), 0);
    EXPECT_EQ(std::memcmp(*h, "0123", 4), 0);
    HPurge(h);
    EXPECT_EQ(*h, nullptr);
    ASSERT_EQ(ReallocHandle(h, 8), 0);  // a purged handle takes a fresh block
    ASSERT_NE(*h, nullptr);
    std::memset(*h, 7, 8);
    HPurge(h);
    DisposHandle(h);  // frees only the cell now

    Handle empty = NewHandle(0);
    EXPECT_TRUE(validHandle(empty));
    DisposHandle(empty);
}

TEST(Handles, FailedReallocKeepsTheBlock) {
    Handle h = NewHandle(8);
    ASSERT_TRUE(validHandle(h));
    std::memcpy(*h, "keepthis", 8);
    char *block = *h;
    EXPECT_EQ(ReallocHandle(h, -1), pcdStatusBadArgument);  // no size to grant
    EXPECT_EQ(*h, block);
    EXPECT_EQ(std::memcmp(*h, "keepthis", 8), 0);
    DisposHandle(h);

    Handle none = NewHandle(-8);  // refused like memory running out: no block
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(*none, nullptr);
    DisposHandle(none);
}

class Allowance : public testing::Test {
  protected:
    void SetUp() override {
        ToolkitAllowance = 262144;
        pcdAllowanceRemaining = 262144;
    }
    // Both counters are globals that outlive a test, so they are put back afterwards too, for
    // tests that run later without this fixture.
    void TearDown() override { SetUp(); }
};

TEST_F(Allowance, SetRaisesToTheFloorAndKeepsTheBookkeeping) {
    struct Case {
        int32_t startRemaining;
        int32_t bytes;
        int32_t budget, remaining;
        PCDstatus status;
    };
    // The remaining allowance moves by the change of budget: from 100000, a cut from 262144 to
    // 73728 gives 100000 + 73728 - 262144 = -88416, reported as out of memory though stored.
    // Requests of 0 and -1 are raised to 73728, while 73729 is already above that floor and is
    // kept.
    const Case cases[] = {
        {262144, 0, 73728, 73728, 0},
        {262144, -1, 73728, 73728, 0},
        {262144, 524288, 524288, 524288, 0},
        {100000, 73728, 73728, -88416, pcdStatusNoMemory},  // kept even so
        {262144, 73729, 73729, 73729, 0},
        {INT32_MAX - 5, INT32_MAX, INT32_MAX, INT32_MAX, 0},  // saturates, never wraps
    };
    for (const Case &c : cases) {
        SetUp();
        pcdAllowanceRemaining = c.startRemaining;
        EXPECT_EQ(PCDsetAllowance(c.bytes), c.status) << c.bytes;
        EXPECT_EQ(ToolkitAllowance, c.budget) << c.bytes;
        EXPECT_EQ(pcdAllowanceRemaining, c.remaining) << c.bytes;
        int32_t got = 0;
        EXPECT_EQ(PCDgetAllowance(&got), 0);
        EXPECT_EQ(got, c.budget);
    }
}

TEST(StatusText, EveryCodeHasWords) {
    const PCDstatus codes[] = {pcdStatusOk,          pcdStatusEndOfFile,   pcdStatusBadFormat,
                               pcdStatusBadArgument, pcdStatusUnsupported, pcdStatusAborted,
                               pcdStatusNoMemory};
    for (PCDstatus c : codes) {
        ASSERT_NE(PCDstatusText(c), nullptr);
        EXPECT_GT(std::strlen(PCDstatusText(c)), 3u) << c;
    }
    // A system error number gets the system's own words, so one status value can carry either kind
    // of failure.
    EXPECT_STREQ(PCDstatusText(ENOENT), std::strerror(ENOENT));
    EXPECT_STRNE(PCDstatusText(pcdStatusBadFormat), PCDstatusText(pcdStatusBadArgument));
    EXPECT_NE(PCDstatusText(-7), nullptr);
}

TEST(StatusText, SystemStatusIsTheErrorNumber) {
    errno = ENOSPC;
    EXPECT_EQ(pcdSystemStatus(), ENOSPC);
    errno = 0;
    EXPECT_NE(pcdSystemStatus(), 0);  // a failure is never reported as success
}

}  // namespace
