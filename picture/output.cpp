// Band-fed picture writers with all-or-nothing output files.
#include "output.h"

#include "exr.h"
#include "webp.h"
#include "outputtypes.h"
#include "profiles.h"

#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

// The temporary file being written and the empty placeholder a finish may
// hold for a moment, for the interrupt handler. Fixed buffers, since the
// handler may only use async-signal-safe calls.
char gTempPath[4096];
// An empty string in these buffers means there is nothing to remove; removeUnfinishedPicture tests
// the first byte.
char gPlaceholderPath[4096];
// What removeWhenInterrupted() named, and the process that named it.
char gAlso[4][4096];
// Zero means that no list is in force, since getpid() does not return 0 for a process running
// this.
volatile sig_atomic_t gAlsoOwner = 0;

// The last byte of the slot is reserved for the closing NUL, which unlink needs. An empty path
// clears the slot.
void remember(char (&slot)[4096], const std::string &path) {
    size_t n = std::min(path.size(), sizeof slot - 1);
    std::memcpy(slot, path.data(), n);
    slot[n] = 0;
}
void rememberTemp(const std::string &path) { remember(gTempPath, path); }

// After the cleanup the default action is restored and the signal raised again, so the process
// ends by that signal and its parent sees this instead of an ordinary exit.
void onInterrupt(int sig) {
    removeUnfinishedPicture();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Reads errno, so it belongs directly after the call that failed.
std::string systemError(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

constexpr size_t kWriteBuffer = size_t(256) << 10;

// ------------------------------------------------------------------ PNM
class PnmSink : public PictureSink {
public:
    // The header goes into the stream's buffer here, so the position after it is where the rows
    // start.
    PnmSink(std::unique_ptr<ByteSink> out, const PictureShape &shape, bool pam) : PictureSink(std::move(out)) {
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
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        // A large run of packed rows goes straight to the descriptor (stdio
        // would copy a run smaller than its buffer); the header and small
        // runs go through the buffer, flushed first so the bytes stay in order.
        if (rowBytes == rowBytes_ && rowBytes_ * size_t(count) >= kDirectRun) return writeDirect(rows, rowBytes_ * size_t(count));
        // Packed rows go out in one call; rows with padding go one by one, so that only the first
        // rowBytes_ of each are written. With 300-byte packed rows, 109 rows (32700 bytes) come
        // here and 110 (33000) go to writeDirect.
        const size_t run = rowBytes == rowBytes_ ? rowBytes_ * size_t(count) : rowBytes_;
        const int calls = rowBytes == rowBytes_ ? 1 : count;
        for (int r = 0; r < calls; ++r)
            if (std::fwrite(rows + r * rowBytes, 1, run, file_) != run) {
                error_ = std::strerror(errno);
                return false;
            }
        return true;
    }
    // Tells the caller where in the file the next row belongs, so that it can put rows there
    // through the descriptor itself. fd still belongs to the stream and must not be closed. On a
    // stream without a position, such as a pipe, ftell fails.
    bool rowsInPlace(int &fd, long long &firstRow) override {
        // ftell counts the bytes still in the buffer; the flush then brings the file itself up to
        // that offset, so the header is in place before any row.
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
    static constexpr size_t kDirectRun = size_t(32) << 10;
    bool writeDirect(const uint8_t *bytes, size_t size) {
        // The header or earlier small runs may still be in the buffer, and would land after these
        // rows if they were not flushed first.
        if (std::fflush(file_) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        const int fd = fileno(file_);
        while (size > 0) {
            // write may take only part of the bytes, so the loop goes on with the rest; an
            // interrupted call is simply repeated.
            const ssize_t n = ::write(fd, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so it is reported as a full disk.
                error_ = std::strerror(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += n;
            size -= size_t(n);
        }
        return true;
    }
    size_t rowBytes_;
};

// ----------------------------------------------------------------- JPEG
class JpegSink : public PictureSink {
public:
    // An error leaves ready_ false and the reason in error_; a constructor has no result, so
    // openPicture and encodePictureRows look at error() after making the sink.
    JpegSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) : PictureSink(std::move(out)) {
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = onError;
        err_.owner = this;
        // libjpeg reports a fatal error by calling onError, which jumps back here and makes setjmp
        // return non-zero.
        if (setjmp(err_.jump)) return;
        jpeg_create_compress(&cinfo_);
        // Tells the destructor that there is a compressor to destroy, even when a later step of
        // the constructor fails.
        created_ = true;
        jpeg_stdio_dest(&cinfo_, file_);
        cinfo_.image_width = JDIMENSION(shape.width);
        cinfo_.image_height = JDIMENSION(shape.height);
        cinfo_.input_components = shape.channels;
        cinfo_.in_color_space = shape.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, std::clamp(shape.jpegQuality, 1, 100), TRUE);
        cinfo_.density_unit = 1;  // JFIF says what EXIF says: 72 an inch
        cinfo_.X_density = cinfo_.Y_density = 72;
        cinfo_.dct_method = JDCT_ISLOW;
        jpeg_start_compress(&cinfo_, TRUE);
        // EXIF and XMP first, each in one APP1 marker (at most 65533 bytes;
        // ours are a few hundred).
        static const char exifName[] = "Exif\0", xmpName[] = "http://ns.adobe.com/xap/1.0/";
        // The markers must follow jpeg_start_compress and come before the first scanline. sizeof
        // counts the NUL that ends a literal, so the EXIF name is 6 bytes ("Exif" and two NULs)
        // and the XMP name ends in one NUL.
        if (!writeMarker(exifName, sizeof exifName, shape.metadata.exif) ||
            !writeMarker(xmpName, sizeof xmpName, shape.metadata.xmp))
            return;
        // Only colour pictures get a profile, sRGB when the shape brings none; a gray one would
        // not fit an RGB profile.
        if (shape.channels == 3) {
            const std::string &icc = shape.icc.empty() ? srgbProfile() : shape.icc;
            jpeg_write_icc_profile(&cinfo_, reinterpret_cast<const JOCTET *>(icc.data()),
                                   unsigned(icc.size()));
        }
        // Set only when every step above has succeeded; writeRows and complete refuse to use the
        // compressor otherwise.
        ready_ = true;
    }
    ~JpegSink() override {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!ready_) return false;
        // Set again in each method that calls libjpeg, because a jump buffer is valid only until
        // the function that called setjmp returns.
        if (setjmp(err_.jump)) return false;
        // encoderFailure adds the system's reason whenever errno is set, so an old value must not
        // be left to be blamed.
        errno = 0;
        for (int r = 0; r < count; ++r) {
            // libjpeg's row type is not const, but the compressor only reads the rows.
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
        // Writes what is left and the end marker. libjpeg raises an error when fewer rows came
        // than image_height, so an incomplete picture fails here.
        jpeg_finish_compress(&cinfo_);
        return true;
    }

private:
    struct ErrorManager {
        // Must stay the first member: onError casts the pointer to pub back to the whole
        // ErrorManager.
        jpeg_error_mgr pub;
        jmp_buf jump;
        JpegSink *owner;
    };
    // An APP1 marker: the name with its NUL, then the bytes; none when empty.
    bool writeMarker(const char *name, size_t nameBytes, const std::string &bytes) {
        if (bytes.empty()) return true;
        std::string data(name, nameBytes);
        data += bytes;
        // The marker's 16-bit length counts its own two bytes, hence 65535 - 2. After the 6-byte
        // EXIF name, 65527 bytes are left for the data.
        if (data.size() > 65533) {
            error_ = "metadata too large for a JPEG marker";
            return false;
        }
        jpeg_write_marker(&cinfo_, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(data.data()),
                          unsigned(data.size()));
        return true;
    }
    // libjpeg does not expect error_exit to return, so this ends in a jump to the setjmp of the
    // method now running, with the message already stored in the sink.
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

// 0666 less the umask, as other tools create files.
mode_t outputMode() {
    // umask can be read only by setting it, so it is changed for a moment and put back, once per
    // run. A mask of 022 gives 0644.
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
    // pathconf gives -1 when it fails or the folder has no limit.
    if (longest <= 0) longest = 255;
    // The leading dot and the 11 bytes of the suffix must fit too: a limit of 255 leaves 243 bytes
    // for the name.
    const size_t room = size_t(longest) - 1 - (sizeof kPartSuffix - 1);
    size_t keep = std::min(base.size(), room);
    // base[keep] is the first byte cut off. While it is a continuation byte (10xxxxxx), the cut is
    // inside a character and moves back: if byte 243 is the second of a two-byte character, keep
    // becomes 242 and the character is dropped whole.
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + base.substr(0, keep) + kPartSuffix;
}

// Whether name is one that temporaryName makes, its six characters filled in.
bool isTemporaryName(const char *name) {
    // The shortest match is 12 bytes, the dot and the tail. The ".part" is looked for at its fixed
    // place, 11 bytes from the end, and the six characters after it must be letters or digits, as
    // mkstemp makes them.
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
    // Noted before the folder is opened, so one that cannot be read is not tried again for each
    // picture.
    cleaned.push_back(dir);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent *e = readdir(d)) {
        if (!isTemporaryName(e->d_name)) continue;
        // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps the open from hanging on a FIFO
        // that has such a name.
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // All the tests are made on the opened file, not on its name. Getting the lock without
        // waiting shows that no writer has it; close drops it again. A file changed in the very
        // second the run started is kept.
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
    // Only errors that mean the operation is not supported lead on to the next way; others, EEXIST
    // among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
    // link fails when the name is taken and never replaces it. The picture has two names until the
    // temporary one is removed.
    if (link(temp.c_str(), final.c_str()) == 0) {
        unlink(temp.c_str());
        return true;
    }
    // These would stop the placeholder as well, or mean that the name is taken. Other errors are
    // read as a file system without hard links.
    if (errno == EEXIST || errno == ENOENT || errno == ENOSPC || errno == EROFS || errno == EACCES)
        return false;
    // O_EXCL makes creating and claiming the name one step, so the rename below replaces our own
    // empty file and not someone else's.
    int placeholder = open(final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, outputMode());
    if (placeholder < 0) return false;
    close(placeholder);
    // Noted only after the file was made: an interrupt before that would have removed a file that
    // is not ours.
    remember(gPlaceholderPath, final);
    bool moved = rename(temp.c_str(), final.c_str()) == 0;
    // The caller reads errno to choose its message, and unlink may change it.
    int saved = errno;
    if (!moved) unlink(final.c_str());
    gPlaceholderPath[0] = 0;
    errno = saved;
    return moved;
}

}  // namespace

// Relies on callers clearing errno before they start the encoder. The words then stand in brackets
// after the system's reason, or alone when there is none.
std::string encoderFailure(const std::string &words) {
    return errno != 0 ? std::string(std::strerror(errno)) + " (" + words + ")" : words;
}

// ------------------------------------------------------------ byte sinks

ByteSink::ByteSink(FILE *file, bool buffered) : file_(file), buffer_(buffered ? new char[kWriteBuffer] : nullptr) {
    // Before any output: stdio ignores the size unless it is given a buffer.
    if (buffered) setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
}

ByteSink::~ByteSink() {
    // Closing flushes through buffer_, which is a member and so still exists while this body runs.
    if (file_ != nullptr) std::fclose(file_);
}

// An empty name means the sink has no path; close and PictureSink::finish then leave it out of
// their messages.
const std::string &ByteSink::name() const {
    static const std::string none;
    return none;
}

// Call it once, since file_ is null afterwards. Errors count only when the output is to be kept;
// with keep false the stream is just closed and the result is true.
bool ByteSink::close(bool keep, std::string &error) {
    const std::string at = name().empty() ? "" : name() + ": ";
    bool ok = true;
    if (keep && std::fflush(file_) != 0) {
        error = at + std::strerror(errno);
        ok = false;
    }
    if (std::fclose(file_) != 0 && keep && ok) {
        error = at + std::strerror(errno);
        ok = false;
    }
    file_ = nullptr;
    return ok;
}

std::unique_ptr<MemorySink> MemorySink::open(std::string &error, bool sequential) {
    if (sequential) {
        // The stream's buffer and size live beside it until it is closed.
        std::unique_ptr<char *> buffer(new char *(nullptr));
        std::unique_ptr<size_t> size(new size_t(0));
        FILE *f = open_memstream(buffer.get(), size.get());
        if (f == nullptr) {
            error = std::string("cannot make an in-memory stream: ") + std::strerror(errno);
            return nullptr;
        }
        // The sink takes over both allocations and frees them in its destructor; until here the
        // unique_ptrs free them if the stream cannot be made.
        return std::unique_ptr<MemorySink>(new MemorySink(f, buffer.release(), size.release()));
    }
    // An anonymous in-memory file: the writers (TIFF among them) need a
    // descriptor they can seek, and nothing touches the file system.
    int fd = memfd_create("picture", MFD_CLOEXEC);
    // A second descriptor for the same memory: closing the stream closes fd, and the bytes are
    // read back through this one afterwards.
    int keep = fd >= 0 ? dup(fd) : -1;
    FILE *f = keep >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (f == nullptr) {
        error = std::string("cannot make an in-memory file: ") + std::strerror(errno);
        // A failed fdopen does not take over fd, so both descriptors are closed by hand.
        if (fd >= 0) ::close(fd);
        if (keep >= 0) ::close(keep);
        return nullptr;
    }
    return std::unique_ptr<MemorySink>(new MemorySink(f, keep));
}

MemorySink::~MemorySink() {
    if (readBack_ >= 0) ::close(readBack_);
    if (stream_ == nullptr) return;
    if (file_ != nullptr) std::fclose(file_);  // its buffer is final only once closed
    // The base destructor runs after this one and would close the stream a second time.
    file_ = nullptr;
    std::free(*stream_);
    delete stream_;
    delete streamSize_;
}

// Unlike ByteSink::close, this returns false when keep is false, as there are no bytes to hand
// out. bytes_ is filled only after the stream is closed, when everything has been flushed.
bool MemorySink::close(bool keep, std::string &error) {
    if (stream_ != nullptr) {
        if (!ByteSink::close(keep, error) || !keep) return false;
        bytes_.assign(*stream_, *streamSize_);
        return true;
    }
    if (!ByteSink::close(keep, error) || !keep) return false;
    struct stat st;
    bool ok = fstat(readBack_, &st) == 0;
    if (ok) {
        bytes_.resize(size_t(st.st_size));
        // The two descriptors share one file offset, which the writer has left elsewhere; pread
        // reads from 0 regardless of it.
        ok = pread(readBack_, &bytes_[0], bytes_.size(), 0) == ssize_t(bytes_.size());
    }
    if (!ok) error = std::string("cannot read the in-memory file: ") + std::strerror(errno);
    return ok;
}

std::unique_ptr<PlacedFile> PlacedFile::open(const std::string &path, bool overwrite, std::string &error) {
    struct stat st;
    // An early refusal, before any encoding is done. A file that appears later is caught by
    // moveIntoPlace when the output is closed.
    if (!overwrite && stat(path.c_str(), &st) == 0) {
        error = path + " exists (use --force to overwrite)";
        return nullptr;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    removeStaleTemporaries(dir);
    // In the same folder as the final name, because rename and link work only within one file
    // system.
    std::string temp = dir + "/" + temporaryName(dir, base);
    // Replaces the six X in temp with the characters chosen, so temp is the real name from here
    // on.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = systemError("cannot write in", dir);
        return nullptr;
    }
    // mkstemp makes files that only their owner can read and write.
    fchmod(fd, outputMode());
    // Held while the file is ours, so that a later run never takes it for
    // the leftover of a killed one.
    flock(fd, LOCK_EX | LOCK_NB);
    rememberTemp(temp);
    FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        unlink(temp.c_str());
        gTempPath[0] = 0;
        error = systemError("cannot write", temp);
        return nullptr;
    }
    return std::unique_ptr<PlacedFile>(new PlacedFile(f, temp, path, overwrite));
}

// A file dropped without close is an unfinished picture: the temporary file goes, and whatever has
// the final name is left as it was.
PlacedFile::~PlacedFile() {
    if (closed_) return;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    unlink(tempPath_.c_str());
    gTempPath[0] = 0;
}

bool PlacedFile::close(bool keep, std::string &error) {
    // The lock on the temporary file outlives its stream until it is in place.
    const int lock = dup(fileno(file_));
    // keep false makes ok false, so a picture given up takes the same way out as a failed one and
    // its temporary file is removed below.
    bool ok = ByteSink::close(keep, error) && keep;
    if (ok) {
        // rename replaces an existing file in one step, so readers see the old picture or the new
        // one whole; without overwrite an existing file makes this fail with EEXIST.
        ok = overwrite_ ? rename(tempPath_.c_str(), finalPath_.c_str()) == 0 : moveIntoPlace(tempPath_, finalPath_);
        if (!ok) error = errno == EEXIST ? finalPath_ + " exists (use --force to overwrite)"
                                         : systemError("cannot write", finalPath_);
    }
    if (lock >= 0) ::close(lock);
    if (!ok) {
        if (keep && error.empty()) error = "cannot write " + finalPath_;
        unlink(tempPath_.c_str());
    }
    // Stops the destructor from removing anything; the temporary name is either gone or has become
    // the picture.
    closed_ = true;
    gTempPath[0] = 0;
    return ok;
}

// ---------------------------------------------------------------- encoders

PictureSink::PictureSink(std::unique_ptr<ByteSink> out) : out_(std::move(out)), file_(out_->stream()) {}

// Defaults for sinks that take rows only through writeRows. They set no error_, which tells "not
// offered" from a failure such as the one PnmSink::rowsInPlace reports.
bool PictureSink::rowsInPlace(int &, long long &) { return false; }
const BandCoder *PictureSink::coder() const { return nullptr; }
bool PictureSink::writeCoded(const uint8_t *, size_t) { return false; }

BandCoder::~BandCoder() = default;

// Band heights are multiples of 16, and near-equal so that the last band is not a sliver. For 1024
// rows of 4608 bytes and 1 MiB: 227 rows fit, cut to 224; that takes 5 bands of about 205 rows,
// rounded up to 208, so four bands of 208 and one of 192. rows must be at least 1, since pieces is
// a divisor.
int bandRowsFor(int rows, size_t rowBytes, size_t bytes) {
    const int maxRows = int(std::max<size_t>(16, bytes / std::max<size_t>(1, rowBytes)) & ~size_t(15));
    const int pieces = (rows + maxRows - 1) / maxRows;
    return std::min(maxRows, ((rows + pieces - 1) / pieces + 15) & ~15);
}

BandedSink::BandedSink(std::unique_ptr<ByteSink> out, const PictureShape &shape, std::unique_ptr<BandCoder> coder)
    : PictureSink(std::move(out)), shape_(banded(shape)), coder_(std::move(coder)) {}

PictureShape banded(PictureShape shape) {
    // A height the caller has set is kept; otherwise bands of about 1 MiB are chosen.
    if (shape.bandRows <= 0) shape.bandRows = bandRowsFor(shape.height, shape.rowBytes(), size_t(1) << 20);
    return shape;
}

// Cuts runs of any length into bands. With bands of 16, a call with 40 rows codes two bands
// straight from the caller's memory and gathers 8; a next call with 10 completes that band with 8
// and keeps 2.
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
        // The size is the same each time, so the rows already gathered are not disturbed.
        band_.resize(packed * size_t(shape_.bandRows));
        const int take = std::min(count, shape_.bandRows - gathered_);
        for (int r = 0; r < take; ++r)
            std::memcpy(band_.data() + packed * size_t(gathered_ + r), rows + size_t(r) * rowBytes, packed);
        gathered_ += take;
        rows += size_t(take) * rowBytes;
        count -= take;
        // A band that is not full stays in band_ until more rows come or flushRows is called for
        // the last one.
        if (gathered_ == shape_.bandRows && !flushRows()) return false;
    }
    return true;
}

// Codes the gathered rows even when they are fewer than a band, and does nothing when there are
// none. The rows in band_ are packed, whatever spacing the caller's rows had.
bool BandedSink::flushRows() {
    if (gathered_ == 0) return true;
    coded_.clear();
    const bool ok = coder_->code(band_.data(), gathered_, shape_.rowBytes(), coded_) && writeCoded(reinterpret_cast<const uint8_t *>(coded_.data()), coded_.size());
    gathered_ = 0;
    return ok;
}

PictureSink::~PictureSink() = default;

// Ends the picture once. After an earlier error complete() is not called, and the output is closed
// without being kept. The first error is the one reported: a failing close counts only when all
// went well before it.
bool PictureSink::finish(std::string &error) {
    bool ok = error_.empty() && complete();
    if (!ok && !error_.empty() && !out_->name().empty()) error_ = out_->name() + ": " + error_;
    if (!ok && error_.empty())
        error_ = out_->name().empty() ? std::string("cannot encode the picture") : "cannot write " + out_->name();
    std::string closing;
    if (!out_->close(ok, closing) && ok) {
        error_ = closing;
        ok = false;
    }
    error = error_;
    return ok;
}

std::unique_ptr<PictureSink> newJpegSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new JpegSink(std::move(out), shape));
}

std::unique_ptr<PictureSink> newPnmSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new PnmSink(std::move(out), shape, false));
}

std::unique_ptr<PictureSink> newPamSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new PnmSink(std::move(out), shape, true));
}

// Null for a type without an encoder; out is then destroyed, and its output with it.
std::unique_ptr<PictureSink> newSink(FileKind kind, std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    const Encoder encoder = outputTypeOf(kind).encoder;
    return encoder != nullptr ? encoder(std::move(out), shape) : nullptr;
}

std::unique_ptr<PictureSink> openPicture(const std::string &path, FileKind kind,
                                         const PictureShape &shape, bool overwrite,
                                         std::string &error) {
    // Tested before the file is opened, so an unknown type leaves no temporary file.
    if (outputTypeOf(kind).encoder == nullptr) {
        error = "unknown output type for " + path + " (" + outputTypeNames() + ")";
        return nullptr;
    }
    std::unique_ptr<PlacedFile> file = PlacedFile::open(path, overwrite, error);
    if (!file) return nullptr;
    std::unique_ptr<PictureSink> sink = newSink(kind, std::move(file), shape);
    // The encoder may have failed in its constructor. Returning destroys the sink and the
    // PlacedFile it owns, which removes the temporary file.
    if (!sink->error().empty()) {
        error = sink->error();
        return nullptr;
    }
    return sink;
}

bool encodePicture(FileKind kind, const PictureShape &shape, const uint8_t *rows, size_t rowBytes,
                   std::string &bytes, std::string &error) {
    // The whole picture is given as a single run of shape.height rows.
    return encodePictureRows(
        kind, shape, [&](const RowWriter &write) { return write(rows, shape.height, rowBytes); }, bytes, error);
}

bool encodePictureRows(FileKind kind, const PictureShape &shape, const std::function<bool(const RowWriter &)> &give,
                       std::string &bytes, std::string &error) {
    if (outputTypeOf(kind).encoder == nullptr) {
        error = "unknown output type";
        return false;
    }
    // The writers that only write on go to a memory stream.
    const bool sequential = kind == FileKind::Jpeg || kind == FileKind::Png || kind == FileKind::Webp;
    std::unique_ptr<MemorySink> memory = MemorySink::open(error, sequential);
    if (!memory) return false;
    // The sink takes ownership next, but the object itself stays where it is, so this reference
    // can be used as long as sink lives.
    MemorySink &kept = *memory;
    std::unique_ptr<PictureSink> sink = newSink(kind, std::move(memory), shape);
    const RowWriter write = [&](const uint8_t *rows, int count, size_t rowBytes) {
        return sink->writeRows(rows, count, rowBytes);
    };
    // give is not called when the encoder could not start, and finish only when give succeeded. A
    // message that give has put into error is kept.
    const bool ok = sink->error().empty() && give(write) && sink->finish(error);
    if (!ok && error.empty()) error = sink->error();
    // Must come after finish, which closes the memory sink and so fills its bytes. On failure the
    // caller's bytes are left alone.
    if (ok) bytes = std::move(kept.bytes());
    return ok;
}

// Runs inside the signal handler too, so it must keep to calls allowed there, such as unlink,
// rmdir and getpid, and must not allocate.
void removeUnfinishedPicture() {
    if (gTempPath[0] != 0) unlink(gTempPath);
    if (gPlaceholderPath[0] != 0) unlink(gPlaceholderPath);
    // A forked child inherits the list; this keeps it from removing paths that its parent still
    // uses.
    if (gAlsoOwner != getpid()) return;
    // unlink fails on a folder and rmdir is tried then, which removes only an empty one, so files
    // have to be listed before the folder they are in.
    for (char(&p)[4096] : gAlso)
        if (p[0] != 0 && unlink(p) != 0) rmdir(p);
}

// Replaces the earlier list; there is room for four paths. An empty list clears the slots and
// leaves the owner at 0, which turns this part of the cleanup off.
void removeWhenInterrupted(const std::vector<std::string> &paths) {
    gAlsoOwner = 0;  // no handler reads the list while it changes
    for (size_t i = 0; i < 4; ++i) remember(gAlso[i], i < paths.size() ? paths[i] : "");
    if (!paths.empty()) gAlsoOwner = getpid();
}

void installInterruptCleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
}

const std::string &srgbProfile() { return iccProfile(ColorSpace::Srgb); }

}  // namespace picture
