// Bands of one request on threads of their own, each on its own handle.
#include "threads.h"

#include "cores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace picture {

namespace {

// Below these a band costs more to open than it saves.
constexpr long long kMinBandPixels = 1 << 18;
constexpr int kMinBandRows = 32;

// Copies the line, since it is passed on only after the bands have ended. Each band gives its own
// vector as arg, so no lock is needed.
void keepLine(const char *line, intptr_t arg) { reinterpret_cast<std::vector<std::string> *>(arg)->push_back(line); }

// A handle's request settings, read before any band runs: a 64Base request
// changes its handle's settings while it runs.
struct Settings {
    int32_t res = 0, format = 0, transform = 0, planeBytes = 0;
    int16_t columnBytes = 0;
    uint8_t sharpen = 0;
    int16_t buttons[7] = {};
    bool extension = false;  // the extension's 64Base
    Handle table = nullptr;  // the output table's copy, null for the built-in one
    int16_t count = 0;
    // The table is shared by the bands' handles while they are set up, so the Settings must
    // outlive every thread that applies them.
    ~Settings() {
        if (table != nullptr) DisposHandle(table);
    }
};

// Stops at the first getter that fails; the caller then makes one plain request instead of
// splitting on half-read settings.
PCDstatus readSettings(PCDimage image, Settings &s) {
    PCDstatus st = PCDgetResolution(image, &s.res);
    if (st == pcdStatusOk) st = PCDgetFormat(image, &s.format);
    if (st == pcdStatusOk) st = PCDgetTransform(image, &s.transform);
    if (st == pcdStatusOk) st = PCDgetPlaneColumn(image, &s.planeBytes, &s.columnBytes);
    if (st == pcdStatusOk) st = PCDgetSharpen(image, &s.sharpen);
    if (st == pcdStatusOk) st = PCDgetColorButtons(image, s.buttons);
    if (st == pcdStatusOk) st = PCDgetLutHandle(image, &s.table, &s.count);
    int32_t pack = 0, stored = 0;
    if (st == pcdStatusOk) st = PCDgetStored(image, &pack, &stored);
    // Both are needed: a request at resolution 6, and bit 64 among the stored resolutions. After a
    // failure stored may still be 0, which leaves this false.
    s.extension = s.res == 6 && (stored & 64);
    return st;
}

// Gives a band's handle the settings read from image, ending at the first refusal. The extension
// is opened before its resolution is selected.
PCDstatus applySettings(const Settings &s, PCDimage h) {
    PCDstatus st = pcdStatusOk;
    // Opening the extension again is nothing.
    if (s.extension && (st = PCDIPEopen(h, 6)) != pcdStatusOk) return st;
    if ((st = PCDsetResolution(h, s.res)) != pcdStatusOk) return st;
    if ((st = PCDsetFormat(h, s.format)) != pcdStatusOk) return st;
    if ((st = PCDsetTransform(h, s.transform)) != pcdStatusOk) return st;
    if ((st = PCDsetPlaneColumn(h, s.planeBytes, s.columnBytes)) != pcdStatusOk) return st;
    if ((st = PCDsetSharpen(h, s.sharpen)) != pcdStatusOk) return st;
    if ((st = PCDsetColorButtons(h, s.buttons)) != pcdStatusOk) return st;
    // A handle kept from an earlier request may hold another table.
    return PCDsetLutHandle(h, s.table, s.table != nullptr ? s.count : 0);
}

}  // namespace

// PCD_THREADS counts only when the whole string is a number above 0: "8" gives 8, while "8x", "0"
// and an empty value fall back to usableCores().
int decodeThreads(int asked) {
    if (asked <= 0) {
        const char *env = std::getenv("PCD_THREADS");
        char *end = nullptr;
        const long n = env != nullptr ? std::strtol(env, &end, 10) : 0;
        // The limit is applied while the value is still a long, so a huge number is not cut short
        // by the cast to int.
        asked = env != nullptr && *env != '\0' && *end == '\0' && n > 0 ? int(std::min<long>(n, kMaxDecodeThreads))
                                                                       : usableCores();
    }
    return std::max(1, std::min(asked, kMaxDecodeThreads));
}

// The smallest of three limits wins. With 8 threads, 1024 rows of 1536 pixels allow 32 bands by
// rows but 1572864 / 262144 = 6 by pixels, so 6; 512 rows of 768 give 1. Empty or negative sizes
// also give 1.
int threadsFor(int rows, int width, int threads) {
    const long long byPixels = (long long)rows * std::max(0, width) / kMinBandPixels;
    const long long n = std::min<long long>({threads, rows / kMinBandRows, byPixels});
    return int(std::max(1LL, n));
}

// Part 0 runs even when count is 0 or less. A part whose thread cannot start is still run, on the
// calling thread after part 0, so no part is lost.
void onThreads(int count, const std::function<void(int k)> &part) {
    std::vector<std::thread> started;
    std::vector<int> here;  // parts no thread could be had for
    for (int k = 1; k < count; ++k) {
        try {
            started.emplace_back(part, k);
        } catch (const std::system_error &) {
            here.push_back(k);
        }
    }
    part(0);
    for (int k : here) part(k);
    // Joined before returning, because the parts may use variables of the caller by reference.
    for (std::thread &t : started) t.join();
}

// Whenever the request cannot be split (unknown size, too small, settings unreadable), it goes
// whole to PCDgetDeliveredBlock, so the caller gets the toolkit's own status.
PCDstatus deliveredBlockOnThreads(PCDimage image, const PCDrect *rect, uint8_t *buffer, int32_t rowBytes,
                                  int threads, const Reopener &reopen) {
    if (image == nullptr || buffer == nullptr) return pcdStatusBadArgument;
    PCDrect whole{};
    if (rect == nullptr) {
        // The transform takes part in the size because turning a picture can swap its width and
        // height.
        int32_t res = 0, transform = 0, w = 0, h = 0;
        if (PCDgetResolution(image, &res) != pcdStatusOk || PCDgetTransform(image, &transform) != pcdStatusOk ||
            PCDresolutionSize(res, transform, &w, &h) != pcdStatusOk)
            return PCDgetDeliveredBlock(image, rect, buffer, rowBytes);
        whole = PCDrect{0, 0, int16_t(h), int16_t(w)};
        rect = &whole;
    }
    const int rows = rect->bottom - rect->top;
    const int count = threadsFor(rows, rect->right - rect->left, threads);
    if (count <= 1) return PCDgetDeliveredBlock(image, rect, buffer, rowBytes);

    struct Band {
        PCDrect rect;
        PCDstatus status = pcdStatusOk;
        bool opened = true;  // false: no handle of its own, decoded on image afterwards
        std::vector<std::string> said;
    };
    Settings settings;
    if (readSettings(image, settings) != pcdStatusOk) return PCDgetDeliveredBlock(image, rect, buffer, rowBytes);
    std::vector<Band> bands(static_cast<size_t>(count));
    // Each bottom is computed as the next top is, so bands meet without gap or overlap: 1000 rows
    // in 3 bands give 0-333, 333-666 and 666-1000.
    for (int k = 0; k < count; ++k) {
        bands[size_t(k)].rect = *rect;
        bands[size_t(k)].rect.top = int16_t(rect->top + (long long)rows * k / count);
        bands[size_t(k)].rect.bottom = int16_t(rect->top + (long long)rows * (k + 1) / count);
    }
    // Where a band's first row lies in the shared buffer. The bands cover separate rows, so the
    // threads write without a lock.
    auto into = [&](const Band &b) { return buffer + ptrdiff_t(b.rect.top - rect->top) * rowBytes; };
    onThreads(count, [&](int k) {
        Band &b = bands[size_t(k)];
        // Only this band touches image while the threads run; its messages go straight to image's
        // own procedure.
        if (k == 0) {
            b.status = PCDgetDeliveredBlock(image, &b.rect, into(b), rowBytes);
            return;
        }
        PCDimage h = nullptr;
        if (reopen.open(h) != pcdStatusOk || h == nullptr) {
            // Band 0 may be using image at this moment, so the band is left for the loop after the
            // threads have ended.
            b.opened = false;
            return;
        }
        // Set before the settings are applied, so lines said during that step are kept too.
        PCDsetMessages(h, keepLine, reinterpret_cast<intptr_t>(&b.said));
        b.status = applySettings(settings, h);
        if (b.status == pcdStatusOk) b.status = PCDgetDeliveredBlock(h, &b.rect, into(b), rowBytes);
        reopen.release(h);
    });
    PCDmessageProc proc = nullptr;
    intptr_t arg = 0;
    PCDgetMessages(image, &proc, &arg);
    // As one request: it would have stopped at the first band that failed.
    for (Band &b : bands) {
        // All threads have ended, so image is free again. An earlier failure returns before this,
        // and later bands are then not decoded.
        if (!b.opened) b.status = PCDgetDeliveredBlock(image, &b.rect, into(b), rowBytes);
        if (proc != nullptr)
            for (const std::string &line : b.said) proc(line.c_str(), arg);
        if (b.status != pcdStatusOk) return b.status;
    }
    return pcdStatusOk;
}

}  // namespace picture

extern "C" PCDstatus picture_delivered_block(PCDimage image, const char *path, int fd, const PCDrect *rect,
                                             uint8_t *buffer, int32_t rowBytes, int threads) {
    // Opening the /proc path makes a new open file with its own offset, where dup would share the
    // offset of fd.
    const std::string file = path != nullptr ? path : "/proc/self/fd/" + std::to_string(fd);
    picture::Reopener reopen;
    if (path != nullptr) {
        // Capturing file by reference holds because the call below returns only after every band
        // has ended.
        reopen.open = [&](PCDimage &h) { return PCDopen(file.c_str(), &h); };
        reopen.release = [](PCDimage h) { PCDclose(h); };
    } else {
        // A file of its own on the same file: reads at their own offsets.
        reopen.open = [&](PCDimage &h) {
            const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // The exact status does not reach the caller: any failure here just sends the band
            // back to image.
            if (own < 0) return PCDstatus(pcdStatusEndOfFile);
            const PCDstatus st = PCDrefOpen(own, &h);
            if (st != pcdStatusOk) ::close(own);
            return st;
        };
        reopen.release = [](PCDimage h) { PCDclose(h); };
    }
    return picture::deliveredBlockOnThreads(image, rect, buffer, rowBytes, picture::decodeThreads(threads), reopen);
}
