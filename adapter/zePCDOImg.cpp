// zePCDOImg: an overview pack as a host image, one image per thumbnail.
#include "ze/zePCDOImg.h"

#include "pcdformat.h"
#include "pcdtoolkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char kSignature[] = "PCD_OPA";
// Host orientation for each stored rotation.
const int coordspaces[4] = {zeOrientStored, zeOrientCounter, zeOrientHalfTurn, zeOrientClockwise};

constexpr int kBigX = kThumbWidth, kBigY = kBase16LastRow + 1, kSmallX = kThumbWidth / 2,
              kSmallY = kSmallLastRow + 1;
constexpr int kPairBytes = kThumbPairBytes;  // 192 + 192 luminance, 96 C1, 96 C2
constexpr int kRowBytes = 3 * kBigX;
constexpr int kHeaderBytes = kSectorBytes;  // header and attribute bytes

// Reads until `length` bytes arrived, the file ended or a read failed.
ssize_t readFully(int fd, uint8_t *dest, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, dest + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && got == 0 ? -1 : ssize_t(got);
        got += size_t(n);
    }
    return ssize_t(got);
}

// 96x64: luminance the rounded mean of each 2x2 block (the toolkit's
// resolution 0 of image packs), the block's chroma.
void smallShape(const uint8_t *thumb, uint8_t *out) {
    for (int k = 0; k < kSmallY; ++k, out += 3 * kSmallX) {
        const uint8_t *even = thumb + k * kPairBytes, *odd = even + kBigX;
        const uint8_t *c1 = odd + kBigX, *c2 = c1 + kBigX / 2;
        PCDmeanOfBlocks(even, odd, out, kSmallX, 3);
        for (int j = 0; j < kSmallX; ++j) {
            out[3 * j + 1] = c1[j];
            out[3 * j + 2] = c2[j];
        }
    }
}

// 192x128: chroma sited on even rows and columns, odd columns the truncated
// mean of their neighbours, odd rows the truncated mean of the rows above
// and below; the last column and row copy their neighbour.
void bigShape(const uint8_t *thumb, uint8_t *out) {
    for (int r = 0; r < kBigY; r += 2) {
        const uint8_t *pair = thumb + (r / 2) * kPairBytes;
        const uint8_t *c1 = pair + 2 * kBigX, *c2 = c1 + kBigX / 2;
        uint8_t *even = out + r * kRowBytes, *odd = even + kRowBytes;
        for (int x = 0; x < kBigX; ++x) {
            even[3 * x] = pair[x];
            odd[3 * x] = pair[kBigX + x];
        }
        for (int x = 0; x < kBigX; x += 2) {
            even[3 * x + 1] = c1[x / 2];
            even[3 * x + 2] = c2[x / 2];
        }
        for (int x = 1; x < kBigX; x += 2)
            for (int k = 1; k < 3; ++k)
                even[3 * x + k] = x == kBigX - 1 ? even[3 * (x - 1) + k]
                                                 : uint8_t((even[3 * (x - 1) + k] + even[3 * (x + 1) + k]) >> 1);
    }
    for (int r = 1; r < kBigY; r += 2) {
        uint8_t *row = out + r * kRowBytes;
        const uint8_t *above = row - kRowBytes, *below = r == kBigY - 1 ? above : row + kRowBytes;
        for (int x = 0; x < kBigX; ++x)
            for (int k = 1; k < 3; ++k)
                row[3 * x + k] = r == kBigY - 1 ? above[3 * x + k]
                                                : uint8_t((above[3 * x + k] + below[3 * x + k]) >> 1);
    }
}

}  // namespace

namespace {

// A descriptor for reading name, or -1 for anything but a regular file: a
// FIFO or a device would block the first read, or never end.
int openRegular(const char *name) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const zeClassList zePCDOImg::classRecord = {"zePCDOImg", &zeFileImg::classRecord};

zePCDOImg::zePCDOImg(const char *name, const char *mode) {
    if (name != nullptr) path_ = strdup(name);
    if (mode == nullptr || std::strcmp(mode, "r") != 0) {
        status_ = zeStatusReadOnly;
        return;
    }
    if (name == nullptr || path_ == nullptr || (fd_ = openRegular(name)) < 0) {
        fd_ = -1;
        status_ = zeStatusOpenFailed;
        return;
    }
    init();
}

zePCDOImg::zePCDOImg(int fd) : fd_(fd) { init(); }

zePCDOImg::~zePCDOImg() {
    if (path_ != nullptr && fd_ != -1) close(fd_);  // only a descriptor it opened itself
    std::free(path_);
    delete[] attributes_;
}

bool zePCDOImg::derivesFrom(const zeClassList *record) const { return classRecord.find(record); }
const char *zePCDOImg::getClassName(int index) const { return classRecord.find(index); }
const zeClassList *zePCDOImg::getClassId() const { return &classRecord; }
const char *zePCDOImg::getDefaultDescription() const { return "Photo CD Overview"; }

void zePCDOImg::init() {
    uint8_t header[kHeaderBytes];
    if (fd_ < 0 || readFully(fd_, header, sizeof header) != kHeaderBytes ||
        std::memcmp(header, kSignature, 7) != 0) {
        status_ = zeStatusBadHeader;
        return;
    }
    // The attribute bytes fill the rest of the header sector: more thumbnails
    // than that, or none, is no overview pack.
    int n = header[10] << 8 | header[11];
    if (n < 1 || n > kOverviewMaxImages) {
        status_ = zeStatusBadHeader;
        return;
    }
    numImages_ = n;
    currentImg_ = -1;
    size_.x = -1;
    changeable_ |= zeAttrCurrentImg | zeAttrSize;
    setCurrentImg(0);
    setSize(zeSize{kBigX, kBigY, 1, 3});
    dataType_ = zeDataByte;
    channelOrder_ = zeOrderInterleaved;
    colorModel_ = zeModelPhotoYCC;
    formatName_ = "PhotoCDO";
    attributes_ = new (std::nothrow) uint8_t[n];
    if (attributes_ == nullptr) {
        status_ = zeStatusNoMemory;
        return;
    }
    std::memcpy(attributes_, header + 12, size_t(n));
    status_ = zeStatusOk;
}

int zePCDOImg::reset() {
    if (pending_ & zeAttrCurrentImg) {
        if (attributes_ == nullptr || currentImg_ < 0 || currentImg_ >= numImages_) {
            status_ = zeStatusFailed;
        } else {
            orientation_ = coordspaces[attributes_[currentImg_] & 3];
            initMinMax(1);
        }
    }
    if (pending_ & zeAttrSize) {
        bool small = size_.x < kBigX || size_.y < kBigY;
        size_ = small ? zeSize{kSmallX, kSmallY, 1, 3} : zeSize{kBigX, kBigY, 1, 3};
        pageSize_ = size_;
        pageBytes_ = zeDataSize(dataType_, size_t(size_.x) * size_.y * size_.z * size_.c);
    }
    return zeMemCacheImg::reset();
}

int zePCDOImg::getPage(void *buffer, zePgCB *pcb) {
    if (fd_ < 0 || buffer == nullptr || pcb == nullptr || currentImg_ < 0 || currentImg_ >= numImages_)
        return zeStatusPageFailed;
    std::unique_ptr<uint8_t[]> thumb(new (std::nothrow) uint8_t[kThumbBytes]);
    if (!thumb) return zeStatusPageFailed;
    beginFileIO();
    off_t where = off_t(kOverviewFirstThumbnail) + off_t(currentImg_) * kThumbBytes;
    bool complete = lseek(fd_, where, SEEK_SET) == where &&
                    readFully(fd_, thumb.get(), kThumbBytes) == kThumbBytes;
    endFileIO();
    if (!complete) return zeStatusPageFailed;
    // The large shape only when the page was made for it.
    if (pcb->ny == kSmallY || pageSize_.y < kBigY)
        smallShape(thumb.get(), static_cast<uint8_t *>(buffer));
    else
        bigShape(thumb.get(), static_cast<uint8_t *>(buffer));
    return zeStatusOk;
}

int zePCDOImg::setPage(const void *, zePgCB *) { return zeStatusReadOnly; }
