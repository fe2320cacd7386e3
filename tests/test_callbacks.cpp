// Progress and abort polling: percentages, clamping, rationing of the abort
// callback, and the polls that a block request makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pcdpriv.h"
#include "pcdwriter.h"
#include <string>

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
        if (c.total / c.increment >= 100) {
            EXPECT_EQ(gReports.size(), 101u);
        }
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

// Block requests: the 0 % report first, one report per new percentage, a
// last report and poll after an abort, and no progress left running.
class RequestProgress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pcdtest::PackOptions o;
        o.highest = 3;
        o.with64Base = false;
        pack_ = new pcdtest::Pack(pcdtest::makeImagePack(o));
    }
    static void TearDownTestSuite() { delete pack_; }
    void SetUp() override {
        std::string path = dir_.path + "/img0001.pcd";
        ASSERT_TRUE(pcdtest::writeFile(path, pack_->bytes));
        ASSERT_EQ(PCDopen(path.c_str(), &image_), pcdStatusOk);
        PCDsetResolution(image_, 3);
        PCDsetTransform(image_, 0);
        gReports.clear();
        gPolls = 0;
        gAbortAfter = -1;
    }
    void TearDown() override { PCDclose(image_); }
    static pcdtest::Pack *pack_;
    pcdtest::TempDir dir_;
    PCDimage image_ = nullptr;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(768 * 512 * 3);
};
pcdtest::Pack *RequestProgress::pack_ = nullptr;

TEST_F(RequestProgress, EveryPercentOnceForAHundredRows) {
    PCDsetProgress(image_, recordProgress, 42);
    for (int transform : {0, 4}) {
        gReports.clear();
        PCDsetTransform(image_, transform);
        // 100 stored rows: rows for transform 0, columns for a quarter turn.
        const PCDrect r = transform ? PCDrect{0, 7, 300, 107} : PCDrect{7, 0, 107, 300};
        ASSERT_EQ(PCDgetBlock(image_, &r, buf_.data(), 900), pcdStatusOk);
        std::vector<int> want;
        for (int i = 0; i <= 100; ++i) want.push_back(i);
        EXPECT_EQ(gReports, want);
        EXPECT_EQ(imageRec(image_)->progressTotal, 0);
    }
}

TEST_F(RequestProgress, AbortAtTheStartReportsAndPollsOnceMore) {
    PCDsetProgress(image_, recordProgress, 42);
    PCDsetAbort(image_, countAbort, 7);
    gAbortAfter = 0;
    EXPECT_EQ(PCDgetBlock(image_, nullptr, buf_.data(), 2304), pcdStatusAborted);
    EXPECT_EQ(gReports, (std::vector<int>{0, 100}));
    EXPECT_EQ(gPolls, 2);
    EXPECT_EQ(imageRec(image_)->progressTotal, 0);
    EXPECT_EQ(imageRec(image_)->progressDone, 0);
}

// Halfway, the progress callback makes the next poll due; the abort then
// stops the request between rows.
int16_t progressThenDue(int16_t done, int16_t total, intptr_t arg) {
    recordProgress(done, total, arg);
    if (done == 50) pcdLastTime = 1;
    return 0;
}
// Counts like countAbort, then holds the clock: no poll falls due by the
// passing of a second, however slow the machine, until the test makes one due.
int16_t countAbortHoldingClock(intptr_t arg) {
    int16_t stop = countAbort(arg);
    pcdLastTime = INT32_MAX;
    return stop;
}

TEST_F(RequestProgress, AbortMidwayStopsWith3003) {
    PCDsetProgress(image_, progressThenDue, 42);
    PCDsetAbort(image_, countAbortHoldingClock, 7);
    gAbortAfter = 1;
    EXPECT_EQ(PCDgetBlock(image_, nullptr, buf_.data(), 2304), pcdStatusAborted);
    ASSERT_GE(gReports.size(), 3u);
    EXPECT_EQ(gReports.front(), 0);
    EXPECT_EQ(gReports[gReports.size() - 2], 50);
    EXPECT_EQ(gReports.back(), 100);
    EXPECT_EQ(gPolls, 3);  // start, the due poll, and the last poll
    EXPECT_EQ(imageRec(image_)->progressTotal, 0);
    // The next request starts afresh.
    gReports.clear();
    gAbortAfter = -1;
    PCDsetAbort(image_, nullptr, 0);
    PCDsetProgress(image_, recordProgress, 42);
    EXPECT_EQ(PCDgetBlock(image_, nullptr, buf_.data(), 2304), pcdStatusOk);
    EXPECT_EQ(gReports.size(), 101u);
}

TEST_F(RequestProgress, FailedRequestClearsProgress) {
    PCDsetProgress(image_, recordProgress, 42);
    PCDsetResolution(image_, 4);  // not stored: refused before anything runs
    EXPECT_EQ(PCDgetBlock(image_, nullptr, buf_.data(), 2304), pcdStatusBadArgument);
    EXPECT_TRUE(gReports.empty());
    EXPECT_EQ(imageRec(image_)->progressTotal, 0);
}

}  // namespace
