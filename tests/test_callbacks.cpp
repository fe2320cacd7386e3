// Progress and abort polling: percentages, clamping, rationing of the abort
// callback, and the polls that a block request makes.
#include <gtest/gtest.h>

#include <vector>

#include "pcdpriv.h"

namespace {

std::vector<int> gReports;
int gPolls = 0;
int gAbortAfter = -1;  // polls answered 0 before the first non-zero answer

int16_t recordProgress(int16_t done, int16_t total, intptr_t arg) {
    EXPECT_EQ(total, 100);
    EXPECT_EQ(arg, 42);
    gReports.push_back(done);
    return 0;
}
int16_t countAbort(intptr_t arg) {
    EXPECT_EQ(arg, 7);
    ++gPolls;
    return gAbortAfter >= 0 && gPolls > gAbortAfter;
}

// A bare image record: the poller reads only the progress and abort fields.
class Poller : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = NewHandle(sizeof(PCDimageRec));
        ASSERT_TRUE(validHandle(handle_));
        image_ = reinterpret_cast<PCDimage>(handle_);
        *rec() = PCDimageRec{};
        gReports.clear();
        gPolls = 0;
        gAbortAfter = -1;
        pcdLastNumerator = 0;
        pcdLastTime = 0;
    }
    void TearDown() override { DisposHandle(handle_); }
    PCDimageRec *rec() { return imageRec(image_); }
    void start(int16_t total) {
        rec()->progressDone = 0;
        rec()->progressTotal = total;
        pcdFirstProgress = 1;
        pcdLastTime = 0;
    }
    Handle handle_ = nullptr;
    PCDimage image_ = nullptr;
};

TEST_F(Poller, OneReportPerNewWholePercentage) {
    struct Case {
        int16_t total;
        int16_t increment;
    };
    for (Case c : {Case{200, 1}, Case{100, 1}, Case{7, 1}, Case{1000, 3}, Case{28672, 7}}) {
        SCOPED_TRACE(c.total);
        gReports.clear();
        start(c.total);
        rec()->progressProc = recordProgress;
        rec()->progressArg = 42;
        ASSERT_EQ(PCDdoCallbacks(image_, 0), pcdStatusOk);
        for (int done = 0; done < c.total; done += c.increment)
            ASSERT_EQ(PCDdoCallbacks(image_, c.increment), pcdStatusOk);
        ASSERT_FALSE(gReports.empty());
        EXPECT_EQ(gReports.front(), 0);
        EXPECT_EQ(gReports.back(), 100);
        for (size_t i = 1; i < gReports.size(); ++i) EXPECT_GT(gReports[i], gReports[i - 1]);
        // Every whole percentage appears when the units are finer than 1 %.
        if (c.total / c.increment >= 100) EXPECT_EQ(gReports.size(), 101u);
        EXPECT_EQ(rec()->progressDone, c.total);
    }
}

TEST_F(Poller, FirstCallDoesNotCountItsIncrement) {
    start(200);
    rec()->progressProc = recordProgress;
    rec()->progressArg = 42;
    PCDdoCallbacks(image_, 5);
    EXPECT_EQ(rec()->progressDone, 0);
    PCDdoCallbacks(image_, 1);
    PCDdoCallbacks(image_, 1);
    EXPECT_EQ(gReports, (std::vector<int>{0, 1}));
}

TEST_F(Poller, IncrementBeyondTotalIsClampedAndHundredReportedOnce) {
    start(10);
    rec()->progressProc = recordProgress;
    rec()->progressArg = 42;
    PCDdoCallbacks(image_, 0);
    PCDdoCallbacks(image_, 50);
    PCDdoCallbacks(image_, 50);
    PCDdoCallbacks(image_, 1);
    EXPECT_EQ(rec()->progressDone, 10);
    EXPECT_EQ(gReports, (std::vector<int>{0, 100}));
    PCDdoCallbacks(image_, 0);  // a forced call reports again
    EXPECT_EQ(gReports, (std::vector<int>{0, 100, 100}));
}

TEST_F(Poller, AbortPolledOncePerSecondPlusForcedCalls) {
    start(0);
    rec()->abortProc = countAbort;
    rec()->abortArg = 7;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(PCDdoCallbacks(image_, 1), pcdStatusOk);
    // The first call polls; a second boundary may pass during the loop.
    EXPECT_GE(gPolls, 1);
    EXPECT_LE(gPolls, 2);
    int before = gPolls;
    PCDdoCallbacks(image_, 0);
    EXPECT_EQ(gPolls, before + 1);
}

TEST_F(Poller, NoRequestRunningStillPollsAbort) {
    rec()->progressTotal = 0;
    rec()->progressProc = recordProgress;
    rec()->abortProc = countAbort;
    rec()->abortArg = 7;
    pcdFirstProgress = 1;
    PCDdoCallbacks(image_, 0);
    EXPECT_TRUE(gReports.empty());
    EXPECT_EQ(gPolls, 1);
}

TEST_F(Poller, AbortAnswerStopsWith3003) {
    start(100);
    rec()->abortProc = countAbort;
    rec()->abortArg = 7;
    gAbortAfter = 1;
    EXPECT_EQ(PCDdoCallbacks(image_, 0), pcdStatusOk);
    EXPECT_EQ(PCDdoCallbacks(image_, 0), pcdStatusAborted);
}

TEST_F(Poller, NothingSetDoesNothing) {
    start(100);
    EXPECT_EQ(PCDdoCallbacks(image_, 3), pcdStatusOk);
    EXPECT_EQ(PCDdoCallbacks(nullptr, 0), pcdStatusBadArgument);
}

}  // namespace
