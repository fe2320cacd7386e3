// Band-fed picture writers with all-or-nothing output files.
#include "output.h"

#include "exr.h"
#include "profiles.h"

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// The temporary file being written, for the interrupt handler. A fixed
// buffer, since the handler may only use async-signal-safe calls.
char gTempPath[4096];

// Holds one path at a time, of at most 4095 bytes and a closing 0. An empty string in gTempPath
// means that there is nothing to remove.
void rememberTemp(const std::string &path) {
    size_t n = std::min(path.size(), sizeof gTempPath - 1);
    std::memcpy(gTempPath, path.data(), n);
    gTempPath[n] = 0;
}

// After the cleanup the default action is put back and the signal raised again, so that the
// process ends by the signal itself and its parent sees that in the wait status.
void onInterrupt(int sig) {
    removeUnfinishedPicture();
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string systemError(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

constexpr size_t kWriteBuffer = size_t(256) << 10;

// ------------------------------------------------------------------ PNM
class PnmSink : public PictureSink {
public:
    // The header is written here, before any row, so the file position after construction is the
    // place of the first row; rowsInPlace relies on that.
    PnmSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape, bool pam)
        : PictureSink(f, std::move(t), std::move(p), o) {
        const int maxval = shape.depth == 16 ? 65535 : 255;
        if (pam)  // the tuple type says what the samples are
            std::fprintf(file_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n",
                         shape.width, shape.height, shape.channels, maxval,
                         shape.photoYcc ? "PHOTOYCC" : shape.channels == 1 ? "GRAYSCALE" : "RGB");
        else
            std::fprintf(file_, "P%c\n%d %d\n%d\n", shape.channels == 1 ? '5' : '6', shape.width,
                         shape.height, maxval);
        rowBytes_ = size_t(shape.width) * shape.channels * sampleBytes(shape);
    }
    // Rows without padding are written as one run of rowBytes_ * count bytes. When rowBytes is
    // larger than rowBytes_, each row is written alone and the padding after it is skipped.
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        // Packed rows go out in one call, which stdio passes straight on.
        const size_t run = rowBytes == rowBytes_ ? rowBytes_ * size_t(count) : rowBytes_;
        const int calls = rowBytes == rowBytes_ ? 1 : count;
        for (int r = 0; r < calls; ++r)
            if (std::fwrite(rows + r * rowBytes, 1, run, file_) != run) {
                error_ = std::strerror(errno);
                return false;
            }
        return true;
    }
    bool rowsInPlace(int &fd, long long &firstRow) override {
        long at = std::ftell(file_);
        // The flush empties the stdio buffer, so that the header is in the file before others
        // write rows behind it and is not written later over their work. Call this before
        // writeRows, or firstRow lies behind the rows already written.
        if (at < 0 || std::fflush(file_) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        fd = fileno(file_);
        firstRow = at;
        return true;
    }

protected:
    bool complete() override { return true; }

private:
    size_t rowBytes_;
};

// ----------------------------------------------------------------- JPEG
class JpegSink : public PictureSink {
public:
    JpegSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape)
        : PictureSink(f, std::move(t), std::move(p), o) {
        // The error manager is set before jpeg_create_compress, because creating the compressor
        // can already report an error through it.
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = onError;
        err_.owner = this;
        // An error in the calls below jumps back to this point. The constructor then returns with
        // ready_ false and error_ filled in, which openPicture and encodePicture look at before
        // they use the sink.
        if (setjmp(err_.jump)) return;
        jpeg_create_compress(&cinfo_);
        created_ = true;
        jpeg_stdio_dest(&cinfo_, file_);
        cinfo_.image_width = JDIMENSION(shape.width);
        cinfo_.image_height = JDIMENSION(shape.height);
        cinfo_.input_components = shape.channels;
        cinfo_.in_color_space = shape.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, std::clamp(shape.jpegQuality, 1, 100), TRUE);
        cinfo_.dct_method = JDCT_ISLOW;
        jpeg_start_compress(&cinfo_, TRUE);
        // libjpeg takes the profile after jpeg_start_compress and before the first scanline. Grey
        // pictures get none, since the profiles here describe RGB.
        if (shape.channels == 3) {
            const std::string &icc = shape.icc.empty() ? srgbProfile() : shape.icc;
            jpeg_write_icc_profile(&cinfo_, reinterpret_cast<const JOCTET *>(icc.data()),
                                   unsigned(icc.size()));
        }
        ready_ = true;
    }
    ~JpegSink() override {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!ready_) return false;
        // The jump target is set anew in each method that calls libjpeg: the one from the
        // constructor belongs to a call that has returned, and jumping there would be undefined.
        if (setjmp(err_.jump)) return false;
        // encoderFailure reads errno to tell a system error from an encoder's, so a value left by
        // an earlier call must not remain.
        errno = 0;
        for (int r = 0; r < count; ++r) {
            JSAMPROW row = const_cast<JSAMPROW>(rows + r * rowBytes);
            jpeg_write_scanlines(&cinfo_, &row, 1);
        }
        return true;
    }

protected:
    bool complete() override {
        if (!ready_) return false;
        if (setjmp(err_.jump)) return false;
        // Finishing writes out what the encoder still holds, so it can fail like writeRows and
        // needs its own jump target and a cleared errno.
        errno = 0;
        jpeg_finish_compress(&cinfo_);
        return true;
    }

private:
    // pub has to stay the first member: libjpeg hands back a pointer to it, and onError casts that
    // to the whole ErrorManager.
    struct ErrorManager {
        jpeg_error_mgr pub;
        jmp_buf jump;
        JpegSink *owner;
    };
    // libjpeg expects error_exit not to return, hence the longjmp. The message is stored in the
    // sink first, because text is gone after the jump.
    static void onError(j_common_ptr cinfo) {
        auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
        char text[JMSG_LENGTH_MAX];
        cinfo->err->format_message(cinfo, text);
        err->owner->error_ = encoderFailure(text);
        longjmp(err->jump, 1);
    }
    jpeg_compress_struct cinfo_{};
    ErrorManager err_{};
    // created_ tells the destructor that there is a compressor to destroy; ready_ is set last and
    // lets rows in. An error between the two leaves the first true and the second false.
    bool created_ = false;
    bool ready_ = false;
};

}  // namespace

// Puts the system's reason first when errno is set, as in "No space left on device (words)", else
// gives the encoder's words alone. Callers clear errno before the work that may fail.
std::string encoderFailure(const std::string &words) {
    return errno != 0 ? std::string(std::strerror(errno)) + " (" + words + ")" : words;
}

PictureSink::PictureSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite)
    : file_(file), buffer_(new char[kWriteBuffer]), tempPath_(std::move(tempPath)),
      finalPath_(std::move(finalPath)), overwrite_(overwrite) {
    // Before any output: stdio ignores the size unless it is given a buffer.
    setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
}

// The base class answers for sinks without these abilities: no rows at fixed places, no band coder
// and no coded bytes accepted.
bool PictureSink::rowsInPlace(int &, long long &) { return false; }
const BandCoder *PictureSink::coder() const { return nullptr; }
bool PictureSink::writeCoded(const uint8_t *, size_t) { return false; }

BandCoder::~BandCoder() = default;

// Picks a band height that is a multiple of 16, near the byte budget, with bands of similar size.
// With 120 rows of 9216 bytes and 1 MiB, 113 rows fit, cut to 112; two pieces are needed, 60 rows
// each, rounded up to 64. The bands are then 64 and 56 rows instead of 112 and 8. At least 16 rows
// are given even when they exceed the budget; rows must be 1 or more, since pieces is a divisor.
int bandRowsFor(int rows, size_t rowBytes, size_t bytes) {
    const int maxRows = int(std::max<size_t>(16, bytes / std::max<size_t>(1, rowBytes)) & ~size_t(15));
    const int pieces = (rows + maxRows - 1) / maxRows;
    return std::min(maxRows, ((rows + pieces - 1) / pieces + 15) & ~15);
}

BandedSink::BandedSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite,
                       const PictureShape &shape, std::unique_ptr<BandCoder> coder)
    : PictureSink(file, std::move(tempPath), std::move(finalPath), overwrite), shape_(banded(shape)),
      coder_(std::move(coder)) {}

// A band height that the caller has set is kept; otherwise one for about 1 MiB of rows is filled
// in. BandedSink stores this result, so its bandRows is fixed for the whole picture.
PictureShape banded(PictureShape shape) {
    if (shape.bandRows <= 0) shape.bandRows = bandRowsFor(shape.height, shape.rowBytes(), size_t(1) << 20);
    return shape;
}

// Cuts calls of any size into bands of bandRows. With 112 rows to a band, a call with 250 rows
// codes two bands straight from the caller's memory and keeps 26 rows; a next call with 100 rows
// fills the band with 86, codes it and keeps 14.
bool BandedSink::writeRows(const uint8_t *rows, int count, size_t rowBytes) {
    const size_t packed = shape_.rowBytes();
    while (count > 0) {
        // The shortcut needs an empty band_: with rows still gathered, coding new ones first would
        // put them in the wrong order.
        if (gathered_ == 0 && count >= shape_.bandRows) {  // a whole band as it is
            coded_.clear();
            if (!coder_->code(rows, shape_.bandRows, rowBytes, coded_) || !writeCoded(reinterpret_cast<const uint8_t *>(coded_.data()), coded_.size())) return false;
            rows += size_t(shape_.bandRows) * rowBytes;
            count -= shape_.bandRows;
            continue;
        }
        band_.resize(packed * size_t(shape_.bandRows));
        const int take = std::min(count, shape_.bandRows - gathered_);
        for (int r = 0; r < take; ++r)
            std::memcpy(band_.data() + packed * size_t(gathered_ + r), rows + size_t(r) * rowBytes, packed);
        gathered_ += take;
        rows += size_t(take) * rowBytes;
        count -= take;
        if (gathered_ == shape_.bandRows && !flushRows()) return false;
    }
    return true;
}

// Codes what has been gathered, which may be fewer rows than a band at the picture's end. Nothing
// gathered counts as success, and the count goes back to 0 even when coding fails.
bool BandedSink::flushRows() {
    if (gathered_ == 0) return true;
    coded_.clear();
    const bool ok = coder_->code(band_.data(), gathered_, shape_.rowBytes(), coded_) && writeCoded(reinterpret_cast<const uint8_t *>(coded_.data()), coded_.size());
    gathered_ = 0;
    return ok;
}

// Closing here, in the destructor's body, comes before buffer_ is freed, which stdio uses until
// then. The temporary file is removed unless finish() has run; sinks made by encodePicture have no
// path and skip that.
PictureSink::~PictureSink() {
    if (file_ != nullptr) std::fclose(file_);
    if (!finished_ && !tempPath_.empty()) {
        unlink(tempPath_.c_str());
        gTempPath[0] = 0;
    }
}

// The order matters: the encoder ends its stream, the file is flushed and closed, annotate_ may
// change it by its path, and then it gets its final name. A failure at one step skips the later
// ones, and the temporary file is removed.
bool PictureSink::finish(std::string &error) {
    bool ok = error_.empty() && complete();
    if (!ok && !error_.empty()) error_ = finalPath_ + ": " + error_;
    if (ok && std::fflush(file_) != 0) {
        error_ = finalPath_ + ": " + std::strerror(errno);
        ok = false;
    }
    if (std::fclose(file_) != 0 && ok) {
        error_ = finalPath_ + ": " + std::strerror(errno);
        ok = false;
    }
    // fclose releases the file even when it reports an error, so the destructor must not close it
    // again.
    file_ = nullptr;
    if (ok && annotate_) ok = annotate_(tempPath_, error_);
    if (ok && !finalPath_.empty()) {
        if (overwrite_) {
            ok = rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
        } else {
            // link() refuses an existing target, so nothing is overwritten
            // even when another process made the file meanwhile.
            ok = link(tempPath_.c_str(), finalPath_.c_str()) == 0;
            if (ok) unlink(tempPath_.c_str());
        }
        if (!ok) error_ = errno == EEXIST ? finalPath_ + " exists (use --force to overwrite)"
                                          : systemError("cannot write", finalPath_);
    }
    if (!ok) {
        if (error_.empty()) error_ = "cannot write " + finalPath_;
        if (!tempPath_.empty()) unlink(tempPath_.c_str());
    }
    // Set after a failure too, since the temporary file has been dealt with by then and the
    // destructor has nothing left to remove.
    finished_ = true;
    if (!tempPath_.empty()) gTempPath[0] = 0;
    error = error_;
    return ok;
}

namespace {

// A sink of the kind on f (owned by it from here); null for an unknown kind.
PictureSink *newSink(FileKind kind, FILE *f, const std::string &temp, const std::string &path,
                     bool overwrite, const PictureShape &shape) {
    switch (kind) {
    case FileKind::Png: return newPngSink(f, temp, path, overwrite, shape).release();
    case FileKind::Tiff: return newTiffSink(f, temp, path, overwrite, shape).release();
    case FileKind::Jpeg: return new JpegSink(f, temp, path, overwrite, shape);
    case FileKind::Pnm: return new PnmSink(f, temp, path, overwrite, shape, false);
    case FileKind::Pam: return new PnmSink(f, temp, path, overwrite, shape, true);
    case FileKind::Exr: return newExrSink(f, temp, path, overwrite, shape);
    default: return nullptr;
    }
}

}  // namespace

std::unique_ptr<PictureSink> openPicture(const std::string &path, FileKind kind,
                                         const PictureShape &shape, bool overwrite,
                                         std::string &error) {
    struct stat st;
    // An early answer that spares the work of a whole conversion; the link() in finish() decides
    // again at the end.
    if (!overwrite && stat(path.c_str(), &st) == 0) {
        error = path + " exists (use --force to overwrite)";
        return nullptr;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file lies in the target's own folder because rename and link work within one
    // file system. "out/a.png" gives "out/.a.png.part" and six characters chosen by mkstemp; for
    // "/a.png" dir is empty and the name still starts at the root.
    std::string temp = dir + "/." + base + ".partXXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = systemError("cannot write in", dir);
        return nullptr;
    }
    // mkstemp makes the file readable by its owner alone; the finished picture should be readable
    // by others as well.
    fchmod(fd, 0644);
    rememberTemp(temp);
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(temp.c_str());
        error = systemError("cannot write", temp);
        return nullptr;
    }
    std::unique_ptr<PictureSink> sink(newSink(kind, f, temp, path, overwrite, shape));
    if (!sink) {
        std::fclose(f);
        unlink(temp.c_str());
        error = "unknown output type for " + path + " (use .png, .tif, .jpg, .ppm, .pgm or .exr)";
        return nullptr;
    }
    // From here the sink owns the file, so returning lets its destructor close and remove it.
    // Above, with no sink made, both had to be done by hand.
    if (!sink->error().empty()) {
        error = sink->error();
        return nullptr;
    }
    sink->annotate_ = shape.annotate;
    return sink;
}

bool encodePicture(FileKind kind, const PictureShape &shape, const uint8_t *rows, size_t rowBytes,
                   std::string &bytes, std::string &error) {
    // An anonymous in-memory file: the writers (TIFF among them) need a
    // descriptor they can seek, and nothing touches the file system.
    int fd = memfd_create("picture", MFD_CLOEXEC);
    // finish() closes the stream and fd with it. The second descriptor keeps the in-memory file
    // alive, so that its bytes can be read afterwards.
    int keep = fd >= 0 ? dup(fd) : -1;
    FILE *f = keep >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (f == nullptr) {
        error = std::string("cannot make an in-memory file: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        if (keep >= 0) close(keep);
        return false;
    }
    // Empty paths make finish() stop after closing: it moves nothing, and gTempPath is left as it
    // is.
    std::unique_ptr<PictureSink> sink(newSink(kind, f, "", "", false, shape));
    bool ok = sink != nullptr && sink->error().empty() &&
              sink->writeRows(rows, shape.height, rowBytes) && sink->finish(error);
    if (sink == nullptr) {
        std::fclose(f);
        error = "unknown output type";
    } else if (!ok && error.empty()) {
        error = sink->error();
    }
    struct stat st;
    if (ok && fstat(keep, &st) == 0) {
        bytes.resize(size_t(st.st_size));
        // The two descriptors share one file position, which stands where the writer left it;
        // pread reads from offset 0 regardless.
        ok = pread(keep, &bytes[0], bytes.size(), 0) == ssize_t(bytes.size());
        if (!ok) error = std::string("cannot read the in-memory file: ") + std::strerror(errno);
    }
    close(keep);
    return ok;
}

void removeUnfinishedPicture() {
    if (gTempPath[0] != 0) unlink(gTempPath);
}

void installInterruptCleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

const std::string &srgbProfile() { return iccProfile(ColorSpace::Srgb); }

}  // namespace pcdtool
