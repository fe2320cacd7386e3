// Band-by-band conversion of an image pack into a picture file. At most a few
// bands live in memory, whatever the resolution. Large pictures are decoded
// by worker processes, each opening the pack for itself (processes rather
// than threads: workers.h says why); the file is the one a single process
// writes, byte for byte.
#include "convert.h"
#include "cores.h"

#include "infile.h"
#include "info.h"
#include "messages.h"
#include "metadata.h"
#include "naming.h"
#include "threads.h"
#include "workers.h"

#include "pcd64base.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

// Bands of half a megabyte: at 16Base and 64Base some forty or more, so that
// the workers finish close together.
constexpr size_t kBandBytes = size_t(512) << 10;
// Compression makes a band's work six times its decoding: a worker per
// quarter megapixel keeps every core of a workstation busy at 16Base.
constexpr long long kPixelsPerWorker = 256 * 1024;
constexpr int kMaxAutoWorkers = 16;

// One band of rows in the delivered orientation.
struct Band {
    PCDrect rect;  // delivered coordinates
    int width() const { return rect.right - rect.left; }
    int height() const { return rect.bottom - rect.top; }
};

std::string openWords(PCDstatus st) {
    switch (st) {
    case pcdStatusBadFormat: return "not a Photo CD image pack [3000]";
    case pcdStatusUnsupported: return "unsupported Photo CD version or kind [3002]";
    default: return statusWords(st);
    }
}

std::string blockWords(PCDstatus st, int resolution) {
    std::string name = resolutionName(resolution);
    switch (st) {
    case pcdStatusEndOfFile:
        return std::string("file ends inside the ") + (resolution <= 3 ? name + " plane" : name + " data") +
               " [5]";
    case pcdStatusBadFormat: return name + " residual data is damaged (line sync lost) [3000]";
    default: return statusWords(st);
    }
}

}  // namespace

std::string statusWords(PCDstatus status) {
    return std::string(PCDstatusText(status)) + " [" + std::to_string(status) + "]";
}

bool parseResolution(const std::string &text, int &resolution) {
    // Exactly as written: the names in lower case, or 1..6.
    const int32_t r = PCDresolutionIndex(text.c_str());
    if (r < 1 || (text != std::to_string(r) && text != PCDresolutionName(r)))
        return false;
    resolution = r;
    return true;
}

const char *resolutionName(int resolution) {
    const char *name = resolution <= 6 ? PCDresolutionName(resolution) : nullptr;
    return name != nullptr ? name : "?";
}

namespace {

// Why the information file of the pack's extension could not be used, when
// there is one: the toolkit then opens the pack without its extension. Empty
// when there is none, or it is whole.
std::string unusableExtensionInfo(const std::string &pack) {
    if (insideImage(pack)) return "";  // what the image holds is taken as it is
    char derived[1024];
    if (PCDmakeIpeFileDir(derived, pack.c_str()) == nullptr) return "";
    // BASE/ipe/img0001, each name found again whatever its case.
    const std::string d = derived;
    const size_t own = d.rfind('/'), ipe = own == std::string::npos || own == 0 ? own : d.rfind('/', own - 1);
    if (ipe == std::string::npos || own == std::string::npos) return "";
    std::string at = findEntry(ipe == 0 ? "/" : d.substr(0, ipe), d.substr(ipe + 1, own - ipe - 1));
    if (!at.empty()) at = findEntry(at, d.substr(own + 1));
    if (!at.empty()) at = findEntry(at, "info.ipe");
    if (at.empty()) return "";
    const std::string odd = notRegularWords(at);
    if (!odd.empty()) return "info.ipe is " + odd;
    struct stat st;
    if (stat(at.c_str(), &st) != 0) return std::string("info.ipe: ") + std::strerror(errno);
    if (st.st_size < 21) return "info.ipe holds " + std::to_string(st.st_size) + " of its 21 bytes";
    const int fd = openInput(at, true);
    if (fd < 0) return std::string("info.ipe: ") + std::strerror(errno);
    close(fd);
    return "";
}

// What is missing when resolution failed cannot be decoded (why), with the
// extension file at fault when there is one.
std::string lostWords(int failed, PCDstatus why, const char *file) {
    if (failed < 6) return blockWords(why, failed);
    return "64base extension files unusable (" + (file[0] ? std::string(file) + ": " : "") + statusWords(why) + ")";
}

}  // namespace

PackFile::~PackFile() {
    if (image_ != nullptr) PCDclose(image_);
    releaseStaged(staged_);
}

PCDstatus PackFile::open(const std::string &path, std::string &message, const std::string &extension) {
    path_ = path;
    checked_ = false;
    std::string why;
    PCDstatus st;
    if (extension.empty() || insideImage(path)) {
        st = openPackImage(path, image_, staged_, why);
    } else {
        // On a descriptor nothing is looked for beside the pack: the
        // extension is the folder given.
        const int fd = openInput(path, true);
        st = fd < 0 ? PCDstatus(errno) : PCDrefOpen(fd, &image_);
        if (fd >= 0 && st != pcdStatusOk) ::close(fd);
        if (st == pcdStatusOk && extension != "-") PCDIPEinit(image_, extension.c_str());
    }
    if (st == pcdStatusOk) listenTo(image_);
    if (st != pcdStatusOk) {
        image_ = nullptr;
        const std::string odd = notRegularWords(path);
        message = !why.empty() ? why : path + ": " + (odd.empty() ? openWords(st) : odd);
        std::string image, inner;
        DiscLayout disc;
        if (why.empty() && splitImagePath(path, image, inner) && inner.empty() && findDisc(path, disc))
            message = path + ": a disc image, not an image pack: name a pack inside it (" +
                      (disc.packs.empty() ? path + "/photo_cd/images/img0001.pcd" : disc.packs[0]) +
                      ") or convert the disc with disc";
    }
    return st;
}

int32_t PackFile::packStored() const {
    int32_t pack = 0, withExtension = 0;
    PCDgetStored(image_, &pack, &withExtension);
    return pack;
}

int32_t PackFile::stored() const {
    int32_t pack = 0, withExtension = 0;
    PCDgetStored(image_, &pack, &withExtension);
    return withExtension;
}

std::string undecodableWords(PCDimage image, int res, PCDstatus status) {
    char file[2048] = "";
    int32_t mask = 0, failed = -1;
    PCDstatus why = status;
    // The check names the resolution whose data is missing and the
    // extension file at fault; a request's own status otherwise.
    if (PCDgetReadable(image, &mask, &failed, &why, file, sizeof file) != pcdStatusOk || failed < 0 ||
        failed > res) {
        failed = res;
        why = status;
        file[0] = 0;
    }
    return lostWords(failed, why, file);
}

const PackFile::Readable &PackFile::readable() {
    if (checked_) return readable_;
    checked_ = true;
    int32_t mask = 0, failed = -1;
    PCDstatus why = pcdStatusOk;
    char file[2048] = "";
    readable_ = Readable{};
    if (PCDgetReadable(image_, &mask, &failed, &why, file, sizeof file) != pcdStatusOk) {
        readable_.mask = stored();
        readable_.best = PCDhighestResolution(readable_.mask);
        return readable_;
    }
    readable_.mask = mask;
    readable_.best = PCDhighestResolution(mask);
    if (failed > 0)
        readable_.lost = lostWords(failed, why, file);
    else if (!(stored() & (1 << 6)) && (packStored() & (1 << 5))) {
        // An information file the toolkit passed over: the extension is not open.
        const std::string info = unusableExtensionInfo(path_);
        if (!info.empty()) readable_.lost = "64base extension files unusable (" + info + ")";
    }
    return readable_;
}

int PackFile::rotation() const {
    int32_t r = 0;
    PCDgetRotation(image_, &r);
    return r;
}

bool chooseResolution(PackFile &pack, const std::string &in, const ConvertOptions &opt, int &res,
                      std::string &note, bool &degraded, std::string &message) {
    const int32_t stored = pack.stored();
    const int highest = PCDhighestResolution(pack.packStored());  // the pack's own
    note.clear();
    degraded = false;
    res = opt.resolution;
    // 64Base asked for: with the residuals, or 16Base enlarged when the
    // pack has no extension; an extension that is there but unusable fails.
    if (res == 6 && !(stored & (1 << 6)) && highest == 5) {
        const std::string why = unusableExtensionInfo(in);
        if (!why.empty()) {
            message = in + ": 64base extension files unusable: " + why;
            return false;
        }
    }
    const bool upscalable = res == 6 && highest == 5;
    if (res >= 0 && !(stored & (1 << res)) && !upscalable) {
        const std::string words = std::string("stores up to ") + resolutionName(PCDhighestResolution(stored)) +
                                  ", not " + resolutionName(res);
        if (opt.exactRes) {
            message = in + ": " + words + " (--exact-res)";
            return false;
        }
        res = -1;
        note = words;
    }
    if (res >= 0) return true;
    // The best the pack can actually deliver, saying what was lost.
    const PackFile::Readable &r = pack.readable();
    if (r.best < 1) {
        message = in + ": " + r.lost;
        return false;
    }
    res = r.best;
    degraded = !r.lost.empty();
    const std::string asked = note;
    if (degraded) note = asked.empty() ? r.lost : asked + "; " + r.lost;
    if (!note.empty()) note += std::string(degraded ? "; " : ": ") + "converted at " + resolutionName(res);
    return true;
}

namespace {

// A pack opened and set up for one conversion. Every process that decodes a
// part of the picture makes its own: the toolkit's state is per process.
class Conversion {
public:
    // Opens the pack (or takes one open already, which it then only
    // borrows), checks the options against it and sets up the toolkit.
    bool open(const std::string &in, const ConvertOptions &opt, std::string &message, PackFile *open = nullptr);
    void close() {
        own_.reset();
        pack_ = nullptr;
    }
    // Decodes delivered rows [top, bottom) of the picture band by band
    // (bands of at most bandBytes of the toolkit's rows; 0: the default).
    bool decode(int top, int bottom, const RowSink &put, std::string &message, size_t bandBytes = 0);
    // The rows of the bands that decode() splits `rows` rows into.
    int bandRows(int rows, size_t bandBytes = 0) const;
    // Rows [top, bottom) of part k of count, for workers: about equal parts.
    void part(int k, int count, int &top, int &bottom) const;

    int resolution() const { return res_; }
    bool upscaled() const { return upscale_; }
    // What the caller is told of the picture.
    ConvertResult described() const {
        ConvertResult r;
        r.resolution = res_;
        r.width = width();
        r.height = height();
        r.interpolated64 = upscale_;
        r.note = note_;
        r.degraded = degraded_;
        return r;
    }
    // What was given instead of what was asked or stored; empty: nothing.
    const std::string &note() const { return note_; }
    int width() const { return whole_.width(); }
    int height() const { return whole_.height(); }
    int channels() const { return channels_; }
    // Bytes of a delivered row.
    size_t rowBytes() const { return size_t(width()) * channels_ * sampleBytes_; }
    int transform() const { return transform_; }
    bool extension() const { return extension64_; }
    PCDimage image() const { return pack_->image(); }

private:
    // Sets the toolkit up for this conversion's blocks and colours.
    PCDstatus setUp(PCDimage image) const;

    std::string in_;
    ConvertOptions opt_;
    std::unique_ptr<PackFile> own_;
    PackFile *pack_ = nullptr;
    int res_ = 0, transform_ = 0, channels_ = 3, blockFormat_ = pcdFormatRGB;
    bool extension64_ = false, upscale_ = false, viaYcc_ = false;
    std::string note_;
    bool degraded_ = false;
    int sampleBytes_ = 1;
    std::unique_ptr<ColorRoad> road_;  // the archival road, when asked for
    Band whole_{};  // the delivered rows and columns asked for
};

bool Conversion::open(const std::string &in, const ConvertOptions &opt, std::string &message, PackFile *open) {
    in_ = in;
    opt_ = opt;
    if (open == nullptr) {
        own_.reset(new PackFile);
        open = own_.get();
        if (open->open(in, message, opt.extension) != pcdStatusOk) return false;
    }
    pack_ = open;
    PCDimage image = pack_->image();
    const int32_t stored = pack_->stored();
    if (!chooseResolution(*pack_, in, opt, res_, note_, degraded_, message)) return false;
    extension64_ = res_ == 6 && (stored & (1 << 6));
    upscale_ = res_ == 6 && !extension64_;
    if (extension64_) {
        PCDstatus st = PCDIPEopen(image, 6);
        if (st != pcdStatusOk) {
            message = in + ": 64base extension files unusable: " + statusWords(st);
            return false;
        }
    }

    transform_ = opt.transform >= 0 ? opt.transform : pack_->rotation();
    channels_ = opt.format == pcdFormatLuminance ? 1 : 3;
    if (opt.archival.on) {
        road_.reset(new ColorRoad(opt.archival));
        sampleBytes_ = road_->sampleBytes();
    }
    // 64Base comes as PhotoYCC (the library's 64Base bands set up their own
    // requests), then converted; so is every archival picture.
    viaYcc_ = res_ == 6 || road_;
    blockFormat_ = viaYcc_ ? pcdFormatYCC : opt.format;
    if (PCDstatus st = setUp(image); st != pcdStatusOk) {
        message = in + ": " + statusWords(st);
        return false;
    }

    // The whole picture in the delivered orientation.
    int32_t fullW = 0, fullH = 0;
    PCDresolutionSize(res_, transform_, &fullW, &fullH);
    whole_ = Band{{0, 0, int16_t(fullH), int16_t(fullW)}};
    if (opt.haveRect) {
        if (opt.rectLeft < 0 || opt.rectTop < 0 || opt.rectWidth <= 0 || opt.rectHeight <= 0 ||
            opt.rectLeft + opt.rectWidth > fullW || opt.rectTop + opt.rectHeight > fullH) {
            message = in + ": rectangle outside the " + std::to_string(fullW) + "x" +
                      std::to_string(fullH) + " picture" + (note_.empty() ? "" : " (" + note_ + ")");
            return false;
        }
        whole_.rect = {int16_t(opt.rectTop), int16_t(opt.rectLeft),
                       int16_t(opt.rectTop + opt.rectHeight), int16_t(opt.rectLeft + opt.rectWidth)};
    }
    return true;
}

PCDstatus Conversion::setUp(PCDimage image) const {
    // 64Base bands make their own requests.
    if (res_ < 6) {
        if (PCDstatus st = PCDsetResolution(image, res_); st != pcdStatusOk) return st;
        if (PCDstatus st = PCDsetFormat(image, blockFormat_); st != pcdStatusOk) return st;
        if (PCDstatus st = PCDsetTransform(image, transform_); st != pcdStatusOk) return st;
        const int16_t column = blockFormat_ == pcdFormatLuminance ? 1 : 3;
        if (PCDstatus st = PCDsetPlaneColumn(image, 1, column); st != pcdStatusOk) return st;
    }
    if (opt_.haveButtons)
        if (PCDstatus st = PCDsetColorButtons(image, opt_.buttons); st != pcdStatusOk) return st;
    if (opt_.lut.empty()) return pcdStatusOk;
    // The toolkit keeps a copy of the table.
    struct Table {
        Handle h;
        ~Table() {
            if (h != nullptr) DisposHandle(h);
        }
    } table{NewHandle(int32_t(opt_.lut.size()))};
    if (table.h == nullptr || *table.h == nullptr) return pcdStatusNoMemory;
    std::memcpy(*table.h, opt_.lut.data(), opt_.lut.size());
    return PCDsetLutHandle(image, table.h, int16_t(opt_.lut.size()));
}

// Bands of at most kBandBytes of the toolkit's rows.
int Conversion::bandRows(int rows, size_t bandBytes) const {
    return bandRowsFor(rows, size_t(width()) * (blockFormat_ == pcdFormatLuminance ? 1 : 3),
                       bandBytes > 0 ? bandBytes : kBandBytes);
}

void Conversion::part(int k, int count, int &top, int &bottom) const {
    top = int((long long)height() * k / count);
    bottom = int((long long)height() * (k + 1) / count);
}

bool Conversion::decode(int first, int end, const RowSink &put, std::string &message, size_t bandBytes) {
    PCDimage image = pack_->image();
    const int pixelBytes = blockFormat_ == pcdFormatLuminance ? 1 : 3;
    const int bandRows = this->bandRows(end - first, bandBytes);
    // Below 64Base the toolkit's blocks land here; 64Base bands keep their own rows.
    const int32_t blockRowBytes = width() * pixelBytes;
    std::unique_ptr<uint8_t[]> block(res_ < 6 ? new uint8_t[size_t(blockRowBytes) * bandRows] : nullptr);
    const size_t pixelOut = size_t(channels_) * sampleBytes_;  // bytes of a delivered pixel
    std::unique_ptr<uint8_t[]> converted(viaYcc_ ? new uint8_t[size_t(width()) * pixelOut * bandRows] : nullptr);
    PCD64BaseBands bands64(image);
    for (int top = first; top < end; top += bandRows) {
        const int bottom = std::min(top + bandRows, end);
        Band band{{int16_t(whole_.rect.top + top), whole_.rect.left, int16_t(whole_.rect.top + bottom),
                   whole_.rect.right}};
        const uint8_t *rows = block.get();
        size_t rowBytes = size_t(blockRowBytes);
        if (res_ < 6) {
            if (PCDstatus st = PCDgetBlock(image, &band.rect, block.get(), blockRowBytes); st != pcdStatusOk) {
                message = in_ + ": " + undecodableWords(pack_->image(), res_, st);
                return false;
            }
        } else {
            if (PCDstatus st = bands64.decode(band.rect, transform_, 3); st != pcdStatusOk) {
                message = in_ + ": " + undecodableWords(pack_->image(), upscale_ ? 5 : res_, st);
                return false;
            }
            rows = bands64.rows();
            rowBytes = size_t(bands64.rowBytes());
        }
        const uint8_t *out = rows;
        if (viaYcc_ && opt_.format != pcdFormatYCC) {
            // Packed rows in one run; 64Base rows beside the residuals'
            // margins one by one.
            const bool packed = rowBytes == size_t(width()) * 3;
            const size_t pixels = size_t(width()) * (packed ? band.height() : 1);
            uint8_t *const into = converted.get();
            for (int y = 0; y < (packed ? 1 : band.height()); ++y) {
                const uint8_t *from = rows + size_t(y) * rowBytes;
                uint8_t *to = into + size_t(y) * width() * pixelOut;
                if (road_) {
                    road_->convert(from, pixels, to);
                } else if (opt_.format == pcdFormatRGB) {
                    PCDstatus st = PCDconvertYCCtoRGB(image, from, 1, 3, to, 1, 3, uint32_t(pixels));
                    if (st != pcdStatusOk) {
                        message = in_ + ": " + statusWords(st);
                        return false;
                    }
                } else {
                    for (size_t i = 0; i < pixels; ++i) to[i] = from[i * 3];
                }
            }
            out = into;
            rowBytes = size_t(width()) * pixelOut;
        }
        if (!put(out, top, band.height(), rowBytes, message)) return false;
    }
    return true;
}

// Workers for a picture: as asked, or one per kPixelsPerWorker pixels (up to
// the cores, at most kMaxAutoWorkers) from 4Base up; smaller pictures are
// not worth a process.
int workersFor(const ConvertOptions &opt, const Conversion &c) {
    if (opt.jobs > 0) return std::min(opt.jobs, c.height());
    if (c.resolution() < 4) return 1;
    const long long pixels = (long long)c.width() * c.height();
    const int cores = std::min(kMaxAutoWorkers, usableCores());
    return int(std::max(1LL, std::min<long long>(cores, pixels / kPixelsPerWorker)));
}

// Writes count packed rows at their place in a file shared by the workers.
bool writeAt(int fd, long long at, const uint8_t *rows, size_t bytes, const std::string &out,
             std::string &message) {
    while (bytes > 0) {
        ssize_t n = pwrite(fd, rows, bytes, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            message = out + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        rows += n;
        at += n;
        bytes -= size_t(n);
    }
    return true;
}

// The picture split into `count` bands of delivered rows, each decoded by a
// worker straight into its place in the file. The first failing band (the
// one a single process would have stopped at) gives the message.
bool decodeInWorkers(const std::string &in, const std::string &out, const ConvertOptions &opt,
                     const Conversion &c, int count, int fd, long long firstRow, std::string &message) {
    const int height = c.height();
    const size_t rowBytes = c.rowBytes();
    // The file at its full size first: the workers then only fill it in.
    if (ftruncate(fd, off_t(firstRow + (long long)height * rowBytes)) != 0) {
        message = out + ": " + std::strerror(errno);
        return false;
    }
    Workers workers(true);
    for (int k = 0; k < count; ++k) {
        int top = 0, bottom = 0;
        c.part(k, count, top, bottom);
        if (top == bottom) continue;
        auto job = [&, top, bottom](std::string &line) {
            Conversion mine;
            if (!mine.open(in, opt, line)) return false;
            return mine.decode(top, bottom,
                            [&](const uint8_t *rows, int at, int n, size_t spacing, std::string &m) {
                                // Packed rows in one write, others one by one.
                                const int writes = spacing == rowBytes ? 1 : n;
                                const size_t run = spacing == rowBytes ? rowBytes * size_t(n) : rowBytes;
                                for (int r = 0; r < writes; ++r)
                                    if (!writeAt(fd, firstRow + (long long)(at + r) * rowBytes,
                                                 rows + size_t(r) * spacing, run, out, m))
                                        return false;
                                return true;
                            },
                            line);
        };
        if (!workers.start(k, job, message)) return false;
    }
    int failed = count;
    std::string failedErrors;
    Workers::Outcome end;
    while (workers.wait(end)) {
        if (end.ok) sayEach(end.errors);
        if (!end.ok && end.tag < failed) {
            failed = end.tag;
            message = end.line.empty() ? in + ": a worker stopped unexpectedly" : end.line;
            failedErrors = end.errors;
        }
    }
    // One failure per file: what the first failing band's process said.
    sayEach(failedErrors);
    if (workers.running() > 0) {
        message = std::string("cannot wait for the workers: ") + std::strerror(errno);
        return false;
    }
    return failed == count;
}

// Memory shared with the workers forked after it is made.
class SharedMemory {
public:
    explicit SharedMemory(size_t bytes) : bytes_(bytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~SharedMemory() {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    SharedMemory(const SharedMemory &) = delete;
    SharedMemory &operator=(const SharedMemory &) = delete;
    uint8_t *data() const { return data_; }

private:
    size_t bytes_;
    uint8_t *data_;
};

// A socket pair between this process and one worker, for one-byte signals:
// from here, a slot is free again; from the worker, a band is in its slot.
// Sends never raise SIGPIPE: a peer that has ended is an ordinary outcome.
struct Link {
    int fd[2] = {-1, -1};  // [0] this process's end, [1] the worker's
    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    bool open() { return socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    ~Link() {
        closeEnd(0);
        closeEnd(1);
    }
    static bool send(int end) {
        const char b = 1;
        ssize_t n;
        while ((n = ::send(end, &b, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        return n == 1;
    }
    static bool receive(int end) {
        char b;
        ssize_t n;
        while ((n = read(end, &b, 1)) < 0 && errno == EINTR) {
        }
        return n == 1;
    }
};

// For encoders that take rows in order (PNG, TIFF, JPEG): worker w decodes
// bands w, w + count, ... ahead into a ring of two slots per worker and, for
// encoders that code bands apart (PNG, TIFF), codes them there too; this
// process writes the bands in order and hands each slot back. The first band
// that does not arrive is the one a single process would have stopped at.
bool encodeFromWorkers(const std::string &in, const ConvertOptions &opt, const Conversion &c,
                       int count, PictureSink &sink, const std::string &out, std::string &message) {
    const int height = c.height();
    const size_t rowBytes = c.rowBytes();
    const int bandRows = c.bandRows(height);
    const int bands = (height + bandRows - 1) / bandRows;
    count = std::min(count, bands);
    const int slots = 2 * count;
    const BandCoder *coder = sink.coder();
    // A slot: the band's rows, or its coded size (8 bytes) and coding.
    const size_t slotBytes = coder != nullptr ? 8 + coder->codedBound(bandRows) : rowBytes * size_t(bandRows);
    SharedMemory ring(slotBytes * size_t(slots));
    std::vector<Link> links(static_cast<size_t>(count));
    if (ring.data() == nullptr) {
        message = std::string("cannot share memory with the workers: ") + std::strerror(errno);
        return false;
    }
    // Decodes (and codes) band b into its slot, in a worker or here.
    auto bandInto = [&](Conversion &conv, int b, std::string &line) {
        uint8_t *slot = ring.data() + size_t(b % slots) * slotBytes;
        const int top = b * bandRows;
        std::string coded;
        auto put = [&](const uint8_t *rows, int at, int k, size_t spacing, std::string &m) {
            if (coder == nullptr) {
                for (int r = 0; r < k; ++r)
                    std::memcpy(slot + size_t(at - top + r) * rowBytes, rows + size_t(r) * spacing, rowBytes);
                return true;
            }
            coded.clear();
            if (!coder->code(rows, k, spacing, coded) || coded.size() + 8 > slotBytes) {
                m = out + ": cannot compress the picture";
                return false;
            }
            const uint64_t size = coded.size();
            std::memcpy(slot, &size, 8);
            std::memcpy(slot + 8, coded.data(), coded.size());
            return true;
        };
        return conv.decode(top, std::min(height, top + bandRows), put, line);
    };
    Workers workers(true);
    // Bands of workers that could not start are decoded here, in turn.
    std::vector<bool> started(size_t(count), false);
    Conversion here;
    bool hereOpen = false;
    std::string hereError;
    for (int w = 0; w < count; ++w) {
        auto job = [&, w](std::string &line) {
            // Only this worker's own end stays open, so that each side sees
            // when the other has ended.
            for (int k = 0; k < count; ++k) {
                links[size_t(k)].closeEnd(0);
                if (k != w) links[size_t(k)].closeEnd(1);
            }
            const int mine = links[size_t(w)].fd[1];
            Conversion c;
            if (!c.open(in, opt, line)) return false;
            for (int b = w, n = 0; b < bands; b += count, ++n) {
                if (n >= 2 && !Link::receive(mine)) return true;  // the encoder stopped
                if (!bandInto(c, b, line)) return false;
                if (!Link::send(mine)) return true;
            }
            return true;
        };
        std::string why;
        if (!links[size_t(w)].open()) {
            why = std::string("cannot start a worker: ") + std::strerror(errno);
        } else if (!workers.start(w, job, why, false)) {
            links[size_t(w)].closeEnd(0);
        } else {
            started[size_t(w)] = true;
            links[size_t(w)].closeEnd(1);
            continue;
        }
        Workers::sayWorkingHere(why);
    }
    int missing = -1;  // the worker whose band did not arrive
    bool ok = true;
    for (int b = 0; b < bands && ok; ++b) {
        const int from = links[size_t(b % count)].fd[0];
        if (!started[size_t(b % count)]) {
            if (!hereOpen) hereOpen = here.open(in, opt, hereError);
            if (!hereOpen || !bandInto(here, b, hereError)) {
                message = hereError;
                ok = false;
                break;
            }
        } else if (!Link::receive(from)) {
            missing = b % count;
            ok = false;
            break;
        }
        const int top = b * bandRows;
        const int rows = std::min(height, top + bandRows) - top;
        const uint8_t *slot = ring.data() + size_t(b % slots) * slotBytes;
        uint64_t size = 0;
        if (coder != nullptr) std::memcpy(&size, slot, 8);
        if (coder != nullptr ? !sink.writeCoded(slot + 8, size_t(size)) : !sink.writeRows(slot, rows, rowBytes)) {
            message = out + ": " + sink.error();
            ok = false;
            break;
        }
        if (b + slots < bands && started[size_t(b % count)]) Link::send(from);
    }
    if (!ok)
        for (Link &l : links) l.closeEnd(0);  // waiting workers end
    Workers::Outcome end;
    std::string failedErrors;
    while (workers.wait(end)) {
        if (end.ok) sayEach(end.errors);
        if (end.tag == missing || (ok && !end.ok)) {
            message = end.line.empty() ? in + ": a worker stopped unexpectedly" : end.line;
            failedErrors = end.errors;
            ok = false;
        }
    }
    // One failure per file: what the process of the first missing band said.
    sayEach(failedErrors);
    return ok;
}

}  // namespace

bool decodeRows(const std::string &in, const ConvertOptions &opt, const RowSink &put,
                ConvertResult &result, std::string &message) {
    Conversion c;
    if (!c.open(in, opt, message)) return false;
    result = c.described();
    return c.decode(0, c.height(), put, message);
}

bool decodeRowsOnThreads(const std::string &in, const ConvertOptions &opt, int threads, const RowSink &put,
                         ConvertResult &result, std::string &message) {
    Conversion first;
    if (!first.open(in, opt, message)) return false;
    result = first.described();
    const int count = threadsFor(first.height(), first.width(), threads);
    if (count <= 1) return first.decode(0, first.height(), put, message);
    struct Part {
        bool ok = false;
        std::string message;
    };
    std::vector<Part> parts(static_cast<size_t>(count));
    onThreads(count, [&](int k) {
        Part &p = parts[size_t(k)];
        Conversion own;
        Conversion &c = k == 0 ? first : own;
        if (k != 0 && !own.open(in, opt, p.message)) return;
        int top = 0, bottom = 0;
        c.part(k, count, top, bottom);
        p.ok = c.decode(top, bottom, put, p.message);
    });
    for (const Part &p : parts)
        if (!p.ok) {
            message = p.message;
            return false;
        }
    return true;
}

bool PackDecoder::open(const std::string &in, const std::string &extension, std::string &message) {
    in_ = in;
    pack_.reset(new PackFile);
    if (pack_->open(in, message, extension) == pcdStatusOk) return true;
    pack_.reset();
    return false;
}

bool PackDecoder::decode(const ConvertOptions &opt, const RowSink &put, ConvertResult &result,
                         std::string &message, size_t bandBytes) {
    if (!pack_ || opt.haveButtons || !opt.lut.empty()) {
        message = in_ + ": " + statusWords(pcdStatusBadArgument);
        return false;
    }
    Conversion c;
    if (!c.open(in_, opt, message, pack_.get())) return false;
    result = c.described();
    return c.decode(0, c.height(), put, message, bandBytes);
}

std::string archivalConflict(const ConvertOptions &o, FileKind kind) {
    const ArchivalOptions &a = o.archival;
    if (outputTypeOf(kind).sceneLinear && !(a.on && a.depth == 32 && a.space == ColorSpace::Linear))
        return outputTypeOf(kind).title + " output is scene-linear floats (--colorspace linear --depth 32)";
    if (!a.on) return "";
    if (o.format != pcdFormatRGB) return "--colorspace, --depth and --highlights make RGB only";
    if (o.haveButtons || !o.lut.empty())
        return "the colour buttons, --clip-warning, --scene-balance and --lut change the toolkit's "
               "8-bit table; the archival road (--colorspace, --depth, --highlights) takes none of them";
    const OutputType &type = outputTypeOf(kind);
    if (a.depth == 16 && !type.holdsDepth(16)) return "--depth 16 writes " + titlesHoldingDepth(16);
    if (a.depth == 32 && (a.space != ColorSpace::Linear || !type.holdsDepth(32)))
        return "--depth 32 writes scene-linear floats (--colorspace linear) to " + titlesHoldingDepth(32);
    if (a.depth == 32 && a.highlights == Highlights::Compress)
        return "--highlights compress is for integer samples; floats keep every highlight";
    return "";
}

namespace {

bool convertOnce(const std::string &in, const std::string &out, FileKind kind, const ConvertOptions &options,
                 ConvertResult &result, std::string &message) {
    message = archivalConflict(options, kind);
    if (!message.empty()) return false;
    ConvertOptions opt = options;
    opt.archival.bigEndian = outputTypeOf(kind).bigEndian;
    Conversion c;
    if (!c.open(in, opt, message)) return false;
    result = c.described();

    PictureShape shape;
    shape.width = c.width();
    shape.height = c.height();
    shape.channels = c.channels();
    shape.jpegQuality = opt.jpegQuality;
    shape.pngLevel = opt.pngLevel;
    shape.effort = opt.effort;
    shape.tiffCompression = opt.tiffCompression;
    shape.bandRows = c.bandRows(c.height());  // the bands decode() and the workers make
    shape.photoYcc = opt.format == pcdFormatYCC;
    if (opt.archival.on) {
        shape.depth = opt.archival.depth;
        shape.icc = iccProfile(opt.archival.space);
    }
    if (!opt.strip && outputTypeOf(kind).metadata) {
        PackMetadata meta;
        collectMetadata(in, c.image(), meta);
        meta.resolution = resolutionName(c.resolution());
        meta.extensionResiduals = c.extension();
        meta.interpolated64 = c.upscaled();
        meta.transform = c.transform();
        meta.container = kind;
        meta.width = shape.width;
        meta.height = shape.height;
        meta.channels = shape.channels;
        if (opt.format == pcdFormatRGB)
            meta.colorSpace = colorSpaceName(opt.archival.on ? opt.archival.space : ColorSpace::Srgb);
        if (!encodeMetadata(meta, shape.metadata, message)) return false;
    }
    std::string error;
    auto sink = openPicture(out, kind, shape, opt.force, error);
    if (!sink) {
        message = error;
        return false;
    }
    if (!c.note().empty() && opt.sayNote) say(shown(in) + ": " + c.note());
    const int workers = workersFor(opt, c);
    // What was taken out of a disc image for the pack stays for the workers.
    const StagedHold staged(in);
    result.workers = workers;
    // Workers decide nothing again: they decode the resolution chosen here.
    ConvertOptions settled = opt;
    settled.resolution = c.resolution();
    int fd = -1;
    long long firstRow = 0;
    if (workers > 1 && sink->rowsInPlace(fd, firstRow)) {
        c.close();  // each worker opens the pack for itself
        if (!decodeInWorkers(in, out, settled, c, workers, fd, firstRow, message)) return false;
    } else if (workers > 1) {
        c.close();
        if (!encodeFromWorkers(in, settled, c, workers, *sink, out, message)) return false;
    } else {
        auto put = [&](const uint8_t *rows, int, int count, size_t rowBytes, std::string &m) {
            if (sink->writeRows(rows, count, rowBytes)) return true;
            m = out + ": " + sink->error();
            return false;
        };
        if (!c.decode(0, c.height(), put, message)) return false;
    }
    if (!sink->finish(error)) {
        message = error;
        return false;
    }
    return true;
}

}  // namespace

bool convertPack(const std::string &in, const std::string &out, FileKind kind,
                 const ConvertOptions &options, ConvertResult &result, std::string &message) {
    result = ConvertResult{};
    // What the first attempt says is passed on, unless the conversion gives
    // way to a lower resolution: then it is the note's detail.
    std::vector<std::string> said;
    bool ok = false;
    {
        Collected first;
        ok = convertOnce(in, out, kind, options, result, message);
        said = first.lines();
    }
    auto passOn = [&](bool outcome) {
        for (const std::string &line : said) say(line);
        return outcome;
    };
    if (ok) return passOn(true);
    // By default, a resolution whose data fails only while decoding (the
    // check reads its last rows and its files, not every line) gives way to
    // the one below it, as one that fails the check does.
    if (options.resolution >= 0 || result.resolution <= 1 || message.compare(0, in.size() + 2, in + ": ") != 0)
        return passOn(false);
    ConvertOptions settled = options;
    settled.resolution = result.resolution;
    settled.jobs = 1;
    ConvertResult decoded;
    std::string why;
    const RowSink discard = [](const uint8_t *, int, int, size_t, std::string &) { return true; };
    {
        Collected probe;  // says again what the first attempt said
        if (decodeRows(in, settled, discard, decoded, why)) return passOn(false);  // the output failed, not the pack
    }
    std::string lost = why.compare(0, in.size() + 2, in + ": ") == 0 ? why.substr(in.size() + 2) : why;
    for (size_t i = 0; i < said.size(); ++i) lost += (i == 0 ? " (" : "; ") + said[i] + (i + 1 == said.size() ? ")" : "");
    settled = options;
    settled.resolution = result.resolution - 1;
    settled.sayNote = false;
    if (!convertOnce(in, out, kind, settled, result, message)) return false;
    result.note = lost + "; converted at " + resolutionName(result.resolution);
    result.degraded = true;
    if (options.sayNote) say(shown(in) + ": " + result.note);
    return true;
}

}  // namespace picture
