// zeMemCacheImg: a bounded cache of pages filled through getPage, and the
// tile reads assembled from them.
#include "ze/zeImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

// Serves tile reads, page locks and point samples from pages that getPage fills on demand and a
// map keeps by page number. Each request first passes ready, which applies pending attribute
// changes, and then fetches its pages one by one through page. When the byte limit is passed, the
// least recently used pages go first, but pinned ones stay. Locks raise a page's pin count and
// unlockPageSet lowers it, so each lock needs its unlock. A reset discards the whole cache, pins
// included.
const zeClassList zeMemCacheImg::classRecord = {"zeMemCacheImg", &zeImage::classRecord};

zeMemCacheImg::zeMemCacheImg() = default;
zeMemCacheImg::~zeMemCacheImg() { dropAll(); }

bool zeMemCacheImg::derivesFrom(const zeClassList *record) const { return classRecord.find(record); }
const char *zeMemCacheImg::getClassName(int index) const { return classRecord.find(index); }
const zeClassList *zeMemCacheImg::getClassId() const { return &classRecord; }
bool zeMemCacheImg::hasPages() const { return true; }

int zeMemCacheImg::reset() {
    // Frees pinned pages too, so pointers handed out by lockTile3D are dead after a reset. This
    // has to come before new settings are used, as old pages were laid out and numbered for the
    // old page size.
    dropAll();
    zeImage::reset();
    if (status_ != zeStatusOk) return status_;
    // Pages are two-dimensional: one slice, every channel.
    const zeSize &s = size_, &p = pageSize_;
    bool shapeOk = s.x >= 1 && s.y >= 1 && s.z == 1 && s.c >= 1 && p.x >= 1 && p.y >= 1 &&
                   p.z == 1 && p.c == s.c;
    if (!shapeOk || pageBytes_ < zeDataSize(dataType_, size_t(p.x) * p.y * p.c))
        status_ = zeStatusFailed;
    return status_;
}

// Rounds up so that a partial page at the edge counts: 100 pixels in pages of 64 give (100 + 63) /
// 64 = 2 columns.
int zeMemCacheImg::pageColumns() const { return (size_.x + pageSize_.x - 1) / pageSize_.x; }
int zeMemCacheImg::pageRows() const { return (size_.y + pageSize_.y - 1) / pageSize_.y; }

void *zeMemCacheImg::allocPage(size_t bytes) {
    // Zeroed, so that a page a class fills only in part holds no stale bytes.
    return new (std::nothrow) uint8_t[bytes]();
}
void zeMemCacheImg::freePage(void *page) { delete[] static_cast<uint8_t *>(page); }

void zeMemCacheImg::setCacheLimit(size_t bytes) {
    cacheLimit_ = bytes;
    evict();
}

void zeMemCacheImg::evict() {
    // Each round scans for the unpinned page with the smallest lastUse. With three unpinned pages
    // of 100 bytes and a limit of 250, one page goes and the loop stops at 200.
    while (residentBytes_ > cacheLimit_) {
        auto victim = pages_.end();
        for (auto it = pages_.begin(); it != pages_.end(); ++it)
            if (it->second.pins == 0 && (victim == pages_.end() || it->second.lastUse < victim->second.lastUse))
                victim = it;
        if (victim == pages_.end()) return;  // everything is pinned
        freePage(victim->second.data);
        residentBytes_ -= pageBytes_;
        pages_.erase(victim);
    }
}

void zeMemCacheImg::dropAll() {
    for (auto &entry : pages_) freePage(entry.second.data);
    pages_.clear();
    // Set to zero outright, because pageBytes_ may have changed since these pages were counted.
    residentBytes_ = 0;
}

int zeMemCacheImg::flush() {
    for (auto it = pages_.begin(); it != pages_.end();) {
        if (it->second.pins != 0) {
            ++it;
            continue;
        }
        freePage(it->second.data);
        residentBytes_ -= pageBytes_;
        it = pages_.erase(it);
    }
    return zeStatusOk;
}

size_t zeMemCacheImg::getCacheSize() const { return residentBytes_; }

// Returns the number of resident pages even when it is more than max, so a call with a null array
// tells how much room is needed. The numbers written are row * columns + column.
int zeMemCacheImg::listResident(int *pages, int max) const {
    int n = 0;
    for (const auto &entry : pages_) {
        if (pages != nullptr && n < max) pages[n] = entry.first;
        ++n;
    }
    return n;
}

// The returned pointer is not pinned: the next call to page may evict it, so callers finish with
// it or pin it first. On failure the result is null, status holds the reason and nothing is added
// to the cache.
zeMemCacheImg::Page *zeMemCacheImg::page(int column, int row, int *status) {
    int key = row * pageColumns() + column;
    auto found = pages_.find(key);
    if (found != pages_.end()) {
        found->second.lastUse = ++clock_;
        return &found->second;
    }
    // Make room first, so the cache never holds more than its limit plus the
    // pinned pages.
    if (cacheLimit_ >= pageBytes_) {
        size_t keep = cacheLimit_;
        // Lowering the limit by one page for a moment makes evict leave room for the new one. With
        // a limit of 300 and three unpinned pages of 100, evict works to 200 and the new page
        // brings the total back to 300.
        cacheLimit_ -= pageBytes_;
        evict();
        cacheLimit_ = keep;
    } else {
        size_t keep = cacheLimit_;
        // A limit smaller than one page clears out everything unpinned, yet the new page is still
        // read and kept, so reads work even with a limit of zero.
        cacheLimit_ = 0;
        evict();
        cacheLimit_ = keep;
    }
    Page p;
    p.data = allocPage(pageBytes_);
    if (p.data == nullptr) {
        *status = zeStatusNoMemory;
        return nullptr;
    }
    p.pcb.x = column * pageSize_.x;
    p.pcb.y = row * pageSize_.y;
    // Pages at the right and bottom edges are cut to the image: at width 100 and page width 64,
    // column 1 starts at 64 and has nx = 36.
    p.pcb.nx = std::min(pageSize_.x, size_.x - p.pcb.x);
    p.pcb.ny = std::min(pageSize_.y, size_.y - p.pcb.y);
    // getPage receives a copy, so whatever it does to the block cannot alter the geometry stored
    // with the page.
    zePgCB pcb = p.pcb;
    // Counts attempts, so a page that fails is included.
    ++pagesRead_;
    if (getPage(p.data, &pcb) != zeStatusOk) {
        freePage(p.data);
        *status = zeStatusPageFailed;
        return nullptr;
    }
    p.lastUse = ++clock_;
    residentBytes_ += pageBytes_;
    return &pages_.emplace(key, p).first->second;
}

namespace {

// Byte offset of sample (column i, row j, channel k) in a page of extent
// nx x ny with c channels of b bytes, by channel order.
inline size_t sampleOffset(int order, int i, int j, int k, int nx, int ny, int c, size_t b) {
    switch (order) {
    case zeOrderLine: return ((size_t(j) * c + k) * nx + i) * b;
    case zeOrderPlanes: return ((size_t(k) * ny + j) * nx + i) * b;
    default: return ((size_t(j) * nx + i) * c + k) * b;
    }
}

// The wide type keeps x + nx from overflowing when both are large ints. Empty extents pass, even
// at the far edge.
bool inside(long long x, long long y, long long nx, long long ny, const zeSize &s) {
    return x >= 0 && y >= 0 && nx >= 0 && ny >= 0 && x + nx <= s.x && y + ny <= s.y;
}

}  // namespace

int zeMemCacheImg::ready() {
    // Pending changes are applied here, which may drop every cached page before the request goes
    // on.
    if (pending_ != 0) resetCheck();
    if (status_ != zeStatusOk) return status_;
    // A class that never ran reset may not have set its pages up.
    if (pageSize_.x < 1 || pageSize_.y < 1 ||
        pageBytes_ < zeDataSize(dataType_, size_t(pageSize_.x) * pageSize_.y * std::max(size_.c, 1)))
        return zeStatusFailed;
    return zeStatusOk;
}

// The buffer gets nx * ny pixels without padding, interleaved whatever order the pages use. If a
// page fails midway, the parts copied from earlier pages remain in the buffer.
int zeMemCacheImg::getSubTile3D(int x, int y, int z, int nx, int ny, int nz, void *buffer) {
    if (int s = ready()) return s;
    if (buffer == nullptr || !inside(x, y, nx, ny, size_) || z != 0 || nz != 1)
        return zeStatusBadArgument;
    size_t b = zeDataSize(dataType_, 1);
    // Bit samples do not start on byte boundaries, so the byte copies below cannot move them.
    if (dataType_ == zeDataBit || b == 0) return zeStatusUnsupported;
    // Leaving here keeps the last-page sums below, which subtract one, from fetching a page for an
    // empty request.
    if (nx == 0 || ny == 0) return zeStatusOk;

    const int c = size_.c;
    const size_t pixelBytes = size_t(c) * b;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (int row = y / pageSize_.y; row <= (y + ny - 1) / pageSize_.y; ++row) {
        for (int col = x / pageSize_.x; col <= (x + nx - 1) / pageSize_.x; ++col) {
            int status = zeStatusOk;
            Page *p = page(col, row, &status);
            if (p == nullptr) return status;
            const zePgCB &pcb = p->pcb;
            const uint8_t *src = static_cast<const uint8_t *>(p->data);
            // The overlap of request and page, in image coordinates. Rows 10 to 25 with pages 16
            // high touch page rows 0 and 1, which supply j = 10..15 and j = 16..25.
            int i0 = std::max(x, pcb.x), i1 = std::min(x + nx, pcb.x + pcb.nx);
            int j0 = std::max(y, pcb.y), j1 = std::min(y + ny, pcb.y + pcb.ny);
            for (int j = j0; j < j1; ++j) {
                uint8_t *dst = out + (size_t(j - y) * nx + (i0 - x)) * pixelBytes;
                int pj = j - pcb.y;
                if (channelOrder_ == zeOrderInterleaved) {
                    // Interleaved pages already have the output's pixel layout, so a whole span
                    // moves in one copy; other orders are gathered sample by sample.
                    std::memcpy(dst, src + sampleOffset(1, i0 - pcb.x, pj, 0, pcb.nx, pcb.ny, c, b),
                                size_t(i1 - i0) * pixelBytes);
                    continue;
                }
                for (int i = i0; i < i1; ++i, dst += pixelBytes)
                    for (int k = 0; k < c; ++k)
                        std::memcpy(dst + k * b,
                                    src + sampleOffset(channelOrder_, i - pcb.x, pj, k, pcb.nx, pcb.ny, c, b), b);
            }
        }
    }
    return zeStatusOk;
}

// The page stays in memory until its pin is given back, which unlockPageSet does for a 1 x 1 area
// at the same spot. Pins are counted, so a page locked twice needs two unlocks.
int zeMemCacheImg::lockTile3D(int x, int y, int z, void **pageData, zePgCB *pcb) {
    if (int s = ready()) return s;
    if (pageData == nullptr || pcb == nullptr || z != 0 || !inside(x, y, 1, 1, size_))
        return zeStatusBadArgument;
    int status = zeStatusOk;
    Page *p = page(x / pageSize_.x, y / pageSize_.y, &status);
    if (p == nullptr) return status;
    ++p->pins;
    *pageData = p->data;
    *pcb = p->pcb;
    return zeStatusOk;
}

int zeMemCacheImg::lockPageSet(int x, int y, int nx, int ny) {
    if (int s = ready()) return s;
    if (!inside(x, y, nx, ny, size_)) return zeStatusBadArgument;
    if (nx == 0 || ny == 0) return zeStatusOk;
    std::vector<Page *> pinned;
    for (int row = y / pageSize_.y; row <= (y + ny - 1) / pageSize_.y; ++row)
        for (int col = x / pageSize_.x; col <= (x + nx - 1) / pageSize_.x; ++col) {
            int status = zeStatusOk;
            Page *p = page(col, row, &status);
            if (p == nullptr) {
                for (Page *q : pinned) --q->pins;  // all or nothing
                return status;
            }
            // Pinned at once, since fetching the next page may evict any page without a pin. A set
            // larger than the cache limit therefore stays resident as a whole.
            ++p->pins;
            pinned.push_back(p);
        }
    return zeStatusOk;
}

// Does not go through ready, so pending changes stay pending and a failed status does not keep
// pins from being returned. Pages that are absent or have no pins are passed over.
int zeMemCacheImg::unlockPageSet(int x, int y, int nx, int ny) {
    if (!inside(x, y, nx, ny, size_) || pageSize_.x < 1 || pageSize_.y < 1) return zeStatusBadArgument;
    if (nx == 0 || ny == 0) return zeStatusOk;
    for (int row = y / pageSize_.y; row <= (y + ny - 1) / pageSize_.y; ++row)
        for (int col = x / pageSize_.x; col <= (x + nx - 1) / pageSize_.x; ++col) {
            auto found = pages_.find(row * pageColumns() + col);
            if (found != pages_.end() && found->second.pins > 0) --found->second.pins;
        }
    // Pages held above the limit only by their pins can go now.
    evict();
    return zeStatusOk;
}

int zeMemCacheImg::evalXY(double x, double y, double *samples) {
    if (samples == nullptr || !std::isfinite(x) || !std::isfinite(y)) return zeStatusBadArgument;
    // Takes the nearest pixel, with pixel centres at whole coordinates: 2.4 gives 2, 2.5 gives 3
    // and -0.5 gives 0. At width 100, 99.4 gives 99 while 99.5 rounds to 100 and is refused. The
    // range is tested before the conversion to int, which is undefined for values that do not fit.
    double rx = std::floor(x + 0.5), ry = std::floor(y + 0.5);
    if (rx < 0 || ry < 0 || rx >= size_.x || ry >= size_.y) return zeStatusBadArgument;
    std::vector<uint8_t> pixel(zeDataSize(dataType_, size_t(std::max(size_.c, 1))) + 4);
    int status = getSubTile3D(int(rx), int(ry), 0, 1, 1, 1, pixel.data());
    if (status != zeStatusOk) return status;
    for (int k = 0; k < size_.c; ++k) {
        switch (dataType_) {
        case zeDataByte: samples[k] = pixel[k]; break;
        case zeDataShort: {
            uint16_t v;
            std::memcpy(&v, pixel.data() + 2 * k, 2);
            samples[k] = v;
            break;
        }
        default: {
            float v;
            std::memcpy(&v, pixel.data() + 4 * k, 4);
            samples[k] = v;
        }
        }
    }
    return zeStatusOk;
}

int zeMemCacheImg::evalUV(double u, double v, double *samples) {
    // Maps 0 to the first pixel's centre and 1 to the last: at width 100, u = 1 gives 99 and u =
    // 0.5 gives 49.5, which evalXY rounds to 50.
    return evalXY(u * (size_.x - 1), v * (size_.y - 1), samples);
}
