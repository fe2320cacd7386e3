// Band-fed picture writers with all-or-nothing output files.
#include "output.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// The temporary file being written and the empty placeholder a finish may
// hold for a moment, for the interrupt handler. Fixed buffers, since the
// handler may only use async-signal-safe calls.
char gTempPath[4096];
char gPlaceholderPath[4096];

void remember(char (&slot)[4096], const std::string &path) {
    size_t n = std::min(path.size(), sizeof slot - 1);
    std::memcpy(slot, path.data(), n);
    slot[n] = 0;
}
void rememberTemp(const std::string &path) { remember(gTempPath, path); }

void onInterrupt(int sig) {
    removeUnfinishedPicture();
    signal(sig, SIG_DFL);
    raise(sig);
}

// An encoder's failure with the system's reason when it has one: a full
// disk says "No space left on device", not the library's "Write Error".
// Callers clear errno before they call the encoder.
std::string encoderFailure(const std::string &words) {
    return errno != 0 ? std::string(std::strerror(errno)) + " (" + words + ")" : words;
}

std::string systemError(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Measured on 16Base pictures over zlib levels 1-9 and the five filters
// (and adaptive filtering): no filter at level 3 is the fastest choice whose
// file stays within 10% of the smallest (no filter, level 6).
constexpr int kDefaultPngLevel = 3;
constexpr int kDefaultPngFilter = PNG_FILTER_NONE;
constexpr int kTiffRowsPerStrip = 32;
constexpr size_t kWriteBuffer = size_t(256) << 10;

// ------------------------------------------------------------------ PNM
class PnmSink : public PictureSink {
public:
    PnmSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape, bool pam)
        : PictureSink(f, std::move(t), std::move(p), o) {
        if (pam)  // the tuple type says what the samples are
            std::fprintf(file_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                         shape.width, shape.height, shape.channels,
                         shape.photoYcc ? "PHOTOYCC" : shape.channels == 1 ? "GRAYSCALE" : "RGB");
        else
            std::fprintf(file_, "P%c\n%d %d\n255\n", shape.channels == 1 ? '5' : '6', shape.width,
                         shape.height);
        rowBytes_ = size_t(shape.width) * shape.channels;
    }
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

// ------------------------------------------------------------------ PNG
class PngSink : public PictureSink {
public:
    PngSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape)
        : PictureSink(f, std::move(t), std::move(p), o) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            error_ = "out of memory";
            return;
        }
        if (setjmp(png_jmpbuf(png_))) return;
        errno = 0;
        png_init_io(png_, file_);
        png_set_IHDR(png_, info_, shape.width, shape.height, 8,
                     shape.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_sRGB_gAMA_and_cHRM(png_, info_, PNG_sRGB_INTENT_PERCEPTUAL);
        png_set_compression_level(png_, shape.pngLevel >= 0 ? shape.pngLevel : kDefaultPngLevel);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, kDefaultPngFilter);
        png_write_info(png_, info_);
        ready_ = true;
    }
    ~PngSink() override { png_destroy_write_struct(&png_, &info_); }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!ready_) return false;
        if (setjmp(png_jmpbuf(png_))) return false;
        errno = 0;
        for (int r = 0; r < count; ++r)
            png_write_row(png_, const_cast<png_bytep>(rows + r * rowBytes));
        return true;
    }

protected:
    bool complete() override {
        if (!ready_) return false;
        if (setjmp(png_jmpbuf(png_))) return false;
        errno = 0;
        png_write_end(png_, info_);
        return true;
    }

private:
    static void onError(png_structp png, png_const_charp msg) {
        static_cast<PngSink *>(png_get_error_ptr(png))->error_ = encoderFailure(msg);
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp) {}
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool ready_ = false;
};

// ----------------------------------------------------------------- TIFF
class TiffSink : public PictureSink {
public:
    TiffSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape)
        : PictureSink(f, std::move(t), std::move(p), o), shape_(shape) {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        int fd = dup(fileno(file_));  // TIFFClose closes its descriptor
        tif_ = fd >= 0 ? TIFFFdOpen(fd, "output", "w") : nullptr;
        if (tif_ == nullptr) {
            if (fd >= 0) close(fd);
            error_ = "cannot start the TIFF stream";
            return;
        }
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, uint32_t(shape.width));
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, uint32_t(shape.height));
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(shape.channels));
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        if (shape.photoYcc) {
            // TIFF has no PhotoYCC photometric: three named inks say what the
            // samples are, so no reader takes them for RGB or YCbCr.
            static const char inks[] = "PhotoYCC Y\0PhotoYCC C1\0PhotoYCC C2";
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_SEPARATED));
            TIFFSetField(tif_, TIFFTAG_INKSET, uint16_t(INKSET_MULTIINK));
            TIFFSetField(tif_, TIFFTAG_NUMBEROFINKS, uint16_t(3));
            TIFFSetField(tif_, TIFFTAG_INKNAMES, int(sizeof inks), inks);
            TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, "PhotoYCC: Y, C1, C2 as the image pack stores them");
        } else {
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                         uint16_t(shape.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
        }
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
        TIFFSetField(tif_, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
        TIFFSetField(tif_, TIFFTAG_ZIPQUALITY, 2);
        TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, uint32_t(kTiffRowsPerStrip));
        TIFFSetField(tif_, TIFFTAG_SOFTWARE, "pcdtool");
        if (shape.channels == 3 && !shape.photoYcc) {
            const std::string &icc = srgbProfile();
            TIFFSetField(tif_, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
        }
        row_.resize(size_t(shape.width) * shape.channels);
    }
    ~TiffSink() override {
        if (tif_ != nullptr) TIFFClose(tif_);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (tif_ == nullptr) return false;
        errno = 0;
        for (int r = 0; r < count; ++r) {
            // libtiff's predictor works in place: hand it a copy.
            std::memcpy(row_.data(), rows + r * rowBytes, row_.size());
            if (TIFFWriteScanline(tif_, row_.data(), uint32_t(row_done_++), 0) < 0) {
                error_ = encoderFailure("TIFF write failed");
                return false;
            }
        }
        return true;
    }

protected:
    bool complete() override {
        if (tif_ == nullptr) return false;
        errno = 0;
        bool ok = TIFFFlush(tif_) == 1;
        if (!ok) error_ = encoderFailure("TIFF write failed");
        TIFFClose(tif_);
        tif_ = nullptr;
        return ok;
    }

private:
    PictureShape shape_;
    TIFF *tif_ = nullptr;
    std::vector<uint8_t> row_;
    int row_done_ = 0;
};

// ----------------------------------------------------------------- JPEG
class JpegSink : public PictureSink {
public:
    JpegSink(FILE *f, std::string t, std::string p, bool o, const PictureShape &shape)
        : PictureSink(f, std::move(t), std::move(p), o) {
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = onError;
        err_.owner = this;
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
        if (shape.channels == 3) {
            const std::string &icc = srgbProfile();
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
        if (setjmp(err_.jump)) return false;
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
        errno = 0;
        jpeg_finish_compress(&cinfo_);
        return true;
    }

private:
    struct ErrorManager {
        jpeg_error_mgr pub;
        jmp_buf jump;
        JpegSink *owner;
    };
    static void onError(j_common_ptr cinfo) {
        auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
        char text[JMSG_LENGTH_MAX];
        cinfo->err->format_message(cinfo, text);
        err->owner->error_ = encoderFailure(text);
        longjmp(err->jump, 1);
    }
    jpeg_compress_struct cinfo_{};
    ErrorManager err_{};
    bool created_ = false;
    bool ready_ = false;
};

void putBE32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}
void appendBE32(std::string &s, uint32_t v) {
    s.append(4, '\0');
    putBE32(s, s.size() - 4, v);
}
void appendBE16(std::string &s, uint16_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}
uint32_t s15f16(double v) { return uint32_t(int32_t(std::lround(v * 65536.0))); }

std::string buildSrgbProfile() {
    struct Tag {
        const char *sig;
        std::string data;
    };
    auto xyz = [](double x, double y, double z) {
        std::string d = "XYZ ";
        d.append(4, '\0');
        appendBE32(d, s15f16(x));
        appendBE32(d, s15f16(y));
        appendBE32(d, s15f16(z));
        return d;
    };
    std::string curve = "curv";
    curve.append(4, '\0');
    appendBE32(curve, 1024);
    for (int i = 0; i < 1024; ++i) {
        double v = i / 1023.0;
        double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        appendBE16(curve, uint16_t(std::lround(lin * 65535.0)));
    }
    std::string desc = "desc";
    desc.append(4, '\0');
    const char *name = "sRGB";
    appendBE32(desc, uint32_t(std::strlen(name) + 1));
    desc.append(name, std::strlen(name) + 1);
    desc.append(4 + 4 + 2 + 1 + 67, '\0');  // no Unicode or script-code description
    std::string cprt = "text";
    cprt.append(4, '\0');
    cprt.append("No copyright, use freely");
    cprt.push_back('\0');
    std::vector<Tag> tags = {
        {"desc", desc},
        {"cprt", cprt},
        {"wtpt", xyz(0.9642, 1.0, 0.8249)},
        {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
        {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
        {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
        {"rTRC", curve},
        {"gTRC", curve},
        {"bTRC", curve},
    };
    std::string header(128, '\0');
    std::string table;
    appendBE32(table, uint32_t(tags.size()));
    std::string data;
    size_t dataStart = 128 + 4 + 12 * tags.size();
    for (const Tag &t : tags) {
        while (data.size() % 4) data.push_back('\0');
        table.append(t.sig, 4);
        appendBE32(table, uint32_t(dataStart + data.size()));
        appendBE32(table, uint32_t(t.data.size()));
        data += t.data;
    }
    while (data.size() % 4) data.push_back('\0');
    std::string p = header + table + data;
    putBE32(p, 0, uint32_t(p.size()));
    putBE32(p, 8, 0x02100000);  // version 2.1
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    putBE32(p, 68, s15f16(0.9642));  // D50 illuminant
    putBE32(p, 72, s15f16(1.0));
    putBE32(p, 76, s15f16(0.8249));
    return p;
}

// 0666 less the umask, as other tools create files.
mode_t outputMode() {
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

// ".NAME.partXXXXXX" for mkstemp, NAME cut (at a character boundary of
// UTF-8) where the whole would pass the folder's longest name: any name the
// folder takes as an output name gets a temporary name.
constexpr char kPartSuffix[] = ".partXXXXXX";
std::string temporaryName(const std::string &dir, const std::string &base) {
    long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
    if (longest <= 0) longest = 255;
    const size_t room = size_t(longest) - 1 - (sizeof kPartSuffix - 1);
    size_t keep = std::min(base.size(), room);
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + base.substr(0, keep) + kPartSuffix;
}

// Whether name is one that temporaryName makes, its six characters filled in.
bool isTemporaryName(const char *name) {
    const size_t n = std::strlen(name), tail = sizeof kPartSuffix - 1;
    if (n < 1 + tail || name[0] != '.' || std::memcmp(name + n - tail, ".part", 5) != 0) return false;
    for (size_t i = n - 6; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// The run's start: temporary files older than it may be leftovers.
const time_t gRunStart = time(nullptr);

// Removes, once per folder and run, temporary files of our naming left by a
// run that was killed: only those older than this run that no process holds
// (a writer keeps its file locked).
void removeStaleTemporaries(const std::string &dir) {
    static std::vector<std::string> cleaned;
    if (std::find(cleaned.begin(), cleaned.end(), dir) != cleaned.end()) return;
    cleaned.push_back(dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        if (!isTemporaryName(e->d_name)) continue;
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < gRunStart &&
            flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
        close(fd);
    }
    closedir(d);
}

// Moves temp to the name final unless final exists: renameat2's no-replace
// where the kernel and file system have it, else a hard link, else (FAT,
// exFAT, many FUSE and network mounts) an empty placeholder made with O_EXCL
// and renamed over. False with errno set; EEXIST when final exists.
bool moveIntoPlace(const std::string &temp, const std::string &final) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
    if (link(temp.c_str(), final.c_str()) == 0) {
        unlink(temp.c_str());
        return true;
    }
    if (errno == EEXIST || errno == ENOENT || errno == ENOSPC || errno == EROFS || errno == EACCES)
        return false;
    int placeholder = open(final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, outputMode());
    if (placeholder < 0) return false;
    close(placeholder);
    remember(gPlaceholderPath, final);
    bool moved = rename(temp.c_str(), final.c_str()) == 0;
    int saved = errno;
    if (!moved) unlink(final.c_str());
    gPlaceholderPath[0] = 0;
    errno = saved;
    return moved;
}

}  // namespace

PictureSink::PictureSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite)
    : file_(file), buffer_(new char[kWriteBuffer]), tempPath_(std::move(tempPath)),
      finalPath_(std::move(finalPath)), overwrite_(overwrite) {
    // Before any output: stdio ignores the size unless it is given a buffer.
    setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
}

bool PictureSink::rowsInPlace(int &, long long &) { return false; }

PictureSink::~PictureSink() {
    if (file_ != nullptr) std::fclose(file_);
    if (lock_ >= 0) close(lock_);
    if (!finished_) {
        unlink(tempPath_.c_str());
        gTempPath[0] = 0;
    }
}

bool PictureSink::finish(std::string &error) {
    // The lock on the temporary file outlives its stream until it is in place.
    lock_ = dup(fileno(file_));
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
    file_ = nullptr;
    if (ok) {
        ok = overwrite_ ? rename(tempPath_.c_str(), finalPath_.c_str()) == 0
                        : moveIntoPlace(tempPath_, finalPath_);
        if (!ok) error_ = errno == EEXIST ? finalPath_ + " exists (use --force to overwrite)"
                                          : systemError("cannot write", finalPath_);
    }
    if (lock_ >= 0) close(lock_);
    lock_ = -1;
    if (!ok) {
        if (error_.empty()) error_ = "cannot write " + finalPath_;
        unlink(tempPath_.c_str());
    }
    finished_ = true;
    gTempPath[0] = 0;
    error = error_;
    return ok;
}

std::unique_ptr<PictureSink> openPicture(const std::string &path, FileKind kind,
                                         const PictureShape &shape, bool overwrite,
                                         std::string &error) {
    struct stat st;
    if (!overwrite && stat(path.c_str(), &st) == 0) {
        error = path + " exists (use --force to overwrite)";
        return nullptr;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    removeStaleTemporaries(dir);
    std::string temp = dir + "/" + temporaryName(dir, base);
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = systemError("cannot write in", dir);
        return nullptr;
    }
    fchmod(fd, outputMode());
    // Held while the file is ours, so that a later run never takes it for
    // the leftover of a killed one.
    flock(fd, LOCK_EX | LOCK_NB);
    rememberTemp(temp);
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        unlink(temp.c_str());
        error = systemError("cannot write", temp);
        return nullptr;
    }
    std::unique_ptr<PictureSink> sink;
    switch (kind) {
    case FileKind::Png: sink.reset(new PngSink(f, temp, path, overwrite, shape)); break;
    case FileKind::Tiff: sink.reset(new TiffSink(f, temp, path, overwrite, shape)); break;
    case FileKind::Jpeg: sink.reset(new JpegSink(f, temp, path, overwrite, shape)); break;
    case FileKind::Pnm: sink.reset(new PnmSink(f, temp, path, overwrite, shape, false)); break;
    case FileKind::Pam: sink.reset(new PnmSink(f, temp, path, overwrite, shape, true)); break;
    default:
        std::fclose(f);
        unlink(temp.c_str());
        error = "unknown output type for " + path + " (use .png, .tif, .jpg, .ppm or .pgm)";
        return nullptr;
    }
    if (!sink->error().empty()) {
        error = sink->error();
        return nullptr;
    }
    return sink;
}

void removeUnfinishedPicture() {
    if (gTempPath[0] != 0) unlink(gTempPath);
    if (gPlaceholderPath[0] != 0) unlink(gPlaceholderPath);
}

void installInterruptCleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

const std::string &srgbProfile() {
    static const std::string profile = buildSrgbProfile();
    return profile;
}

}  // namespace pcdtool
