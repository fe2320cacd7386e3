// Image pack extension: finding an image's extension files, reading a
// resolution's index and adding its residuals to a caller's plane.
#include "pcdipe.h"

#include "pcdcodes.h"
#include "pcdfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <utility>

// Carries an image pack's extension from its folder on disk to corrected pixels. pcdIPEinitFolder
// records the folder, PCDIPEopen picks a resolution inside it and has ReadICRDs load the index,
// and PCDReadIPE then walks the records of one component, decoding residual segments through
// SegmentReader and adding them to the caller's plane. The steps share one PCDipeRec, held in the
// image's ipeState handle, with its descriptors, records and decode tables. They have to run in
// that order: a plane read before the index is open finds no records and adds nothing. PCDIPEFree
// releases what the record holds.
char S_ipe_path[kIpePathBytes] = "";

namespace {

constexpr int32_t kMakeDirBytes = 1024;  // caller's buffer of PCDmakeIpeFileDir
constexpr int kKeptNameChars = 7;        // img0001 of img0001.pcd
// One read of this size covers the signature, the version at byte 40 and the two table offsets at
// bytes 44 and 48.
constexpr int kHeaderBytes = 60;
constexpr int kNameEntryBytes = 16;
constexpr int kNameChars = 12;
// A 2-byte file index followed by a 4-byte offset of the segment in that file, both big-endian.
constexpr int kPointerBytes = 6;
// A record's decode table is indexed by 16 bits. A position that no code
// covers decodes as value 0 of no bits, so that the rest of its segment
// reads as zeros; a code's stored bits past its length start its block.
constexpr PCDcodeRules kIpeCodeRules{kLongestCode, 0, true};
// Two bytes for each possible index. The front table is placed right after this many bytes in the
// same allocation, so decode() finds it by adding kDecodeBytes.
constexpr size_t kDecodeBytes = size_t(2) << kLongestCode;
// Behind it: a 12-bit front for the short codes, small enough to stay in
// the first-level cache.
constexpr int kFrontBits = 12;
constexpr size_t kFrontBytes = size_t(2) << kFrontBits;
constexpr uint16_t kRefusedVersion = 785;  // indexes of kRefusedSignature below this are refused
// Eleven characters with the two trailing spaces, which is the length ReadICRDs compares; the
// terminator takes no part.
constexpr char kRefusedSignature[] = "QUELM_DWS  ";

const char *const kResolutionDirs[] = {"4base", "16base", "64base", "256base", "1024base"};

// Copies a + b into out (bytes); false when it does not fit.
bool joinPath(char *out, size_t bytes, const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + lb + 1 > bytes) return false;
    std::memmove(out, a, la);  // out may be a
    std::memmove(out + la, b, lb + 1);
    return true;
}

// Reads exactly length bytes at offset; 0, a system error number, or 3000
// when the file ends first.
PCDstatus readAt(int fd, int64_t offset, void *dest, size_t length) {
    // Offsets come from 32-bit file fields widened to 64 bits, so adding to them does not wrap.
    if (offset < 0) return pcdStatusBadFormat;
    size_t done = 0;
    while (done < length) {
        // pread may deliver less than asked, hence the loop, and it leaves the descriptor's file
        // position alone, so reads at unrelated offsets do not disturb each other.
        ssize_t n = pread(fd, static_cast<uint8_t *>(dest) + done, length - done,
                          off_t(offset + int64_t(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return pcdSystemStatus();
        }
        if (n == 0) return pcdStatusBadFormat;
        done += size_t(n);
    }
    return pcdStatusOk;
}

// Descriptors are kept in 16 bits and 0 means none: move the descriptor
// into 1..32767 or refuse it.
int keepableDescriptor(int fd) {
    if (fd > 0 && fd <= INT16_MAX) return fd;
    // Descriptor 0 is valid to the system but would read as "none" in the record, so it is
    // duplicated to the lowest free number from 1 up. The argument is closed in either case and
    // must not be used again by the caller.
    int moved = fd == 0 ? fcntl(fd, F_DUPFD, 1) : -1;
    // close() below may overwrite errno, and callers turn errno into their status through
    // pcdSystemStatus().
    int saved = errno;
    close(fd);
    if (moved > INT16_MAX) {
        close(moved);
        moved = -1;
        saved = EMFILE;
    }
    errno = saved;
    return moved;
}

// Gives null for an invalid image as well as for an image without extension state; callers that
// want to tell the two apart check the image first.
PCDipeRec *extensionOf(PCDimage image) {
    if (!validHandle(image)) return nullptr;
    Handle state = imageRec(image)->ipeState;
    return validHandle(state) ? ipeRec(state) : nullptr;
}

// One axis of a record's work: the component samples that the caller's
// rectangle [start, end) (luminance units) needs, and where each lands.
// Chroma samples sit on the even luminance positions; an odd first position
// takes the sample before it, an odd last position the sample after it.
struct Span {
    int32_t start = 0, length = 0;
    bool chroma = false;
    int32_t first = 0, last = -1;  // component samples, inclusive

    Span(int32_t s, int32_t e, bool c) : start(s), length(e - s), chroma(c) {
        // An empty axis keeps first 0 and last -1, so a loop over its samples does nothing.
        if (length <= 0) return;
        first = chroma ? s >> 1 : s;
        last = chroma ? e >> 1 : e - 1;
    }
    // Offset from start of the position that sample k lands on; -1: none.
    int32_t target(int32_t k) const {
        if (!chroma) return k - start;
        int32_t t = 2 * k - start;
        if (t == -1) return 0;
        // A one-sample rectangle on an odd position, such as [3, 4), is reached by sample 1 from
        // before and by sample 2 from after. The earlier one has already taken offset 0, so the
        // later one is dropped; otherwise two residuals would be added to the same pixel.
        if (t == length) return (length == 1 && (start & 1)) ? -1 : length - 1;
        return t;
    }
};

// Segments of one residual file read through a window of kIpeReadBytes;
// bytes past the file's end read as zero and are counted as overrun.
class SegmentReader {
  public:
    explicit SegmentReader(uint8_t *buffer) : buf_(buffer) {}
    ~SegmentReader() { closeFile(); }

    // Wider than the 16-bit file indexes, so that the -1 of a closed reader cannot equal any of
    // them.
    int32_t openIndex() const { return index_; }
    void closeFile() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        index_ = -1;
        winLen_ = 0;
    }
    PCDstatus openFile(int folder, const char *name, int32_t index) {
        closeFile();
        PCDstatus opened = pcdOpenEntry(folder, name, false, &fd_, nullptr, 0);
        if (opened != pcdStatusOk) return opened;
        struct stat st;
        if (fstat(fd_, &st) != 0) return pcdSystemStatus();
        fileLen_ = int64_t(st.st_size);
        // Set last: after a failed open the index still reads -1, so the file is not mistaken for
        // an open one, and the next closeFile() closes a descriptor left by a failed fstat.
        index_ = index;
        return pcdStatusOk;
    }
    // Positions at a segment and checks its FF FF FE start.
    PCDstatus seek(int64_t offset) {
        if (offset < 0 || offset + 6 > fileLen_) return pcdStatusBadFormat;
        // Keeps the window when the segment's first five bytes are in it, which saves a read for
        // neighbouring segments. The sixth byte may come through nextByte(), which loads the
        // following window itself.
        if (winLen_ == 0 || offset < winStart_ || offset + 4 >= winStart_ + winLen_) {
            // Rounds down to a sector start; the mask needs kSectorBytes to be a power of two.
            PCDstatus st = fill(offset & ~int64_t(kSectorBytes - 1));
            if (st != pcdStatusOk) return st;
        }
        pos_ = int32_t(offset - winStart_);
        // Bits left over from the previous segment must go, and the count of past-the-end bytes
        // restarts with them, because overran() weighs one against the other.
        bits_ = PCDbitBuffer{};
        pastEnd_ = 0;
        uint8_t head[6];
        // Six bytes are consumed though three are checked, so the codes start at offset + 6.
        for (uint8_t &b : head) b = nextByte();
        if (head[0] != 0xFF || head[1] != 0xFF || head[2] != 0xFE) return pcdStatusBadFormat;
        return status_;
    }
    // Whether the codes decoded so far took bits from past the file's end.
    bool overran() const { return int64_t(pastEnd_) * 8 > bits_.nbits; }
    PCDstatus status() const { return status_; }

    // Decodes n codes; add(value) receives each one. The bit buffer is held
    // in locals while the loop runs.
    template <typename Add>
    void decode(const uint8_t *table, int32_t n, Add &&add) {
        const uint8_t *front = table + kDecodeBytes;
        PCDbitBuffer b = bits_;
        for (int32_t i = 0; i < n; ++i) {
            // The longest code has 16 bits, so one check before each code is enough to keep a
            // whole code in the buffer.
            if (b.nbits < 16) {
                // fillBytes is used only with 8 bytes left in the window. Nearer to the window's
                // end the bytes are taken one at a time, which can load the next window or feed
                // zeros; that path works on bits_, so the local copy is stored before it and
                // fetched again after it.
                if (pos_ + 8 <= winLen_) {
                    pos_ += b.fillBytes(buf_ + pos_);
                } else {
                    bits_ = b;
                    refill();
                    b = bits_;
                }
            }
            // The table's value byte is read as signed: 0xFF is a residual of -1.
            add(int8_t(b.code(front, kFrontBits, table, kLongestCode)[0]));
        }
        bits_ = b;
    }

  private:
    PCDstatus fill(int64_t from) {
        winStart_ = from;
        winLen_ = 0;
        pos_ = 0;
        // Reads on until the window is full or the file ends, so a window shorter than
        // kIpeReadBytes means the end of the file or an error.
        while (winLen_ < kIpeReadBytes) {
            ssize_t n =
                pread(fd_, buf_ + winLen_, size_t(kIpeReadBytes - winLen_), off_t(from + winLen_));
            if (n < 0) {
                if (errno == EINTR) continue;
                // The error is also kept in status_, as nextByte() can only hand back a byte. It
                // is not reset by later segments.
                return status_ = pcdSystemStatus();
            }
            if (n == 0) break;
            winLen_ += int32_t(n);
        }
        return pcdStatusOk;
    }
    // Past the file's end (or after a failed read) the bytes are zero.
    uint8_t nextByte() {
        if (pos_ >= winLen_) {
            // The next window begins where this one ended, and fill() sets pos_ back to 0. An
            // empty window after a good read means the file is now shorter than fileLen_, measured
            // when it was opened; that counts as past the end too.
            if (winStart_ + winLen_ >= fileLen_ || fill(winStart_ + winLen_) != pcdStatusOk ||
                winLen_ == 0) {
                ++pastEnd_;
                return 0;
            }
        }
        return buf_[pos_++];
    }
    void refill() {
        // Valid bits are kept at the top of acc. With 10 bits held, the new byte is shifted by 46
        // and lands directly below them. The loop ends with 57 to 64 bits, and a 57th bit is what
        // stops a shift from going negative.
        while (bits_.nbits <= 56) {
            bits_.acc |= uint64_t(nextByte()) << (56 - bits_.nbits);
            bits_.nbits += 8;
        }
    }

    uint8_t *buf_;
    int fd_ = -1;
    int32_t index_ = -1;
    int64_t fileLen_ = 0;
    int64_t winStart_ = 0;
    int32_t winLen_ = 0;
    int32_t pos_ = 0;
    PCDbitBuffer bits_;
    int32_t pastEnd_ = 0;  // zero bytes fed since the segment's start
    PCDstatus status_ = pcdStatusOk;
};

// The sum is made in int so that it cannot wrap: 250 + 10 gives 255 and 3 - 5 gives 0.
inline uint8_t addClamped(uint8_t pixel, int8_t value) {
    int v = int(pixel) + int(value);
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Reports rows of progress in pieces that fit the poller's increment.
PCDstatus reportRows(PCDimage image, int32_t rows) {
    while (rows > 0) {
        int16_t step = int16_t(std::min<int32_t>(rows, INT16_MAX));
        PCDstatus st = PCDdoCallbacks(image, step);
        if (st != pcdStatusOk) return st;
        rows -= step;
    }
    return pcdStatusOk;
}

}  // namespace

// The path is used by both folder lookups in place of the "ipe" folder beside the pack's own
// folder; an empty path selects that folder again. A path that is too long is refused whole and
// the previous one stays.
PCDstatus PCDsetIPEpath(const char *path) {
    if (path == nullptr) return pcdStatusBadArgument;
    size_t n = std::strlen(path);
    if (n >= sizeof S_ipe_path) return pcdStatusBadArgument;
    std::memcpy(S_ipe_path, path, n + 1);
    return pcdStatusOk;
}

// Builds the path by text alone and does not look whether the folder exists. For
// /disc/images/img0001.pcd with no path set it gives /disc/ipe/img0001. out must have
// kMakeDirBytes bytes and is left empty on failure, when null is returned.
char *PCDmakeIpeFileDir(char *out, const char *packPath) {
    if (out == nullptr) return nullptr;
    out[0] = '\0';
    if (packPath == nullptr) return nullptr;
    char *resolved = realpath(packPath, nullptr);
    if (resolved == nullptr) return nullptr;
    // Taken before the loop below cuts the name off resolved. A name shorter than seven characters
    // is kept whole, with its extension if that falls within the seven.
    char kept[kKeptNameChars + 1] = "";
    const char *slash = std::strrchr(resolved, '/');
    std::strncat(kept, slash != nullptr ? slash + 1 : resolved, kKeptNameChars);

    char base[kMakeDirBytes];
    bool fits = true;
    if (S_ipe_path[0] != '\0') {
        fits = joinPath(base, sizeof base, S_ipe_path, "");
    } else {
        // Drops the file name, then the folder it lies in. For a pack directly under the root the
        // first cut leaves an empty string, the second finds no slash, and the base becomes /ipe.
        for (int cut = 0; cut < 2; ++cut) {
            char *last = std::strrchr(resolved, '/');
            if (last != nullptr) *last = '\0';
        }
        fits = joinPath(base, sizeof base, resolved, "/ipe");
    }
    std::free(resolved);
    // A base that is just the root already ends in a slash and gets no second one.
    if (fits && std::strcmp(base, "/") != 0) fits = joinPath(base, sizeof base, base, "/");
    if (!fits || !joinPath(out, kMakeDirBytes, base, kept)) {
        out[0] = '\0';
        return nullptr;
    }
    return out;
}

namespace {

// Closes a kept descriptor (0: none) and marks it none.
template <typename Fd>
void closeKept(Fd &fd) {
    if (fd > 0) close(fd);
    fd = 0;
}

// Opens an entry whose name is known only up to case; the descriptor made
// keepable.
PCDstatus openKeptEntry(int folder, const char *name, bool wantFolder, int *fd, char *found) {
    PCDstatus st = pcdOpenEntry(folder, name, wantFolder, fd, found, found ? kIpePathBytes : 0);
    if (st == pcdStatusOk && (*fd = keepableDescriptor(*fd)) < 0) st = pcdSystemStatus();
    return st;
}

}  // namespace

// Finds the same folder as PCDmakeIpeFileDir but opens it, so each entry below the base may differ
// in case from the name asked for. The caller owns the descriptor returned, or gets -1. name needs
// kIpePathBytes bytes and receives the path with the spelling found on disk.
int pcdOpenIpeFolder(const char *packPath, char *name) {
    name[0] = '\0';
    char *resolved = realpath(packPath, nullptr);
    if (resolved == nullptr) return -1;
    char kept[kKeptNameChars + 1] = "";
    const char *slash = std::strrchr(resolved, '/');
    std::strncat(kept, slash != nullptr ? slash + 1 : resolved, kKeptNameChars);
    int base = -1;
    char ipe[kIpePathBytes] = "";
    if (S_ipe_path[0] != '\0') {
        base = open(S_ipe_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::strcpy(name, S_ipe_path);
    } else {
        for (int cut = 0; cut < 2; ++cut) {
            char *last = std::strrchr(resolved, '/');
            if (last != nullptr) *last = '\0';
        }
        // An empty string here stands for the root, which open() would not accept as "".
        int up = open(resolved[0] != '\0' ? resolved : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (up >= 0 && pcdOpenEntry(up, "ipe", true, &base, ipe, sizeof ipe) != pcdStatusOk)
            base = -1;
        if (up >= 0) close(up);
        if (!joinPath(name, kIpePathBytes, resolved, "/") ||
            !joinPath(name, kIpePathBytes, name, ipe))
            name[0] = '\0';
    }
    std::free(resolved);
    int folder = -1;
    char own[kIpePathBytes] = "";
    if (base >= 0) {
        if (pcdOpenEntry(base, kept, true, &folder, own, sizeof own) != pcdStatusOk) folder = -1;
        close(base);
    }
    const bool root = std::strcmp(name, "/") == 0;
    // A path that does not fit empties name but does not fail the call: the open descriptor is
    // still returned and is enough for reading.
    if (folder < 0 || name[0] == '\0' || own[0] == '\0' ||
        (!root && !joinPath(name, kIpePathBytes, name, "/")) ||
        !joinPath(name, kIpePathBytes, name, own))
        name[0] = '\0';
    return folder;
}

// Takes over folder: it is closed on every failure and kept in the record on success, so the
// caller must not close it in either case.
PCDstatus pcdIPEinitFolder(PCDimage image, int folder, const char *name) {
    if (!validHandle(image) || !validHandle(imageRec(image)->ipeState)) {
        close(folder);
        return validHandle(image) ? pcdStatusBadFormat : pcdStatusBadArgument;
    }
    PCDipeRec *rec = ipeRec(imageRec(image)->ipeState);
    closeKept(rec->ipeFolder);
    closeKept(rec->resFolder);
    std::memset(rec, 0, sizeof *rec);
    folder = keepableDescriptor(folder);
    if (folder < 0) return pcdSystemStatus();
    int fd = -1;
    PCDstatus st = pcdOpenEntry(folder, "info.ipe", false, &fd, nullptr, 0);
    // The resolution mask is byte 20, so 21 bytes are the least the file must have; a shorter one
    // fails in readAt.
    uint8_t info[21];
    if (st == pcdStatusOk) {
        st = readAt(fd, 0, info, sizeof info);
        close(fd);
    }
    if (st != pcdStatusOk) {
        close(folder);
        return st;
    }
    rec->ipeFolder = folder;
    // A name too long for the record is left out. The descriptor in ipeFolder does the work, and
    // the name is needed again just for the resolution's path.
    if (std::strlen(name) < sizeof rec->ipeDir) std::strcpy(rec->ipeDir, name);
    rec->resolutionMask = info[20];
    return pcdStatusOk;
}

PCDstatus PCDIPEinit(PCDimage image, const char *directory) {
    if (!validHandle(image) || directory == nullptr) return pcdStatusBadArgument;
    // A pack opened on a descriptor has no extension state yet: it gets one
    // here, and loses it again when the folder cannot be used.
    PCDimageRec &img = *imageRec(image);
    // Only a state made by this call is removed on failure; one that was there before stays
    // attached to the image.
    const bool fresh = img.ipeState == nullptr;
    if (fresh) {
        Handle state = NewHandle(int32_t(sizeof(PCDipeRec)));
        if (state == nullptr || *state == nullptr) {
            if (state != nullptr) DisposHandle(state);
            return pcdStatusNoMemory;
        }
        std::memset(*state, 0, sizeof(PCDipeRec));
        img.ipeState = state;
    }
    if (!validHandle(img.ipeState)) return pcdStatusBadFormat;
    int folder = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    PCDstatus st = folder < 0 ? pcdSystemStatus() : pcdIPEinitFolder(image, folder, directory);
    if (st != pcdStatusOk && fresh) PCDIPEFree(image);
    return st;
}

PCDstatus PCDIPEopen(PCDimage image, int32_t resolution) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDipeRec *rec = extensionOf(image);
    if (rec == nullptr) return pcdStatusBadFormat;
    // An index that is already open is kept, and resolution is then not looked at.
    if (rec->icFile != 0) return pcdStatusOk;
    if (resolution < 4 || resolution > 8) return pcdStatusBadArgument;
    // Tables are stored by record number, and createIPEhuffmanTable keeps whatever it finds there.
    // Tables of an earlier index would therefore decode the new index's records with the wrong
    // codes.
    for (uint8_t *&table : rec->decodeTables) {
        std::free(table);
        table = nullptr;
    }
    // A record filled in by hand names its folder only.
    int parent = rec->ipeFolder > 0 ? rec->ipeFolder : open(rec->ipeDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return pcdSystemStatus();
    closeKept(rec->resFolder);
    char own[kIpePathBytes] = "";
    int folder = -1;
    // Resolutions 4 to 8 map to entries 0 to 4, so 6 opens "64base".
    PCDstatus st = openKeptEntry(parent, kResolutionDirs[resolution - 4], true, &folder, own);
    if (parent != rec->ipeFolder) close(parent);
    if (st != pcdStatusOk) return st;
    rec->resFolder = folder;
    // resDir is a path for messages; files are opened relative to resFolder, so an empty or
    // overlong path does no harm to reading.
    if (rec->ipeDir[0] == '\0' || !joinPath(rec->resDir, sizeof rec->resDir, rec->ipeDir, "/") ||
        !joinPath(rec->resDir, sizeof rec->resDir, rec->resDir, own))
        rec->resDir[0] = '\0';
    int fd = -1;
    st = openKeptEntry(folder, "info.ic", false, &fd, nullptr);
    if (st != pcdStatusOk) return st;
    // The cast loses nothing, because openKeptEntry has brought the descriptor into 1..32767.
    rec->icFile = int16_t(fd);
    st = ReadICRDs(image);
    if (st != pcdStatusOk) {
        // A broken index stays closed, so that a later open reports it again.
        close(rec->icFile);
        rec->icFile = 0;
        rec->icrdCount = 0;
    }
    return st;
}

// Needs icFile open. Records are counted one by one as they are accepted, so after a failure the
// count covers those read so far; PCDIPEopen then sets it to 0.
PCDstatus ReadICRDs(PCDimage image) {
    PCDipeRec *rec = extensionOf(image);
    if (rec == nullptr || rec->icFile == 0) return pcdStatusBadFormat;
    int fd = rec->icFile;
    rec->icrdCount = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return pcdSystemStatus();
    rec->icLength = int64_t(st.st_size);

    uint8_t header[kHeaderBytes];
    PCDstatus status = readAt(fd, 0, header, sizeof header);
    if (status != pcdStatusOk) return status;
    if (be16(header + 40) < kRefusedVersion && std::memcmp(header, kRefusedSignature, 11) == 0)
        return pcdStatusBadFormat;
    uint32_t recordTable = be32(header + 44), nameTable = be32(header + 48);
    uint8_t count[2];
    status = readAt(fd, recordTable, count, 2);
    if (status != pcdStatusOk) return status;
    uint16_t records = be16(count);
    if (records > kIpeMaxRecords) return pcdStatusBadFormat;
    status = readAt(fd, nameTable, count, 2);
    if (status != pcdStatusOk) return status;
    rec->nameCount = be16(count);
    // Both tables begin with a 2-byte count, and the stored offsets point just behind it.
    rec->icrdOffset = recordTable + 2;
    rec->nameOffset = nameTable + 2;

    uint8_t body[kIpeBodyBytes];
    int64_t at = rec->icrdOffset;
    for (int i = 0; i < records; ++i) {
        uint8_t len[2];
        status = readAt(fd, at, len, 2);
        if (status != pcdStatusOk) return status;
        // The stored length includes its own two bytes: a length of 22 means 20 bytes of body, and
        // the next record starts 22 bytes after this one. A length below 2 would move backwards
        // and is refused.
        int32_t bodyBytes = int32_t(be16(len)) - 2;
        if (bodyBytes < 0 || bodyBytes > kIpeBodyBytes) return pcdStatusBadFormat;
        // The body buffer is reused, so without this a short record would take over fields from
        // the one before it.
        std::memset(body, 0, kIpeUsedBody);
        status = readAt(fd, at + 2, body, size_t(bodyBytes));
        if (status != pcdStatusOk) return status;
        at += 2 + bodyBytes;
        PCDicrd &r = rec->icrd[i];
        r.component = body[0];
        r.coding = body[1];
        // A Huffman-coded record must carry every field it is used by.
        if (r.coding == 1 && bodyBytes < kIpeUsedBody) return pcdStatusBadFormat;
        // The 16-bit fields become signed; values above 32767 turn negative and are refused when a
        // Huffman record is used.
        r.width = int16_t(be16(body + 2));
        r.rows = int16_t(be16(body + 4));
        r.firstCol = int16_t(be16(body + 6));
        r.firstRow = int16_t(be16(body + 8));
        r.segWidth = int16_t(be16(body + 10));
        r.pointerOffset = be32(body + 12);
        r.tableOffset = be32(body + 16);
        r.recordIndex = int16_t(i);
        // Stored starts are in luminance positions. Halving them gives component samples, the unit
        // Span uses; width and rows are taken as stored.
        if (r.component == 1 || r.component == 2) {
            r.firstCol = int16_t(r.firstCol >> 1);
            r.firstRow = int16_t(r.firstRow >> 1);
        }
        rec->icrdCount = int16_t(i + 1);
    }
    return pcdStatusOk;
}

// Builds the table on first use and keeps it under the record number, so later reads of any
// rectangle find it ready. A failed build stores nothing and is tried again next time.
PCDstatus createIPEhuffmanTable(PCDipeRec *rec, int16_t recordIndex, uint32_t tableOffset) {
    if (rec == nullptr || recordIndex < 0 || recordIndex >= kIpeMaxRecords)
        return pcdStatusBadArgument;
    if (rec->decodeTables[recordIndex] != nullptr) return pcdStatusOk;
    uint8_t stored[pcdStoredTableBytes];
    if (PCDstatus st = readAt(rec->icFile, tableOffset, stored, 1); st != pcdStatusOk) return st;
    // The first byte is the number of codes less one, at 4 bytes a code: 2 means 12 more bytes,
    // 255 means 1024.
    if (PCDstatus st = readAt(rec->icFile, int64_t(tableOffset) + 1, stored + 1,
                              4 * (size_t(stored[0]) + 1));
        st != pcdStatusOk)
        return st;
    if (pcdLongestCode(stored) == 0) return pcdStatusBadFormat;
    // One allocation holds the full table and its front, so freeing the stored pointer frees both.
    uint8_t *table = static_cast<uint8_t *>(std::malloc(kDecodeBytes + kFrontBytes));
    if (table == nullptr) return pcdStatusNoMemory;
    pcdParseCodes(stored, kIpeCodeRules, table);
    pcdBuildFront(table, kLongestCode, kFrontBits, true, table + kDecodeBytes);
    rec->decodeTables[recordIndex] = table;
    return pcdStatusOk;
}

// Entries are 16 bytes apart, so index 3 is read 48 bytes after nameOffset. The name ends at a
// zero byte or after 12 characters, so out needs 13 bytes. It is lowered in ASCII, and a slash,
// "." and ".." are refused so that the result names an entry of the resolution's own folder.
PCDstatus makeIPEfilename(const PCDipeRec *rec, int fd, char *out, uint16_t fileIndex) {
    out[0] = '\0';
    if (fileIndex >= rec->nameCount) return pcdStatusBadFormat;
    uint8_t entry[kNameEntryBytes];
    PCDstatus st = readAt(fd, int64_t(rec->nameOffset) + int64_t(fileIndex) * kNameEntryBytes,
                          entry, sizeof entry);
    if (st != pcdStatusOk) return st;
    int n = 0;
    for (; n < kNameChars && entry[n] != 0; ++n) {
        char c = char(entry[n]);
        if (c == '/') return pcdStatusBadFormat;
        out[n] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    out[n] = '\0';
    if (n == 0 || std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
        out[0] = '\0';
        return pcdStatusBadFormat;
    }
    return pcdStatusOk;
}

// Clips the rectangle to the record, fetches the segment pointers of the rows left, and adds
// residuals segment by segment. The decode table must have been made before. Pixels already
// changed stay changed when a later segment fails.
PCDstatus addIPEhuffman(PCDimage image, uint8_t *plane, const PCDrect *rect, int32_t pixelStep,
                        int32_t rowStep, const PCDicrd *record) {
    PCDipeRec *rec = extensionOf(image);
    if (rec == nullptr) return pcdStatusBadFormat;
    const PCDicrd &r = *record;
    const bool chroma = r.component == 1 || r.component == 2;
    const Span rows(rect->top, rect->bottom, chroma), cols(rect->left, rect->right, chroma);
    if (rows.length <= 0 || cols.length <= 0) return pcdStatusOk;
    if (r.segWidth <= 0 || r.width < 0 || r.rows < 0 || r.firstRow < 0 || r.firstCol < 0)
        return pcdStatusBadFormat;
    const int32_t stripRows = rows.last - rows.first + 1;

    const int32_t rowFirst = std::max<int32_t>(rows.first, r.firstRow);
    const int32_t rowLast = std::min<int32_t>(rows.last, int32_t(r.firstRow) + r.rows - 1);
    const int32_t colFirst = std::max<int32_t>(cols.first, r.firstCol);
    // Only whole segments have pointers: a width of 700 with segments of 256 gives 2 and covers
    // 512 columns. A width below one segment gives 0, which makes the column range empty and
    // returns below, so the later malloc is not asked for zero bytes.
    const int32_t nseg = r.width / r.segWidth;
    const int32_t colLast =
        std::min<int32_t>(cols.last, int32_t(r.firstCol) + nseg * r.segWidth - 1);
    if (rowFirst > rowLast || colFirst > colLast) return reportRows(image, stripRows);
    // Rows outside the record are reported up front, so that progress adds up to stripRows. For
    // rows 0 to 9 and a record on 4 to 7 that is 4 + 2 here and 4 in the loop.
    PCDstatus st = reportRows(image, rowFirst - rows.first);
    if (st != pcdStatusOk) return st;
    st = reportRows(image, rows.last - rowLast);
    if (st != pcdStatusOk) return st;

    // The pointer table of the rows needed must lie inside the index.
    const int64_t rowBytes = int64_t(nseg) * kPointerBytes;
    const int64_t tableAt = int64_t(r.pointerOffset) + int64_t(rowFirst - r.firstRow) * rowBytes;
    const int64_t tableBytes = int64_t(rowLast - rowFirst + 1) * rowBytes;
    // Checked before the allocation, so its size is bounded by the index file's length.
    if (tableAt + tableBytes > rec->icLength) return pcdStatusBadFormat;
    uint8_t *pointers = static_cast<uint8_t *>(std::malloc(size_t(tableBytes)));
    uint8_t *window = static_cast<uint8_t *>(std::malloc(kIpeReadBytes));
    if (pointers == nullptr || window == nullptr) {
        std::free(pointers);
        std::free(window);
        return pcdStatusNoMemory;
    }
    st = readAt(rec->icFile, tableAt, pointers, size_t(tableBytes));

    const uint8_t *table = rec->decodeTables[r.recordIndex];
    const int32_t segFirst = (colFirst - r.firstCol) / r.segWidth;
    const int32_t segLast = (colLast - r.firstCol) / r.segWidth;
    {
        SegmentReader reader(window);
        char name[kIpeNameBytes];
        for (int32_t k = rowFirst; k <= rowLast && st == pcdStatusOk; ++k) {
            st = PCDdoCallbacks(image, 1);
            if (st != pcdStatusOk) break;
            const int32_t rowOff = rows.target(k);
            // The row was already reported above, so skipping it keeps the progress total right.
            if (rowOff < 0) continue;
            uint8_t *rowStart = plane + ptrdiff_t(rowOff) * rowStep;
            const uint8_t *ptrRow = pointers + int64_t(k - rowFirst) * rowBytes;
            for (int32_t s = segFirst; s <= segLast && st == pcdStatusOk; ++s) {
                const uint8_t *p = ptrRow + s * kPointerBytes;
                const uint16_t fileIndex = be16(p);
                // Neighbouring segments often share a file; it is reopened only when the index
                // changes.
                if (reader.openIndex() != fileIndex) {
                    reader.closeFile();
                    st = makeIPEfilename(rec, rec->icFile, name, fileIndex);
                    if (st != pcdStatusOk) break;
                    st = reader.openFile(rec->resFolder, name, fileIndex);
                    if (st != pcdStatusOk) break;
                }
                st = reader.seek(be32(p + 2));
                if (st != pcdStatusOk) break;
                const int32_t segStart = r.firstCol + s * r.segWidth;
                const int32_t from = std::max(segStart, colFirst);
                const int32_t to = std::min(segStart + r.segWidth - 1, colLast);
                // Codes differ in length, so the place of a column is found only by decoding all
                // before it. With a segment starting at 256 and a first column of 300, 44 values
                // are decoded and dropped.
                reader.decode(table, from - segStart, [](int8_t) {});
                if (chroma) {
                    int32_t j = from;
                    reader.decode(table, to - from + 1, [&](int8_t v) {
                        // j has to advance for dropped samples too, or the values after them would
                        // land on the wrong columns.
                        int32_t c = cols.target(j++);
                        if (c < 0) return;
                        uint8_t *px = rowStart + ptrdiff_t(c) * pixelStep;
                        *px = addClamped(*px, v);
                    });
                } else {
                    uint8_t *px = rowStart + ptrdiff_t(from - cols.start) * pixelStep;
                    reader.decode(table, to - from + 1, [&](int8_t v) {
                        *px = addClamped(*px, v);
                        px += pixelStep;
                    });
                }
                // A read error is reported ahead of an overrun, since the zeros fed after a failed
                // read can look like one.
                if (reader.status() != pcdStatusOk)
                    st = reader.status();
                else if (reader.overran())
                    st = pcdStatusBadFormat;
            }
        }
    }
    std::free(window);
    std::free(pointers);
    return st;
}

// Records are applied in index order, and several for one component add up in the plane. Codings 0
// and 2 end the call with an error when reached, after earlier records have been added; other
// unknown codings are passed over. The caller must size plane for the rectangle and both steps.
PCDstatus PCDReadIPE(PCDimage image, const PCDrect *rect, uint8_t *plane, int32_t pixelStep,
                     int32_t rowStep, int16_t component) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDipeRec *rec = extensionOf(image);
    if (rec == nullptr) return pcdStatusBadFormat;
    if (rect == nullptr || plane == nullptr || component < 0 || component > 2)
        return pcdStatusBadArgument;
    if (rect->top < 0 || rect->left < 0 || rect->bottom < rect->top || rect->right < rect->left)
        return pcdStatusBadArgument;
    for (int i = 0; i < rec->icrdCount; ++i) {
        const PCDicrd &r = rec->icrd[i];
        if (r.component != component) continue;
        PCDstatus st = pcdStatusOk;
        if (r.coding == 1) {
            st = createIPEhuffmanTable(rec, r.recordIndex, r.tableOffset);
            if (st == pcdStatusOk) st = addIPEhuffman(image, plane, rect, pixelStep, rowStep, &r);
        } else if (r.coding == 0 || r.coding == 2) {
            st = pcdStatusBadArgument;
        }
        if (st != pcdStatusOk) return st;
    }
    return pcdStatusOk;
}

PCDstatus PCDIPEFree(PCDimage image) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec *img = imageRec(image);
    // Together with the reset at the end this makes a second call do nothing and return ok.
    if (img->ipeState == nullptr) return pcdStatusOk;
    if (validHandle(img->ipeState)) {
        PCDipeRec *rec = ipeRec(img->ipeState);
        if (rec->icFile != 0) close(rec->icFile);
        closeKept(rec->ipeFolder);
        closeKept(rec->resFolder);
        for (uint8_t *table : rec->decodeTables) std::free(table);
    }
    DisposHandle(img->ipeState);
    img->ipeState = nullptr;
    return pcdStatusOk;
}

int16_t pcdIpeResolutionMask(Handle ipeState) {
    return validHandle(ipeState) ? ipeRec(ipeState)->resolutionMask : 0;
}

namespace {

// The path of an entry of the opened resolution's folder, for messages.
void nameEntry(const PCDipeRec *rec, const char *entry, char *file, size_t fileBytes) {
    if (file == nullptr || fileBytes == 0) return;
    file[0] = '\0';
    char path[2 * kIpePathBytes + kIpeNameBytes + 2];
    const char *dir = rec->resDir[0] != '\0' ? rec->resDir : rec->ipeDir;
    std::snprintf(path, sizeof path, "%s%s%s", dir, dir[0] != '\0' ? "/" : "", entry);
    std::snprintf(file, fileBytes, "%s", path);
}

}  // namespace

// Opens the index as a read would and leaves it open, then tests the files without decoding
// pixels. On failure file receives the path concerned, if a buffer was given.
PCDstatus pcdIPEcheck(PCDimage image, int32_t resolution, char *file, size_t fileBytes) {
    if (file != nullptr && fileBytes > 0) file[0] = '\0';
    PCDipeRec *rec = extensionOf(image);
    if (rec == nullptr) return pcdStatusBadFormat;
    PCDstatus st = PCDIPEopen(image, resolution);
    if (st != pcdStatusOk) {
        nameEntry(rec, rec->resFolder > 0 ? "info.ic" : kResolutionDirs[resolution - 4], file, fileBytes);
        return st;
    }
    // The first and the last segment each residual file is to hold.
    std::map<uint16_t, std::pair<int64_t, int64_t>> spans;
    for (int i = 0; i < rec->icrdCount && st == pcdStatusOk; ++i) {
        const PCDicrd &r = rec->icrd[i];
        if (r.coding == 0 || r.coding == 2) st = pcdStatusBadArgument;
        if (r.coding != 1) continue;
        st = createIPEhuffmanTable(rec, r.recordIndex, r.tableOffset);
        if (st == pcdStatusOk && (r.segWidth <= 0 || r.width < 0 || r.rows < 0)) st = pcdStatusBadFormat;
        if (st != pcdStatusOk) break;
        const int64_t tableBytes = int64_t(r.width / r.segWidth) * kPointerBytes * r.rows;
        if (int64_t(r.pointerOffset) + tableBytes > rec->icLength) {
            st = pcdStatusBadFormat;
            break;
        }
        // malloc(0) may return null, which would be taken for lack of memory.
        if (tableBytes == 0) continue;
        uint8_t *pointers = static_cast<uint8_t *>(std::malloc(size_t(tableBytes)));
        if (pointers == nullptr) return pcdStatusNoMemory;
        st = readAt(rec->icFile, r.pointerOffset, pointers, size_t(tableBytes));
        for (int64_t at = 0; at < tableBytes && st == pcdStatusOk; at += kPointerBytes) {
            const uint16_t index = be16(pointers + at);
            const int64_t offset = be32(pointers + at + 2);
            if (index >= rec->nameCount) st = pcdStatusBadFormat;
            auto [span, fresh] = spans.emplace(index, std::make_pair(offset, offset));
            if (!fresh) {
                // Offsets 900, 300 and 600 in one file leave the pair 300 and 900. The largest
                // shows whether the file is long enough for all of its segments; those in between
                // are not read.
                span->second.first = std::min(span->second.first, offset);
                span->second.second = std::max(span->second.second, offset);
            }
        }
        std::free(pointers);
    }
    // Each file there, regular, long enough, and a segment where it starts
    // and ends.
    for (auto it = spans.begin(); it != spans.end() && st == pcdStatusOk; ++it) {
        char name[kIpeNameBytes] = "";
        st = makeIPEfilename(rec, rec->icFile, name, it->first);
        if (st != pcdStatusOk) break;
        int fd = -1;
        st = pcdOpenEntry(rec->resFolder, name, false, &fd, nullptr, 0);
        struct stat info;
        if (st == pcdStatusOk && fstat(fd, &info) != 0) st = pcdSystemStatus();
        for (int64_t offset : {it->second.first, it->second.second}) {
            uint8_t head[3];
            if (st != pcdStatusOk) break;
            // The same six bytes that SegmentReader::seek demands, so a file ending inside a
            // segment's start is reported here as ended too early.
            if (offset + 6 > int64_t(info.st_size))
                st = pcdStatusEndOfFile;
            else if ((st = readAt(fd, offset, head, 3)) == pcdStatusOk &&
                     (head[0] != 0xFF || head[1] != 0xFF || head[2] != 0xFE))
                st = pcdStatusBadFormat;
        }
        if (fd >= 0) close(fd);
        if (st != pcdStatusOk) nameEntry(rec, name, file, fileBytes);
    }
    // A failure that has named no file yet came from the index's own contents, so the index is
    // named.
    if (st != pcdStatusOk && file != nullptr && fileBytes > 0 && file[0] == '\0')
        nameEntry(rec, "info.ic", file, fileBytes);
    return st;
}
