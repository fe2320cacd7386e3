// Requests on different handles on different threads: every buffer equals
// the same request made alone, the shared decode tables keep exact use
// counts, and each thread's callbacks and bookkeeping stay its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipewriter.h"
#include "pcdhuff.h"
#include "pcdwriter.h"

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRequestsPerThread = 60;  // the sanitizers run every access many times slower
#define PCD_HEAP_COUNTS 0                // and keep their own books of the heap
#else
constexpr int kRequestsPerThread = 300;
#define PCD_HEAP_COUNTS 1
#endif
constexpr int kThreads = 8;

// Blocks in use by the program (the test's environment turns the
// allocator's per-thread cache off, which would keep freed blocks counted as
// in use, and keeps one arena).
size_t heapInUse() { return mallinfo2().uordblks; }

// A disc of packs of every kind: photo_cd/images/ holds the packs (two with
// equal tables), the overview beside them, the 16Base pack's extension tree
// at its default place.
struct Disc {
    pcdtest::TempDir dir;
    std::vector<std::string> packs;
    std::string overview;
    Disc() {
        const std::string images = dir.path + "/photo_cd/images";
        EXPECT_EQ(std::system(("mkdir -p " + images).c_str()), 0);
        pcdtest::PackOptions interleaved;  // 16Base, with an extension
        interleaved.interleaveImage = 1;
        interleaved.interleaveOther = 1;
        pcdtest::PackOptions aligned;  // 4Base, stored turned
        aligned.highest = 4;
        aligned.rotation = 3;
        aligned.byteAligned = true;
        aligned.seed = 5;
        aligned.with64Base = false;
        pcdtest::PackOptions base;
        base.highest = 3;
        base.seed = 9;
        base.with64Base = false;
        pcdtest::PackOptions fourteen;  // 16Base with full tables
        fourteen.fullTables = true;
        fourteen.seed = 3;
        fourteen.with64Base = false;
        int n = 0;
        for (const pcdtest::PackOptions *o : {&interleaved, &aligned, &base, &fourteen}) {
            const pcdtest::Pack pack = pcdtest::makeImagePack(*o);
            packs.push_back(images + "/img000" + std::to_string(++n) + ".pcd");
            EXPECT_TRUE(pcdtest::writeFile(packs.back(), pack.bytes));
            if (o == &interleaved) {
                EXPECT_TRUE(pcdtest::writeIpeForPack(packs.back(), pack));
                // Equal tables, no extension: a copy under another name.
                packs.push_back(images + "/img0009.pcd");
                EXPECT_TRUE(pcdtest::writeFile(packs.back(), pack.bytes));
            }
        }
        pcdtest::OverviewOptions oo;
        oo.count = 4;
        oo.rotations = {0, 1, 2, 3};
        overview = dir.path + "/photo_cd/overview.pcd";
        EXPECT_TRUE(pcdtest::writeFile(overview, pcdtest::makeOverviewPack(oo).bytes));
    }
};

const Disc &disc() {
    static const Disc d;
    return d;
}

// One request: which file, what is asked, and the settings it runs with.
struct Request {
    int pack;  // index into packs, or -1 for the overview
    int16_t select;
    int32_t res, format, transform;
    int32_t planeBytes;  // 1: pixel-interleaved, else planar (plane after plane)
    PCDrect rect;
    int16_t buttons[7];
    int32_t rowBytes;
    size_t bytes;
};

int16_t countProgress(int16_t done, int16_t total, intptr_t arg) {
    EXPECT_EQ(total, 100);
    auto *seen = reinterpret_cast<std::vector<int16_t> *>(arg);
    seen->push_back(done);
    return 0;
}

// Runs a request on a fresh handle: open, settings, block, close. The
// progress reports go to *reports.
std::vector<uint8_t> run(const Request &q, std::vector<int16_t> *reports) {
    std::vector<uint8_t> out(q.bytes, 0xA5);
    const int samples = q.format == pcdFormatLuminance ? 1 : 3;
    const int16_t column = int16_t(q.planeBytes == 1 ? samples : 1);
    if (q.pack < 0) {
        PCDoverview ov = nullptr;
        EXPECT_EQ(PCDOopen(disc().overview.c_str(), &ov), pcdStatusOk);
        if (ov == nullptr) return {};
        EXPECT_EQ(PCDOsetSelect(ov, q.select), pcdStatusOk);
        PCDOsetResolution(ov, q.res);
        PCDOsetFormat(ov, q.format);
        PCDOsetTransform(ov, q.transform);
        PCDOsetPlaneColumn(ov, q.planeBytes, column);
        PCDOsetColorButtons(ov, q.buttons);
        EXPECT_EQ(PCDOgetBlockR(ov, &q.rect, out.data(), q.rowBytes), pcdStatusOk);
        EXPECT_EQ(PCDOclose(ov), pcdStatusOk);
        return out;
    }
    PCDimage image = nullptr;
    EXPECT_EQ(PCDopen(disc().packs[size_t(q.pack)].c_str(), &image), pcdStatusOk);
    if (image == nullptr) return {};
    PCDsetResolution(image, q.res);
    PCDsetFormat(image, q.format);
    PCDsetTransform(image, q.transform);
    PCDsetPlaneColumn(image, q.planeBytes, column);
    PCDsetColorButtons(image, q.buttons);
    if (reports != nullptr) PCDsetProgress(image, countProgress, intptr_t(reports));
    EXPECT_EQ(PCDgetBlock(image, &q.rect, out.data(), q.rowBytes), pcdStatusOk);
    EXPECT_EQ(PCDclose(image), pcdStatusOk);
    return out;
}

// A request of a random kind over a small rectangle.
Request randomRequest(std::mt19937 &rng) {
    Request q{};
    const int kinds = int(disc().packs.size()) + 1;
    q.pack = int(rng() % kinds) - 1;
    q.format = 10 + int(rng() % 3);
    q.transform = int(rng() % 8);
    q.planeBytes = 1;
    PCDrect size{};
    if (q.pack < 0) {
        q.select = int16_t(1 + rng() % 4);
        q.res = int(rng() % 2);
        PCDoverview ov = nullptr;
        EXPECT_EQ(PCDOopen(disc().overview.c_str(), &ov), pcdStatusOk);
        PCDOsetSelect(ov, q.select);
        PCDOsetResolution(ov, q.res);
        PCDOsetTransform(ov, q.transform);
        PCDOgetSize(ov, &size);
        PCDOclose(ov);
    } else {
        PCDimage image = nullptr;
        EXPECT_EQ(PCDopen(disc().packs[size_t(q.pack)].c_str(), &image), pcdStatusOk);
        int32_t mask = 0;
        int16_t count = 0;
        PCDgetCount(image, &mask, &count);
        do q.res = int(rng() % 7);
        while (!(mask & (1 << q.res)));
        PCDsetResolution(image, q.res);
        PCDsetTransform(image, q.transform);
        PCDgetSize(image, &size);
        PCDclose(image);
    }
    const int width = size.right, height = size.bottom;
    const int w = 1 + int(rng() % std::min<int>(width, 48));
    const int h = 1 + int(rng() % std::min<int>(height, 48));
    const int left = int(rng() % (width - w + 1)), top = int(rng() % (height - h + 1));
    q.rect = {int16_t(top), int16_t(left), int16_t(top + h), int16_t(left + w)};
    const int samples = q.format == pcdFormatLuminance ? 1 : 3;
    if (samples == 3 && rng() % 3 == 0) {
        q.planeBytes = w * h;
        q.rowBytes = w;
    } else {
        q.rowBytes = w * samples;
    }
    q.bytes = size_t(w) * h * samples;
    for (int16_t &b : q.buttons) b = int16_t(int(rng() % 41) - 20);
    q.buttons[5] = int16_t(rng() % 2);  // clip warning
    q.buttons[6] = 0;
    return q;
}

struct Workload {
    std::vector<Request> requests;
    std::vector<std::vector<uint8_t>> alone;  // each made alone, on this thread
    explicit Workload(int count) {
        std::mt19937 rng(20261221);
        for (int i = 0; i < count; ++i) requests.push_back(randomRequest(rng));
        for (const Request &q : requests) alone.push_back(run(q, nullptr));
    }
};

// The workload over kThreads threads, each through its own shuffled part;
// every buffer is compared with the one made alone.
void runThreaded(const Workload &work) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<size_t> mine;
            for (size_t i = size_t(t); i < work.requests.size(); i += kThreads) mine.push_back(i);
            std::shuffle(mine.begin(), mine.end(), std::mt19937(unsigned(t)));
            for (size_t i : mine) {
                std::vector<int16_t> reports;
                const bool image = work.requests[i].pack >= 0;
                if (run(work.requests[i], image ? &reports : nullptr) != work.alone[i])
                    mismatches++;
                // This thread's own reports, whole: from 0 to 100, rising.
                if (image) {
                    EXPECT_FALSE(reports.empty());
                    if (reports.empty()) continue;
                    EXPECT_EQ(reports.front(), 0);
                    EXPECT_EQ(reports.back(), 100);
                    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0) << "buffers that differ from the request made alone";
}

TEST(Threads, EveryRequestEqualsTheSameRequestAlone) {
    const Workload work(kThreads * kRequestsPerThread / 2);
    runThreaded(work);  // first round: the threads' arenas and the tables come to be
    const size_t before = heapInUse();
    runThreaded(work);
    EXPECT_EQ(chain, nullptr) << "decode tables left in the shared chain";
#if PCD_HEAP_COUNTS
    // A round may end with a few blocks more than the last (an arena's
    // bookkeeping, tables another interleaving happened to make): under 4
    // bytes a request. A block kept per request, or by one request in eight,
    // is far above that.
    const size_t after = heapInUse(), slack = 4 * work.requests.size();
    EXPECT_LE(after, before + slack) << "the heap grew over a round from " << before << " to "
                                     << after;
#else
    (void)before;
#endif
}

// Count of headers in the chain and their users; call only while no other
// thread opens or closes.
std::vector<int> chainUsers() {
    std::vector<int> users;
    for (Handle h = chain; h != nullptr; h = huffHeader(h)->next) users.push_back(huffHeader(h)->users);
    return users;
}

// A 16Base RGB request over a corner: binds all four decoders.
void bindDecoders(PCDimage image) {
    std::vector<uint8_t> out(16 * 16 * 3);
    const PCDrect corner{0, 0, 16, 16};
    PCDsetResolution(image, 5);
    PCDsetFormat(image, pcdFormatRGB);
    EXPECT_EQ(PCDgetBlock(image, &corner, out.data(), 16 * 3), pcdStatusOk);
}

TEST(Threads, SharedTablesOpenedAndClosedWhileOthersDecode) {
    const std::string &pack = disc().packs[0], &copy = disc().packs[1];
    Request q{};
    q.pack = 0;
    q.res = 5;
    q.format = pcdFormatRGB;
    q.planeBytes = 1;
    q.rect = {100, 200, 164, 264};
    q.rowBytes = 64 * 3;
    q.bytes = size_t(64) * 64 * 3;
    const std::vector<uint8_t> alone = run(q, nullptr);

    // Four handles live throughout, decoding; four threads open and close
    // packs with the same tables meanwhile.
    constexpr int kHolders = 4;
    std::vector<PCDimage> held(kHolders, nullptr);
    for (PCDimage &image : held) {
        ASSERT_EQ(PCDopen(pack.c_str(), &image), pcdStatusOk);
        PCDsetResolution(image, q.res);
        PCDsetFormat(image, q.format);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, cycles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kHolders; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> out(q.bytes);
            for (int i = 0; i < kRequestsPerThread / 10; ++i) {
                if (PCDgetBlock(held[size_t(t)], &q.rect, out.data(), q.rowBytes) != 0 || out != alone)
                    wrong++;
            }
        });
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                PCDimage image = nullptr;
                if (PCDopen((t & 1 ? copy : pack).c_str(), &image) != pcdStatusOk) {
                    wrong++;
                    return;
                }
                bindDecoders(image);
                PCDclose(image);
                cycles++;
            }
        });
    }
    for (int t = 0; t < kHolders; ++t) threads[size_t(2 * t)].join();
    // Each held handle now has its four decoders (the requests bind them).
    stop = true;
    for (int t = 0; t < kHolders; ++t) threads[size_t(2 * t + 1)].join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(cycles.load(), 0);
    EXPECT_EQ(chainUsers(), std::vector<int>(4, kHolders)) << "use counts lost or gained";
    for (PCDimage image : held) PCDclose(image);
    EXPECT_EQ(chain, nullptr);
}

TEST(Threads, HeaderAtItsFullCountTakesNoFurtherUser) {
    PCDimage a = nullptr, b = nullptr;
    ASSERT_EQ(PCDopen(disc().packs[0].c_str(), &a), pcdStatusOk);
    bindDecoders(a);
    const Handle header = compressorRec(imageRec(a)->compressor16Y)->header;
    huffHeader(header)->users = INT16_MAX;
    ASSERT_EQ(PCDopen(disc().packs[1].c_str(), &b), pcdStatusOk);
    bindDecoders(b);
    EXPECT_NE(compressorRec(imageRec(b)->compressor16Y)->header, header);
    EXPECT_EQ(huffHeader(header)->users, INT16_MAX);
    huffHeader(header)->users = 1;
    PCDclose(b);
    PCDclose(a);
    EXPECT_EQ(chain, nullptr);
}

// A thread whose request starts while another holds the exported bookkeeping
// keeps its own: the holder's values stay as its request left them.
TEST(Threads, ExportedBookkeepingBelongsToOneRequestAtATime) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false, release = false;
    } gate;
    auto holdInside = [](int16_t done, int16_t, intptr_t arg) -> int16_t {
        auto *g = reinterpret_cast<Gate *>(arg);
        if (done != 0) return 0;
        std::unique_lock<std::mutex> lock(g->m);
        g->inside = true;
        g->cv.notify_all();
        g->cv.wait(lock, [g] { return g->release; });
        return 0;
    };
    PCDimage held = nullptr;
    ASSERT_EQ(PCDopen(disc().packs[3].c_str(), &held), pcdStatusOk);
    PCDsetResolution(held, 2);
    PCDsetFormat(held, pcdFormatRGB);
    PCDsetProgress(held, holdInside, intptr_t(&gate));
    PCDrect size;
    PCDgetSize(held, &size);
    std::vector<uint8_t> buffer(size_t(size.right) * size.bottom * 3);
    std::thread holder([&] { EXPECT_EQ(PCDgetBlock(held, nullptr, buffer.data(), size.right * 3), 0); });
    {
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.inside; });
    }
    // The holder waits in its first report: percentage 0, first report made.
    EXPECT_EQ(pcdLastNumerator, 0);
    EXPECT_EQ(pcdFirstProgress, 0);
    Request q{};
    q.pack = 3;
    q.res = 3;
    q.format = pcdFormatRGB;
    q.planeBytes = 1;
    q.rect = {0, 0, 64, 64};
    q.rowBytes = 64 * 3;
    q.bytes = size_t(64) * 64 * 3;
    std::vector<int16_t> reports;
    std::thread other([&] { run(q, &reports); });
    other.join();
    EXPECT_EQ(reports.back(), 100);
    EXPECT_EQ(pcdLastNumerator, 0) << "another thread's request wrote the holder's bookkeeping";
    {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.release = true;
    }
    gate.cv.notify_all();
    holder.join();
    EXPECT_EQ(pcdLastNumerator, 100);
    PCDclose(held);
}

// A callback may make requests on other handles; the request it runs inside
// still reports and delivers as it would alone.
TEST(Threads, CallbackMakesRequestsOnOtherHandles) {
    Request inner{};
    inner.pack = 1;
    inner.res = 4;
    inner.format = pcdFormatRGB;
    inner.transform = 5;
    inner.planeBytes = 1;
    inner.rect = {10, 20, 42, 60};
    inner.rowBytes = 40 * 3;
    inner.bytes = size_t(40) * 32 * 3;
    const int16_t warm[7] = {10, 5, 0, -5, 20, 0, 0};
    std::memcpy(inner.buttons, warm, sizeof warm);
    const std::vector<uint8_t> innerAlone = run(inner, nullptr);
    Request outer = inner;
    std::memset(outer.buttons, 0, sizeof outer.buttons);
    outer.pack = 0;
    outer.res = 5;
    const std::vector<uint8_t> outerAlone = run(outer, nullptr);

    struct Nest {
        const Request *inner;
        const std::vector<uint8_t> *want;
        std::vector<int16_t> reports;
        int wrong = 0;
    } nest{&inner, &innerAlone, {}, 0};
    auto nested = [](int16_t done, int16_t, intptr_t arg) -> int16_t {
        auto *n = reinterpret_cast<Nest *>(arg);
        n->reports.push_back(done);
        if (run(*n->inner, nullptr) != *n->want) n->wrong++;
        return 0;
    };
    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(disc().packs[0].c_str(), &image), pcdStatusOk);
    PCDsetResolution(image, outer.res);
    PCDsetFormat(image, outer.format);
    PCDsetTransform(image, outer.transform);
    PCDsetProgress(image, nested, intptr_t(&nest));
    std::vector<uint8_t> out(outer.bytes);
    EXPECT_EQ(PCDgetBlock(image, &outer.rect, out.data(), outer.rowBytes), pcdStatusOk);
    PCDclose(image);
    EXPECT_EQ(out, outerAlone);
    EXPECT_EQ(nest.wrong, 0);
    ASSERT_GT(nest.reports.size(), 2u);
    EXPECT_EQ(nest.reports.front(), 0);
    EXPECT_EQ(nest.reports.back(), 100);
    EXPECT_TRUE(std::is_sorted(nest.reports.begin(), nest.reports.end()));
}

// A callback that asks for the layout mid-request sees the caller's values,
// also while a rectangle too small for the interpolated road is built wider
// in a scratch block of its own layout.
TEST(Request, CallbackSeesTheCallersLayout) {
    struct Seen {
        PCDimage image;
        int32_t planeBytes;
        int16_t columnBytes;
        int wrong = 0, calls = 0;
    };
    auto check = [](int16_t, int16_t, intptr_t arg) -> int16_t {
        auto *seen = reinterpret_cast<Seen *>(arg);
        int32_t plane = 0;
        int16_t column = 0;
        PCDgetPlaneColumn(seen->image, &plane, &column);
        seen->calls++;
        if (plane != seen->planeBytes || column != seen->columnBytes) seen->wrong++;
        return 0;
    };
    PCDimage image = nullptr;
    ASSERT_EQ(PCDopen(disc().packs[2].c_str(), &image), pcdStatusOk);
    PCDsetResolution(image, 4);
    PCDsetFormat(image, pcdFormatYCC);
    const PCDrect tiny{5, 7, 7, 8};  // 1 x 2: widened to the road's minimum
    const int32_t plane = 2;
    ASSERT_EQ(PCDsetPlaneColumn(image, plane, 1), pcdStatusOk);
    Seen seen{image, plane, 1};
    PCDsetProgress(image, check, intptr_t(&seen));
    std::vector<uint8_t> out(3 * plane);
    EXPECT_EQ(PCDgetBlock(image, &tiny, out.data(), 1), pcdStatusOk);
    EXPECT_GT(seen.calls, 1);
    EXPECT_EQ(seen.wrong, 0);
    PCDclose(image);
}

// Transforms on several threads, each with its own callbacks: every callback
// hears only its own call.
struct Mine {
    std::thread::id id;
    int reports = 0;
    int foreign = 0;  // callbacks of this record made on another thread
};

std::vector<uint8_t> transformSource(int t) {
    std::vector<uint8_t> pixels(size_t(300) * 200 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + t);
    return pixels;
}

TEST(Threads, TransformCallbacksStayWithTheirCall) {
    // Reports of each code made alone.
    std::vector<int> alone(8);
    for (int code = 0; code < 8; ++code) {
        std::vector<uint8_t> pixels = transformSource(0);
        const PCDpixmap src{pixels.data(), {0, 0, 200, 300}, 24, 900};
        PCDpixmap out{};
        auto count = [](int16_t, int16_t, intptr_t arg) -> int16_t {
            ++*reinterpret_cast<int *>(arg);
            return 0;
        };
        ASSERT_EQ(PCDapplyTransform(&src, &out, code, nullptr, 0, count, intptr_t(&alone[size_t(code)])), 0);
        std::free(out.pixels);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&wrong, &alone, t] {
            std::vector<uint8_t> pixels = transformSource(t);
            const PCDpixmap src{pixels.data(), {0, 0, 200, 300}, 24, 900};
            Mine mine{std::this_thread::get_id()};
            auto progress = [](int16_t, int16_t, intptr_t arg) -> int16_t {
                auto *m = reinterpret_cast<Mine *>(arg);
                m->reports++;
                if (m->id != std::this_thread::get_id()) m->foreign++;
                return 0;
            };
            auto abort = [](intptr_t arg) -> int16_t {
                auto *m = reinterpret_cast<Mine *>(arg);
                if (m->id != std::this_thread::get_id()) m->foreign++;
                return 0;
            };
            for (int k = 0; k < kRequestsPerThread / 20; ++k) {
                PCDpixmap out{};
                mine.reports = 0;
                if (PCDapplyTransform(&src, &out, (t + k) % 8, abort, intptr_t(&mine), progress,
                                      intptr_t(&mine)) != pcdStatusOk ||
                    mine.reports != alone[size_t((t + k) % 8)])
                    wrong++;
                std::free(out.pixels);
            }
            if (mine.foreign != 0) wrong++;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
