// Requests of the Python binding as toolkit calls, decoding into the
// caller's pixels (an image pack's picture in bands on threads).
#include "decode.h"

#include "threads.h"

#ifdef PCDPY_DISCS
#include "discfiles.h"

#include <cerrno>
#include <unistd.h>
#endif

namespace pcdpy {

namespace {

// Calls on different handles run at once (see pcdtoolkit.h); each reader's
// own lock keeps its handle on one thread at a time, as its settings belong
// to the request that made them. No call here changes a process-wide
// setting (dither, extension path, 4Base residuals).
using Lock = std::lock_guard<std::mutex>;

// Toolkit calls outside PackReader's block read go through here, and said stays empty. checkRead()
// is the variant that adds the toolkit's lines.
void check(PCDstatus st, const std::string &path) {
    if (st != pcdStatusOk) throw Failure{st, PCDstatusText(st), path, {}};
}

// The delivered size of a whole picture at res, turned by transform.
void deliveredSize(int res, int transform, int &width, int &height) {
    // The status is not looked at. Both shape() methods check resolution and transform before they
    // come here, and both read() methods rely on a request that shape() has accepted.
    int32_t w = 0, h = 0;
    PCDresolutionSize(res, transform, &w, &h);
    width = w;
    height = h;
}

int channelsOf(int format) {
    if (format == pcdFormatLuminance) return 1;
    if (format == pcdFormatRGB || format == pcdFormatYCC) return 3;
    throw std::invalid_argument("unknown format");
}

// The rectangle of area inside a width x height picture, checked.
PCDrect rectOf(const Area &area, int width, int height) {
    // A PCDrect is written top, left, bottom, right, so the height comes before the width here.
    if (area.whole) return PCDrect{0, 0, int16_t(height), int16_t(width)};
    // The far edges are tested by subtraction, because left + width could overflow an int for huge
    // arguments. With a picture 768 wide, left 700 and width 100, 100 is more than 768 - 700 = 68
    // and the rectangle is refused. Left and top are known not to be negative by then.
    if (area.left < 0 || area.top < 0 || area.width <= 0 || area.height <= 0 ||
        area.width > width - area.left || area.height > height - area.top)
        throw std::invalid_argument("rectangle outside the " + std::to_string(width) + "x" +
                                    std::to_string(height) + " picture");
    return PCDrect{int16_t(area.top), int16_t(area.left), int16_t(area.top + area.height),
                   int16_t(area.left + area.width)};
}

// The size comes from the checked rectangle, not from the area, so a whole area with its zero
// fields works too. Left 10, top 20, width 100, height 50 becomes the rectangle 20, 10, 70, 110
// and a shape of 100 x 50.
Shape shapeOf(const Request &q, int width, int height) {
    PCDrect r = rectOf(q.area, width, height);
    return Shape{r.right - r.left, r.bottom - r.top, channelsOf(q.format)};
}

void checkTransform(int transform) {
    if (transform < 0 || transform > 7) throw std::invalid_argument("transform outside 0..7");
}

}  // namespace

// ------------------------------------------------------------ Image packs

// The toolkit's lines go to the reader, not to standard error.
void keepLine(const char *line, intptr_t arg) { reinterpret_cast<std::vector<std::string> *>(arg)->push_back(line); }

PackReader::PackReader(const std::string &path) : path_(path) {
#ifdef PCDPY_DISCS
    std::string why;
    PCDstatus st = picture::openPackImage(path, image_, staged_, why);
#else
    PCDstatus st = PCDopen(path.c_str(), &image_);
#endif
    if (st != pcdStatusOk) image_ = nullptr;
    check(st, path);
    // The handle keeps the address of said_, so the reader has to stay where it is while the
    // handle is open. The deleted copy operations see to that.
    PCDsetMessages(image_, keepLine, reinterpret_cast<intptr_t>(&said_));
}

// Copies said_ into the Failure, so the lines outlive the next read's clear(). The caller holds
// mutex_.
void PackReader::checkRead(PCDstatus st) {
    if (st != pcdStatusOk) throw Failure{st, PCDstatusText(st), path_, said_};
}

PackReader::~PackReader() { close(); }

// May be called more than once: the destructor calls it again, and the null handle ends the second
// run. Taking mutex_ makes it wait for a read in progress, which is why spare_ can be emptied here
// without spareMutex_. The handles are closed before the staged extension files are released, as
// they may still have them open.
void PackReader::close() {
    Lock mine(mutex_);
    if (image_ == nullptr) return;
    PCDclose(image_);
    image_ = nullptr;
    for (PCDimage h : spare_) PCDclose(h);
    spare_.clear();
#ifdef PCDPY_DISCS
    picture::releaseStaged(staged_);
    staged_.clear();
#endif
}

// Gives the handle or throws, so callers need no null test. The result holds only while mutex_ is
// held, since close() could end it otherwise.
PCDimage PackReader::image() {
    if (image_ == nullptr) throw std::invalid_argument("the image pack is closed");
    return image_;
}

int32_t PackReader::mask() {
    Lock mine(mutex_);
    int32_t pack = 0, withExtension = 0;
    // The toolkit reports two masks, the pack's own and the one with the extension. This method
    // returns the second, while highest() goes by the first.
    check(PCDgetStored(image(), &pack, &withExtension), path_);
    return withExtension;
}

int PackReader::highest() {
    Lock mine(mutex_);
    int32_t pack = 0, withExtension = 0;
    check(PCDgetStored(image(), &pack, &withExtension), path_);
    return PCDhighestResolution(pack);
}

Readable PackReader::readable() {
    Lock mine(mutex_);
    Readable r;
    // Starts as an empty string, so a call that names no file leaves r.file empty.
    char file[2048] = "";
    check(PCDgetReadable(image(), &r.mask, &r.failed, &r.status, file, sizeof file), path_);
    r.file = file;
    return r;
}

int PackReader::upright() {
    Lock mine(mutex_);
    PCDimage im = image();
    int32_t transform = 0;
    check(PCDgetRotation(im, &transform), path_);
    return transform;
}

PCDimageInfo PackReader::info() {
    Lock mine(mutex_);
    PCDimage im = image();
    PCDimageInfo info;
    check(PCDreadImageInfo(im, &info), path_);
    return info;
}

Shape PackReader::shape(int res, int transform, int format, const Area &area) {
    checkTransform(transform);
    // The range test comes first to keep the shift in bounds. A mask of 31 has bits 0 to 4, so
    // resolution 5 gives 31 & 32 = 0 and is refused. mask() locks mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread, so shape() must not hold it here.
    if (res < 0 || res > 6 || !(mask() & (1 << res)))
        throw std::invalid_argument("resolution not offered by this pack");
    int width = 0, height = 0;
    deliveredSize(res, transform, width, height);
    return shapeOf(Request{res, transform, format, area}, width, height);
}

// One delivered block (64Base with the extension's residuals) straight into
// the pixels, its bands on threads of their own, each on its own handle of
// the pack. A pack inside a disc image is read on this handle only.
void PackReader::read(const Request &q, const Shape &shape, uint8_t *pixels, int threads) {
    // Held to the end of the read: the settings below stay on the handle, and another request must
    // not change them before the block is decoded.
    Lock mine(mutex_);
    PCDimage im = image();
    int width = 0, height = 0;
    deliveredSize(q.resolution, q.transform, width, height);
    const PCDrect rect = rectOf(q.area, width, height);
    const int16_t ch = int16_t(shape.channels);
    // Drops the lines of earlier reads, so that a Failure carries only those of this one.
    said_.clear();
    // The extension is opened once per reader, before the resolution that needs it is set. The
    // flag is set only after success, so a failed open is tried again by the next read.
    if (q.resolution == 6 && !extensionOpen_) {
        check(PCDIPEopen(im, 6), path_);
        extensionOpen_ = true;
    }
    check(PCDsetResolution(im, q.resolution), path_);
    check(PCDsetFormat(im, q.format), path_);
    check(PCDsetTransform(im, q.transform), path_);
    // Samples of a pixel lie 1 byte apart and pixels ch bytes apart, which gives interleaved
    // output. With the row step passed below, an RGB row of 768 pixels takes 768 * 3 = 2304 bytes
    // without padding.
    check(PCDsetPlaneColumn(im, 1, ch), path_);
#ifdef PCDPY_DISCS
    // Overrides the caller's number. Further handles are opened by a plain PCDopen on path_, while
    // the constructor opened this pack through openPackImage.
    if (picture::insideImage(path_)) threads = 1;
#endif
    picture::Reopener reopen;
    reopen.open = [this](PCDimage &h) {
        {
            // The lock covers only the look into spare_. PCDopen below runs without it, so threads
            // that need new handles do not wait for each other. The cast gives both returns the
            // same type, as the lambda's return type is deduced.
            Lock spare(spareMutex_);
            if (!spare_.empty()) {
                h = spare_.back();
                spare_.pop_back();
                return PCDstatus(pcdStatusOk);
            }
        }
        return PCDopen(path_.c_str(), &h);
    };
    reopen.release = [this](PCDimage h) {
        Lock spare(spareMutex_);
        // The handle stays open for the next read and is closed in close().
        spare_.push_back(h);
    };
    checkRead(picture::deliveredBlockOnThreads(im, &rect, pixels, shape.width * ch, picture::decodeThreads(threads),
                                               reopen));
}

// ------------------------------------------------------------ Overview packs

OverviewReader::OverviewReader(const std::string &path) : path_(path) {
#ifdef PCDPY_DISCS
    PCDstatus st = pcdStatusOk;
    if (picture::insideImage(path)) {
        std::string why;
        const int fd = picture::openDiscFile(path, why);
        st = fd < 0 ? PCDstatus(EIO) : PCDOrefOpen(fd, &ov_);
        // The descriptor is closed here only when the toolkit refused it. After success it stays
        // open for ov_.
        if (st != pcdStatusOk && fd >= 0) ::close(fd);
    } else {
        st = PCDOopen(path.c_str(), &ov_);
    }
#else
    PCDstatus st = PCDOopen(path.c_str(), &ov_);
#endif
    if (st != pcdStatusOk) ov_ = nullptr;
    check(st, path);
}

OverviewReader::~OverviewReader() { close(); }

void OverviewReader::close() {
    Lock mine(mutex_);
    if (ov_ == nullptr) return;
    PCDOclose(ov_);
    ov_ = nullptr;
}

PCDoverview OverviewReader::overview() {
    if (ov_ == nullptr) throw std::invalid_argument("the overview pack is closed");
    return ov_;
}

int OverviewReader::count() {
    Lock mine(mutex_);
    PCDoverview ov = overview();
    int16_t count = 0;
    check(PCDOgetCount(ov, &count), path_);
    return count;
}

// Caller holds mutex_.
void OverviewReader::select(int k, const Request &q) {
    PCDoverview ov = overview();
    int16_t count = 0;
    check(PCDOgetCount(ov, &count), path_);
    // Thumbnails count from 1, so 0 is refused as well as count + 1.
    if (k < 1 || k > count) throw std::invalid_argument("no such thumbnail");
    check(PCDOsetSelect(ov, int16_t(k)), path_);
    // A negative resolution means that only the thumbnail is selected. packName(), upright() and
    // shape() ask this way, as they need no decoding settings.
    if (q.resolution < 0) return;
    PCDstatus st = PCDOsetResolution(ov, q.resolution);
    // Each setting is made only if the one before succeeded, so st keeps the first failure for
    // check().
    if (st == pcdStatusOk) st = PCDOsetTransform(ov, q.transform);
    if (st == pcdStatusOk) st = PCDOsetFormat(ov, q.format);
    if (st == pcdStatusOk) st = PCDOsetPlaneColumn(ov, 1, int16_t(channelsOf(q.format)));
    check(st, path_);
}

std::string OverviewReader::packName(int k) {
    Lock mine(mutex_);
    select(k, Request{-1, 0, pcdFormatRGB, Area()});
    // Room for 12 characters and the terminating NUL.
    char name[13] = {};
    check(PCDOgetFriend(ov_, name), path_);
    return name;
}

int OverviewReader::upright(int k) {
    Lock mine(mutex_);
    select(k, Request{-1, 0, pcdFormatRGB, Area()});
    int32_t transform = 0;
    check(PCDOgetRotation(ov_, &transform), path_);
    return transform;
}

Shape OverviewReader::shape(int k, const Request &q) {
    checkTransform(q.transform);
    if (q.resolution != 0 && q.resolution != 1)
        throw std::invalid_argument("overview thumbnails come at 96x64 or base/16");
    {
        // Run for its checks: a closed pack or a wrong k fails here, before the caller makes an
        // array.
        Lock mine(mutex_);
        select(k, Request{-1, 0, pcdFormatRGB, Area()});
    }
    int width = 0, height = 0;
    deliveredSize(q.resolution, q.transform, width, height);
    return shapeOf(q, width, height);
}

void OverviewReader::read(int k, const Request &q, const Shape &shape, uint8_t *pixels) {
    Lock mine(mutex_);
    // Selects again although shape() did so, because another thread may have chosen another
    // thumbnail since the lock was released.
    select(k, q);
    int width = 0, height = 0;
    deliveredSize(q.resolution, q.transform, width, height);
    const PCDrect rect = rectOf(q.area, width, height);
    check(PCDOgetBlockR(ov_, &rect, pixels, shape.width * shape.channels), path_);
}

// ------------------------------------------------------------ Disc information

PCDdiscInfo readDiscInfo(const std::string &path) {
    PCDdiscInfo info;
#ifdef PCDPY_DISCS
    check(picture::readDiscInfo(path, info), path);
#else
    check(PCDreadInfoFile(path.c_str(), &info), path);
#endif
    return info;
}

}  // namespace pcdpy
