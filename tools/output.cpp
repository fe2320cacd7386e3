// Band-fed picture writers with all-or-nothing output files.
#include "output.h"

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// The temporary file being written, for the interrupt handler. A fixed
// buffer, since the handler may only use async-signal-safe calls.
char gTempPath[4096];

void rememberTemp(const std::string &path) {
    size_t n = std::min(path.size(), sizeof gTempPath - 1);
    std::memcpy(gTempPath, path.data(), n);
    gTempPath[n] = 0;
}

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

}  // namespace

std::string encoderFailure(const std::string &words) {
    return errno != 0 ? std::string(std::strerror(errno)) + " (" + words + ")" : words;
}

PictureSink::PictureSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite)
    : file_(file), buffer_(new char[kWriteBuffer]), tempPath_(std::move(tempPath)),
      finalPath_(std::move(finalPath)), overwrite_(overwrite) {
    // Before any output: stdio ignores the size unless it is given a buffer.
    setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
}

bool PictureSink::rowsInPlace(int &, long long &) { return false; }
const BandCoder *PictureSink::coder() const { return nullptr; }
bool PictureSink::writeCoded(const uint8_t *, size_t) { return false; }

BandCoder::~BandCoder() = default;

int bandRowsFor(int rows, size_t rowBytes, size_t bytes) {
    const int maxRows = int(std::max<size_t>(16, bytes / std::max<size_t>(1, rowBytes)) & ~size_t(15));
    const int pieces = (rows + maxRows - 1) / maxRows;
    return std::min(maxRows, ((rows + pieces - 1) / pieces + 15) & ~15);
}

BandedSink::BandedSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite,
                       const PictureShape &shape, std::unique_ptr<BandCoder> coder)
    : PictureSink(file, std::move(tempPath), std::move(finalPath), overwrite), shape_(banded(shape)),
      coder_(std::move(coder)) {}

PictureShape banded(PictureShape shape) {
    if (shape.bandRows <= 0) shape.bandRows = bandRowsFor(shape.height, shape.rowBytes(), size_t(1) << 20);
    return shape;
}

bool BandedSink::writeRows(const uint8_t *rows, int count, size_t rowBytes) {
    const size_t packed = shape_.rowBytes();
    while (count > 0) {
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

bool BandedSink::flushRows() {
    if (gathered_ == 0) return true;
    coded_.clear();
    const bool ok = coder_->code(band_.data(), gathered_, shape_.rowBytes(), coded_) && writeCoded(reinterpret_cast<const uint8_t *>(coded_.data()), coded_.size());
    gathered_ = 0;
    return ok;
}

PictureSink::~PictureSink() {
    if (file_ != nullptr) std::fclose(file_);
    if (!finished_) {
        unlink(tempPath_.c_str());
        gTempPath[0] = 0;
    }
}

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
    file_ = nullptr;
    if (ok) {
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
    std::string temp = dir + "/." + base + ".partXXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = systemError("cannot write in", dir);
        return nullptr;
    }
    fchmod(fd, 0644);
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
    case FileKind::Png: sink = newPngSink(f, temp, path, overwrite, shape); break;
    case FileKind::Tiff: sink = newTiffSink(f, temp, path, overwrite, shape); break;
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
}

void installInterruptCleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

const std::string &srgbProfile() {
    static const std::string profile = buildSrgbProfile();
    return profile;
}

}  // namespace pcdtool
