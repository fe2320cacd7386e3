// Disc images: a map from logical sectors to the frames of the image's files,
// the ISO 9660 volume of the last session on top of it. Cue sheets and TOC
// files are read here, not by libcdio's parsers: those open whatever path a
// sheet names, misread 2336-byte tracks and stop the process on some TOC
// files. libiso9660 gives the volume's records and turns their names into
// what a mounted disc shows; libcdio reads drives.
#include "discimage.h"

#include "infile.h"

#include <cdio/cdio.h>
#include <cdio/iso9660.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

// Sectors are counted in these 2048-byte units of user data above SectorSource, however long their
// frames are in the file.
constexpr uint32_t kSector = 2048;
// kindOf reads a file whole to look for a sheet, so this bounds that read; a larger file is not
// tried as a sheet.
constexpr size_t kMostSheetBytes = 256 * 1024;
// A folder's size comes from the image itself, so readFolder checks it against this (4 MiB, or
// 2048 sectors) before it allocates.
constexpr uint32_t kMostFolderBytes = 4u << 20;
constexpr size_t kMostEntries = 65536;
// The most path parts find follows below the root.
constexpr int kMostDepth = 32;
// How far past a session's end the next session's volume descriptors are
// looked for in a plain ISO image: the lead-out and lead-in between
// sessions of a written disc take 11400 sectors at most.
constexpr uint32_t kSessionGap = 16384;
// Bounds the search for later sessions in mount, whatever volume sizes the descriptors claim.
constexpr int kMostSessions = 99;
constexpr size_t kMostKept = 64;  // images kept open per process

// How the sectors of a track lie in its file.
enum class Frame { Cooked, Mode1Raw, Mode2Raw, Mode2Cooked };

// 2048 is the user data alone. 2352 is the whole frame: 12 bytes of sync, 4 of header, then the
// rest. 2336 is that frame without its first 16 bytes, so it begins at the mode 2 subheader.
int frameBytes(Frame f) { return f == Frame::Cooked ? 2048 : f == Frame::Mode2Cooked ? 2336 : 2352; }

// The pattern that opens a raw data frame; kindOf recognises raw images by it, and unpack checks
// that a frame starts where the map says.
const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// The cast matters: tolower is undefined for negative values, which a plain char above 127 can be.
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "rips/disc.cue" gives "rips", "disc.cue" gives "." and "/disc.cue" gives "/", so the result can
// be opened as a folder in each case.
std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// True with got below n means the file ended early; false means an error, with errno still set for
// the caller's message. pread takes the position as an argument, so reads sharing one descriptor
// do not move each other's place.
bool readFullAt(int fd, uint64_t at, void *into, size_t n, size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(into) + got, n - got, off_t(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    return true;
}

}  // namespace

// Logical sectors of 2048 bytes, whatever the image holds them in.
class SectorSource {
public:
    // DiscImage holds its source by this base type, so the virtual destructor is what closes the
    // descriptors or the drive handle of the derived one.
    virtual ~SectorSource() = default;
    // Reads count sectors from lsn into out (count * 2048 bytes).
    virtual bool read(uint32_t lsn, uint32_t count, uint8_t *out, std::string &error) const = 0;
    // One past the last sector the image holds.
    virtual uint32_t end() const = 0;
    // Where the tracks start (each session starts with one), in order.
    std::vector<uint32_t> trackStarts;
    // A plain image of 2048-byte sectors: later sessions are searched for.
    bool plain = false;
};

namespace {

// The files of an image and the runs of sectors in them.
class FileSectors : public SectorSource {
public:
    // count frames that lie end to end in one file, the first at byte offset. file is an index
    // into files and not a pointer, since files grows while the map is built.
    struct Run {
        uint32_t lsn, count;
        size_t file;
        uint64_t offset;
        Frame frame;
    };
    // The descriptor belongs to the FileSectors whose list holds this entry. A Data has no
    // destructor of its own, so copying one into files does not close it.
    struct Data {
        std::string path;
        int fd = -1;
        uint64_t size = 0;
    };
    ~FileSectors() override {
        for (Data &d : files)
            if (d.fd >= 0) close(d.fd);
    }
    bool read(uint32_t lsn, uint32_t count, uint8_t *out, std::string &error) const override;
    // Audio tracks and pregaps get no run, so a sector below end() can still be in a gap that read
    // refuses.
    uint32_t end() const override { return runs.empty() ? 0 : runs.back().lsn + runs.back().count; }

    std::vector<Data> files;
    // The binary search in read and the last-run rule in end() both depend on this order;
    // sheetSource refuses a track that would break it.
    std::vector<Run> runs;  // in order of lsn, not overlapping

private:
    bool unpack(const Run &run, uint32_t lsn, const uint8_t *frame, uint8_t *out, std::string &error) const;
};

// Takes the 2048 data bytes out of one frame. Raw frames are checked before they are used, so a
// wrong offset or track mode becomes an error naming the sector and not shifted data.
bool FileSectors::unpack(const Run &run, uint32_t lsn, const uint8_t *f, uint8_t *out, std::string &error) const {
    const std::string where = files[run.file].path + ": sector " + std::to_string(lsn);
    const uint8_t *sub = nullptr;
    switch (run.frame) {
    case Frame::Cooked: std::memcpy(out, f, kSector); return true;
    case Frame::Mode2Cooked: sub = f; break;
    case Frame::Mode1Raw:
    case Frame::Mode2Raw: {
        // A frame that does not begin with the pattern means that the run's offset or frame size
        // does not fit the file.
        if (std::memcmp(f, kSync, sizeof kSync) != 0) {
            error = where + ": no sync pattern where the frame starts";
            return false;
        }
        const int want = run.frame == Frame::Mode1Raw ? 1 : 2;
        // Byte 15 is the mode: 12 bytes of sync and 3 of address come before it.
        if (f[15] != want) {
            error = where + ": its header says mode " + std::to_string(f[15]) + " in a mode " +
                    std::to_string(want) + " track";
            return false;
        }
        if (want == 1) {
            std::memcpy(out, f + 16, kSector);
            return true;
        }
        // From here both mode 2 layouts are alike: sub points at the 8-byte subheader, 16 bytes
        // into a raw frame and at the start of a 2336-byte one.
        sub = f + 16;
        break;
    }
    }
    // Mode 2: the subheader, given twice, says form 1 or form 2.
    if (std::memcmp(sub, sub + 4, 4) != 0 || (sub[2] & 0x20) != 0) {
        // Form 2 is named first when both checks fail. Its sectors carry 2324 bytes, so taking
        // 2048 of them would give wrong data without a word.
        error = where + ((sub[2] & 0x20) != 0 ? ": a form 2 sector (2324 bytes, no error correction) where form 1 "
                                                "data belongs"
                                              : ": its subheader's two copies differ");
        return false;
    }
    // The data follows the 8 subheader bytes, which is byte 24 of a raw frame.
    std::memcpy(out, sub + 8, kSector);
    return true;
}

// Works run by run and in chunks of up to 64 sectors, so one call may cross from one file or frame
// layout into another. On failure out may already be partly filled.
bool FileSectors::read(uint32_t lsn, uint32_t count, uint8_t *out, std::string &error) const {
    std::vector<uint8_t> buf;
    while (count > 0) {
        // Finds the first run that starts after lsn; the one before it is the only candidate. With
        // runs at 0 (100 sectors) and 250, sector 120 picks the first, and as 120 is not below 0 +
        // 100 it lies in a gap and is refused.
        auto it = std::upper_bound(runs.begin(), runs.end(), lsn, [](uint32_t l, const Run &r) { return l < r.lsn; });
        if (it == runs.begin() || lsn >= (it - 1)->lsn + (it - 1)->count) {
            error = "sector " + std::to_string(lsn) + " lies outside the image (" + std::to_string(end()) +
                    " sectors)";
            return false;
        }
        const Run &run = *(it - 1);
        const Data &data = files[run.file];
        // Cut at the run's end; the next turn of the loop looks up the run that follows.
        const uint32_t n = std::min(count, run.lsn + run.count - lsn);
        const size_t bytes = size_t(frameBytes(run.frame));
        const uint64_t at = run.offset + uint64_t(lsn - run.lsn) * bytes;
        // Keeps the frame buffer to at most 64 * 2352 = 150528 bytes, however many sectors are
        // asked for.
        const uint32_t chunk = std::min<uint32_t>(n, 64);
        // Frames of 2048 bytes need no unpacking and are read straight into the caller's memory;
        // the others go through buf.
        uint8_t *into = out;
        if (run.frame != Frame::Cooked) {
            buf.resize(bytes * chunk);
            into = buf.data();
        }
        size_t got = 0;
        if (!readFullAt(data.fd, at, into, bytes * chunk, got)) {
            error = data.path + ": " + std::strerror(errno);
            return false;
        }
        // The file ended early. The whole frames that did arrive tell which sector is cut: 5000
        // bytes of 2352-byte frames read from sector 1000 hold two, so sector 1002 is named.
        if (got < bytes * chunk) {
            error = data.path + ": ends inside sector " + std::to_string(lsn + got / bytes) + " (" +
                    std::to_string(data.size) + " bytes; the image is truncated)";
            return false;
        }
        if (run.frame != Frame::Cooked)
            for (uint32_t k = 0; k < chunk; ++k)
                if (!unpack(run, lsn + k, into + k * bytes, out + size_t(k) * kSector, error)) return false;
        lsn += chunk;
        count -= chunk;
        out += size_t(chunk) * kSector;
    }
    return true;
}

// A drive (or another kind of image) read through libcdio.
class CdioSectors : public SectorSource {
public:
    // Takes over cd, which the destructor destroys. Audio tracks are left out of trackStarts
    // because they hold no volume.
    explicit CdioSectors(CdIo_t *cd) : cd_(cd) {
        const track_t first = cdio_get_first_track_num(cd), n = cdio_get_num_tracks(cd);
        if (first != CDIO_INVALID_TRACK && n != CDIO_INVALID_TRACK)
            for (track_t t = first; t < first + n; ++t)
                if (cdio_get_track_format(cd, t) != TRACK_FORMAT_AUDIO) {
                    const lsn_t l = cdio_get_track_lsn(cd, t);
                    if (l != CDIO_INVALID_LSN && l >= 0) trackStarts.push_back(uint32_t(l));
                }
        lsn_t last = 0;
        // The last session's start may already be there as a track's; the duplicate only makes
        // mount look at the same descriptor twice.
        if (cdio_get_last_session(cd, &last) == DRIVER_OP_SUCCESS && last > 0) trackStarts.push_back(uint32_t(last));
        // mount keeps the last usable descriptor it meets, so the latest session has to come last.
        std::sort(trackStarts.begin(), trackStarts.end());
        const lsn_t e = cdio_get_disc_last_lsn(cd);
        // Without a known last sector the end is 0, and each read then fails its range check.
        end_ = e == CDIO_INVALID_LSN || e < 0 ? 0 : uint32_t(e) + 1;
    }
    ~CdioSectors() override { cdio_destroy(cd_); }
    bool read(uint32_t lsn, uint32_t count, uint8_t *out, std::string &error) const override {
        // One handle serves all readers of the drive, so their calls into it are made one after
        // another.
        std::lock_guard<std::mutex> hold(lock_);
        // Compared by subtraction: lsn + count could wrap around in 32 bits.
        if (lsn >= end_ || count > end_ - lsn) {
            error = "sector " + std::to_string(lsn) + " lies outside the disc (" + std::to_string(end_) + " sectors)";
            return false;
        }
        // One sector per call, so that the message can name the one that failed.
        for (uint32_t k = 0; k < count; ++k)
            if (cdio_read_data_sectors(cd_, out + size_t(k) * kSector, lsn_t(lsn + k), kSector, 1) !=
                DRIVER_OP_SUCCESS) {
                error = "sector " + std::to_string(lsn + k) + " cannot be read";
                return false;
            }
        return true;
    }
    uint32_t end() const override { return end_; }

private:
    CdIo_t *cd_;
    uint32_t end_ = 0;
    // mutable because read is const and still has to lock it.
    mutable std::mutex lock_;
};

// ------------------------------------------------------------ Sheets

struct SheetTrack {
    // One track as parseSheet leaves it. Cue sheets fill index1 and TOC files fill offset and
    // length; sheetSource turns either set into a place in a file and a sector on the disc.
    std::string file;  // as the sheet names it
    Frame frame = Frame::Cooked;
    bool audio = false;
    uint32_t index1 = 0;           // cue: frames from the file's start
    bool offsetGiven = false;      // toc: #offset
    uint64_t offset = 0;           // toc: bytes
    long long length = -1;         // toc: sectors, -1 to the file's end
    uint32_t pregap = 0;           // sectors that no file holds
};

// Splits a line at white space, a carriage return included, so sheets with either line ending read
// alike. A double-quoted part is one word without its quotes, and "" gives an empty word, which is
// why callers test names for being empty.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        std::string t;
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') t += line[i++];
            // Steps over the closing quote. When the quote is never closed, i goes past the end,
            // which stops the outer loop.
            ++i;
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) t += line[i++];
        }
        w.push_back(t);
    }
    return w;
}

// mm:ss:ff as frames; -1 when it is not that.
long long msf(const std::string &t) {
    // "00:02:00" gives (0 * 60 + 2) * 75 + 0 = 150. The fourth conversion catches anything after
    // the frames, so "00:02:00x" converts four items and is refused. With 999 minutes at most the
    // result stays below 4500000 and fits the 32-bit fields it is stored in.
    unsigned m = 0, s = 0, f = 0;
    char tail = 0;
    if (std::sscanf(t.c_str(), "%u:%u:%u%c", &m, &s, &f, &tail) != 3 || s >= 60 || f >= 75 || m > 999) return -1;
    return (long long)(m * 60 + s) * 75 + f;
}

// Sets the track's frame layout from a cue mode, in any case; an unknown mode returns false and
// leaves t as it was. Audio gets Mode1Raw only for its length of 2352 bytes, which counts when a
// later track's offset in the same file is worked out; no audio sector is unpacked.
bool cueMode(const std::string &m, SheetTrack &t) {
    const std::string u = lower(m);
    if (u == "audio") t.audio = true, t.frame = Frame::Mode1Raw;
    else if (u == "mode1/2048" || u == "mode2/2048") t.frame = Frame::Cooked;
    else if (u == "mode1/2352") t.frame = Frame::Mode1Raw;
    else if (u == "mode2/2352") t.frame = Frame::Mode2Raw;
    else if (u == "mode2/2336") t.frame = Frame::Mode2Cooked;
    else return false;
    return true;
}

// The same for the modes of TOC files. mode2_form1 is Cooked because such a track holds just the
// 2048 data bytes, while plain mode2 and mode2_form_mix keep the subheader and take 2336.
bool tocMode(const std::string &m, SheetTrack &t) {
    const std::string u = lower(m);
    if (u == "audio") t.audio = true, t.frame = Frame::Mode1Raw;
    else if (u == "mode1" || u == "mode2_form1") t.frame = Frame::Cooked;
    else if (u == "mode1_raw") t.frame = Frame::Mode1Raw;
    else if (u == "mode2_raw") t.frame = Frame::Mode2Raw;
    else if (u == "mode2" || u == "mode2_form_mix") t.frame = Frame::Mode2Cooked;
    else return false;
    return true;
}

enum class SheetKind { None, Cue, Toc };

// The kind of sheet text is, by its statements: a cue sheet names a file
// with its type and a track with a cue mode; a TOC file starts with the
// disc's kind or has a track with a TOC mode and its data file.
SheetKind sheetKind(const std::string &text) {
    // These gather evidence from the whole text, whatever the order of its lines; parseSheet is
    // the one that enforces order.
    bool cueFile = false, cueTrack = false, tocStart = false, tocTrack = false, tocData = false, first = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Cut before the words are split, so a line holding nothing but a comment counts as empty
        // and does not use up first.
        const size_t comment = line.find("//");
        if (comment != std::string::npos) line.resize(comment);
        const std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        const std::string k = lower(w[0]);
        SheetTrack t;
        if (k == "file" && w.size() == 3) {
            const std::string type = lower(w[2]);
            cueFile |= type == "binary" || type == "motorola" || type == "wave" || type == "aiff" || type == "mp3";
        }
        // A cue track has a number before its mode, as in TRACK 01 MODE1/2352, while a TOC track
        // names the mode directly, as in TRACK MODE1_RAW. Digits in the second word tell them
        // apart.
        if (k == "track" && w.size() == 3 && !w[1].empty() &&
            w[1].find_first_not_of("0123456789") == std::string::npos)
            cueTrack |= cueMode(w[2], t);
        if (k == "track" && w.size() >= 2 && tocMode(w[1], t)) tocTrack = true;
        // A cue FILE line has exactly three words, so FILE with four or more is read as the TOC
        // form, with a start and perhaps a length after the name.
        if (k == "datafile" || (k == "file" && w.size() >= 4)) tocData = true;
        if (first && (k == "cd_rom" || k == "cd_rom_xa" || k == "cd_da" || k == "cd_i")) tocStart = true;
        first = false;
    }
    // One typical line is not enough for either kind, so an ordinary text that happens to have a
    // line starting with "file" or "track" is not taken for a sheet.
    if (cueFile && cueTrack) return SheetKind::Cue;
    return tocTrack && (tocStart || tocData) ? SheetKind::Toc : SheetKind::None;
}

// Reads the statements that place tracks and passes over the others. On success there is at least
// one track and each one names a file, which sheetSource relies on. Messages carry the line
// number; the caller adds the sheet's path.
bool parseSheet(const std::string &text, SheetKind kind, std::vector<SheetTrack> &tracks, std::string &error) {
    // Used for cue sheets, where a FILE stays in force for the tracks after it until the next
    // FILE.
    std::string file;
    size_t start = 0;
    int line = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(start, end - start);
        start = end + 1;
        ++line;
        if (kind == SheetKind::Toc) {
            const size_t c = l.find("//");
            if (c != std::string::npos) l.resize(c);
        }
        const std::vector<std::string> w = words(l);
        if (w.empty()) continue;
        const std::string k = lower(w[0]);
        // Returns false so that a caller can set the message and leave in one statement.
        auto bad = [&](const std::string &what) {
            error = "line " + std::to_string(line) + ": " + what;
            return false;
        };
        if (kind == SheetKind::Cue) {
            if (k == "file") {
                if (w.size() < 2 || w[1].empty()) return bad("FILE without a name");
                file = w[1];
            } else if (k == "track") {
                SheetTrack t;
                if (w.size() < 3 || !cueMode(w[2], t)) return bad("unknown track mode " + (w.size() > 2 ? w[2] : ""));
                if (file.empty()) return bad("TRACK before any FILE");
                t.file = file;
                tracks.push_back(t);
            } else if (k == "index" && w.size() >= 3 && !tracks.empty()) {
                const long long f = msf(w[2]);
                if (f < 0) return bad("bad time " + w[2]);
                // INDEX 01 is where the track proper starts. Other indexes have their time checked
                // but are not kept.
                if (w[1] == "01" || w[1] == "1") tracks.back().index1 = uint32_t(f);
            } else if (k == "pregap" && w.size() >= 2 && !tracks.empty()) {
                const long long f = msf(w[1]);
                if (f < 0) return bad("bad time " + w[1]);
                tracks.back().pregap = uint32_t(f);
            }
        } else {
            if (k == "track") {
                SheetTrack t;
                if (w.size() < 2 || !tocMode(w[1], t)) return bad("unknown track mode " + (w.size() > 1 ? w[1] : ""));
                tracks.push_back(t);
            } else if ((k == "datafile" || k == "file") && !tracks.empty()) {
                if (w.size() < 2 || w[1].empty()) return bad("DATAFILE without a name");
                SheetTrack &t = tracks.back();
                t.file = w[1];
                size_t i = 2;
                // A word starting with # is a byte offset into the file and may be absent.
                // DATAFILE "a.bin" #4704 10:00:00 gives offset 4704 and a length of 600 * 75 =
                // 45000 sectors.
                if (i < w.size() && !w[i].empty() && w[i][0] == '#') {
                    char *e = nullptr;
                    t.offset = std::strtoull(w[i].c_str() + 1, &e, 10);
                    t.offsetGiven = true;
                    ++i;
                }
                if (k == "file" && i < w.size()) ++i;  // FILE name start length: the start within the file
                if (i < w.size()) {
                    const long long f = msf(w[i]);
                    if (f < 0) return bad("bad length " + w[i]);
                    t.length = f;
                }
            } else if (k == "pregap" && w.size() >= 2 && !tracks.empty()) {
                const long long f = msf(w[1]);
                if (f < 0) return bad("bad time " + w[1]);
                tracks.back().pregap = uint32_t(f);
            }
        }
    }
    if (tracks.empty()) {
        error = "names no track";
        return false;
    }
    // A TOC track is added before its data file is read, so one without a file shows only here.
    for (const SheetTrack &t : tracks)
        if (t.file.empty()) {
            error = "a track names no file";
            return false;
        }
    return true;
}

// Opens a file a sheet names: only a regular file inside the sheet's own
// folder (found by its name, or by its name in another case).
int openNamed(const std::string &sheet, const std::string &given, std::string &path, std::string &error) {
    // The result is a descriptor the caller owns, with the file's resolved path in use for the
    // open and its unresolved one in path, or -1 with a message naming the sheet.
    const std::string folder = folderOf(sheet);
    // A sheet made on another system may name its file by that system's
    // path (C:\rips\disc.bin): the file beside the sheet is meant.
    const size_t back = given.find_last_of('\\');
    const std::string name = back == std::string::npos || given.find('/') != std::string::npos ? given
                                                                                              : given.substr(back + 1);
    char real[PATH_MAX];
    // The folder is resolved first because the file's path is too, further down; two paths can be
    // compared by prefix only when both are free of links and "..".
    if (realpath(folder.c_str(), real) == nullptr) {
        error = sheet + ": " + std::strerror(errno);
        return -1;
    }
    const std::string inside = real;
    path = folder + "/" + name;
    struct stat st;
    // The folder is searched only when the exact name is not there and the name has no folder
    // part. lstat lets a link count as present whether or not its target exists.
    if (!name.empty() && name[0] != '/' && lstat(path.c_str(), &st) != 0 && name.find('/') == std::string::npos) {
        // A sheet made on a system that ignores case.
        if (DIR *d = opendir(folder.c_str())) {
            while (dirent *e = readdir(d))
                if (strcasecmp(e->d_name, name.c_str()) == 0) {
                    path = folder + "/" + e->d_name;
                    break;
                }
            closedir(d);
        }
    }
    char target[PATH_MAX];
    if (name.empty() || name[0] == '/' || realpath(path.c_str(), target) == nullptr) {
        error = sheet + ": names " + name + (name.empty() || name[0] == '/' ? ", not a file in its own folder: refused"
                                                                             : ", which is missing");
        return -1;
    }
    const std::string t = target;
    // A shared prefix is not enough: "/rips2/a.bin" starts with "/rips", so the next character
    // must be a slash. The root folder is the exception, as its own path already ends in one.
    if (t.compare(0, inside.size(), inside) != 0 || t.size() <= inside.size() ||
        (inside != "/" && t[inside.size()] != '/')) {
        error = sheet + ": names " + name + ", outside the sheet's own folder: refused";
        return -1;
    }
    const int fd = openInput(t, true);
    if (fd < 0) error = sheet + ": names " + name + ": " + std::strerror(errno);
    return fd;
}

// Builds the map from disc sectors to file bytes, track by track in the sheet's order. src owns
// each descriptor once it is in files, so any early return closes those opened so far.
std::unique_ptr<SectorSource> sheetSource(const std::string &sheet, const std::string &text, SheetKind kind,
                                          std::string &error) {
    std::vector<SheetTrack> tracks;
    if (!parseSheet(text, kind, tracks, error)) {
        error = sheet + ": " + error;
        return nullptr;
    }
    std::unique_ptr<FileSectors> src(new FileSectors);
    // From a name in the sheet to its index in files, so that tracks sharing a file share one
    // descriptor.
    std::map<std::string, size_t> opened;
    std::map<size_t, uint64_t> continues;  // cue: where a file's last track starts; toc: its next
    // fileBase is the disc sector where the current cue FILE begins, as index times count from the
    // file's start; lsn is the sector after the last track placed.
    uint32_t fileBase = 0, lsn = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const SheetTrack &t = tracks[i];
        auto known = opened.find(t.file);
        size_t f = 0;
        const bool newFile = known == opened.end();
        if (newFile) {
            FileSectors::Data d;
            d.fd = openNamed(sheet, t.file, d.path, error);
            if (d.fd < 0) return nullptr;
            struct stat st;
            // A size that cannot be had becomes 0, which leaves a track that runs to the file's
            // end with no sectors.
            d.size = fstat(d.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
            f = src->files.size();
            src->files.push_back(d);
            opened[t.file] = f;
        } else {
            f = known->second;
        }
        const uint64_t bytes = uint64_t(frameBytes(t.frame));
        uint64_t offset = 0;
        long long count = 0;
        if (kind == SheetKind::Cue) {
            // A FILE's tracks follow one another; a new FILE starts where
            // the last one's sectors end.
            if (newFile && i > 0) fileBase = lsn;
            const uint32_t startFrames = t.index1;
            // Bytes before this track: the frames of the file's tracks before
            // it, each at its own size (INDEX times count frames).
            if (i > 0 && !newFile && tracks[i - 1].file == t.file) {
                // The distance from the track before is measured in that track's frames. If it
                // starts at frame 0 in 2352-byte frames and this one at 00:10:00, or frame 750,
                // this one begins at byte 750 * 2352 = 1764000, whatever its own frame size.
                const SheetTrack &p = tracks[i - 1];
                offset = continues[f] + uint64_t(startFrames >= p.index1 ? startFrames - p.index1 : 0) *
                                            uint64_t(frameBytes(p.frame));
            } else {
                offset = uint64_t(startFrames) * bytes;
            }
            continues[f] = offset;
            lsn = fileBase + startFrames + t.pregap;
            const uint64_t size = src->files[f].size;
            // The last track of a run of tracks in one file has no following index to end it, so
            // the file's size does.
            const bool last = i + 1 == tracks.size() || tracks[i + 1].file != t.file;
            // Rounded up, so a frame cut short still has a sector in the map and reading it
            // reports the truncation: 5000 bytes of 2352-byte frames count as 3 sectors. Other
            // tracks end where the next one's INDEX 01 starts.
            count = last ? (long long)((size > offset ? size - offset : 0) + bytes - 1) / (long long)bytes
                         : (long long)tracks[i + 1].index1 - (long long)startFrames;
        } else {
            lsn += t.pregap;
            // In order of preference: the offset given, the file's start at its first use, or the
            // byte after the last track taken from it.
            offset = t.offsetGiven ? t.offset : newFile ? 0 : continues[f];
            const uint64_t size = src->files[f].size;
            count = t.length >= 0 ? t.length
                                  : (long long)((size > offset ? size - offset : 0) + bytes - 1) / (long long)bytes;
            continues[f] = offset + uint64_t(count) * bytes;
        }
        // A negative count comes from cue indexes that run backwards. The 28-bit limit keeps the
        // later 32-bit sums of sector and count from wrapping, and the comparison with end() keeps
        // the runs in order and apart.
        if (count < 0 || count > 0xFFFFFFFLL || (long long)lsn + count > 0xFFFFFFFLL ||
            (!src->runs.empty() && lsn < src->end())) {
            error = sheet + ": track " + std::to_string(i + 1) + " overlaps the one before it or is too long";
            return nullptr;
        }
        // mount looks for a volume at these sectors, so audio tracks are not among them; they
        // still move lsn on, which keeps later tracks at their true place.
        if (!t.audio) src->trackStarts.push_back(lsn);
        if (count > 0 && !t.audio) src->runs.push_back({lsn, uint32_t(count), f, offset, t.frame});
        lsn += uint32_t(count);
    }
    // A sheet with nothing but audio, or with empty data tracks, has nothing that read could
    // return.
    if (src->runs.empty()) {
        error = sheet + ": holds no data track";
        return nullptr;
    }
    return std::unique_ptr<SectorSource>(src.release());
}

// ------------------------------------------------------------ Recognition

enum class ImageKind { None, Iso, Raw, Cue, Toc, Drive };

// Decides by content, in an order that needs little reading: the volume descriptor's mark at
// sector 16, then two sync patterns a frame apart, and only then the whole text of a small file.
// What cannot be opened or read is None. text, when given, receives the text examined, so that
// open need not read the sheet again.
ImageKind kindOf(const std::string &path, std::string *text) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ImageKind::None;
    // A block device is taken for a drive without being opened; whether a disc is in it shows in
    // DiscImage::open.
    if (S_ISBLK(st.st_mode)) return ImageKind::Drive;
    if (!S_ISREG(st.st_mode)) return ImageKind::None;
    const int fd = openInput(path, true);
    if (fd < 0) return ImageKind::None;
    // Room for one whole frame and the start of the next: a second sync pattern at byte 2352
    // confirms the frame length, which a single one would not.
    uint8_t head[2352 + 16];
    size_t got = 0;
    // The first 8 bytes at 16 * 2048 = 32768, of which bytes 1 to 5 are the mark.
    uint8_t vd[8];
    size_t vdGot = 0;
    ImageKind kind = ImageKind::None;
    if (readFullAt(fd, 16 * 2048, vd, sizeof vd, vdGot) && vdGot == sizeof vd && std::memcmp(vd + 1, "CD001", 5) == 0)
        kind = ImageKind::Iso;
    else if (readFullAt(fd, 0, head, sizeof head, got) && got == sizeof head &&
             std::memcmp(head, kSync, sizeof kSync) == 0 && std::memcmp(head + 2352, kSync, sizeof kSync) == 0)
        kind = ImageKind::Raw;
    else if (st.st_size > 0 && size_t(st.st_size) <= kMostSheetBytes) {
        // Read whole, then refused if it holds a zero byte, which marks a small binary file and
        // not a sheet.
        std::string t(size_t(st.st_size), '\0');
        if (readFullAt(fd, 0, &t[0], t.size(), got) && got == t.size() &&
            std::none_of(t.begin(), t.end(), [](char c) { return c == '\0'; })) {
            const SheetKind s = sheetKind(t);
            kind = s == SheetKind::Cue ? ImageKind::Cue : s == SheetKind::Toc ? ImageKind::Toc : ImageKind::None;
            if (text != nullptr) *text = t;
        }
    }
    close(fd);
    return kind;
}

// An open image with what identified its file at that time. An entry is used again only if the
// process, device, inode, size and modification time all still agree.
struct Cached {
    std::shared_ptr<DiscImage> image;
    pid_t pid;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};
// Guards gCache and is held through the whole of open, so two threads asking for one image do not
// both map it. The price is that opening any other image waits as well.
std::mutex gCacheLock;
std::map<std::string, Cached> gCache;

}  // namespace

// ------------------------------------------------------------ The volume

DiscImage::~DiscImage() = default;

bool isDiscImage(const std::string &path) { return kindOf(path, nullptr) != ImageKind::None; }

// A path that exists is the image itself or nothing; one that leads through a file is cut after
// that file. image and inner are set only when the result is true.
bool splitImagePath(const std::string &path, std::string &image, std::string &inner) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return false;
        // A Photo CD file is never taken for an image, whatever its sector 16 holds.
        std::string name = path.substr(path.rfind('/') + 1);
        // The version is dropped first, so "IMG0012.PCD;1" is known by its extension too.
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ";1") == 0) name.resize(name.size() - 2);
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".pcd") == 0) return false;
        if (!isDiscImage(path)) return false;
        image = path;
        inner.clear();
        return true;
    }
    // stat gives ENOTDIR when a part of the path used as a folder is a file, just what
    // "disc.iso/PHOTO_CD" does. Any other error, such as a missing file, means no image is being
    // led into.
    if (errno != ENOTDIR) return false;
    // Grows the prefix one part at a time until it is no folder. For
    // "/d/disc.iso/PHOTO_CD/INFO.PCD", "/d" is passed over, "/d/disc.iso" is the image and
    // "PHOTO_CD/INFO.PCD" the inner path. Starting at 1 skips the slash of an absolute path.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (stat(prefix.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) continue;
        if (!isDiscImage(prefix)) return false;
        image = prefix;
        inner = path.substr(at + 1);
        return true;
    }
    return false;
}

// Null with an empty error means that path is no disc image; null with a message means that it is
// one, or may be, but cannot be read. Callers need to tell the two apart.
std::shared_ptr<DiscImage> DiscImage::open(const std::string &path, std::string &error) {
    error.clear();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(gCacheLock);
    // The key is the path as given, so one image reached by two spellings is opened twice.
    auto it = gCache.find(path);
    // Forked workers read with descriptors of their own; a changed file is read anew.
    if (it != gCache.end() && it->second.pid == getpid() && it->second.dev == st.st_dev &&
        it->second.ino == st.st_ino && it->second.size == st.st_size &&
        it->second.mtime.tv_sec == st.st_mtim.tv_sec && it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return it->second.image;
    std::string text;
    const ImageKind kind = kindOf(path, &text);
    if (kind == ImageKind::None) return nullptr;
    std::shared_ptr<DiscImage> image(new DiscImage);
    image->path_ = path;
    if (kind == ImageKind::Iso || kind == ImageKind::Raw) {
        std::unique_ptr<FileSectors> src(new FileSectors);
        FileSectors::Data d;
        d.path = path;
        d.fd = openInput(path, true);
        if (d.fd < 0) {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        d.size = uint64_t(st.st_size);
        // From here src owns the descriptor, and the returns below close it through src.
        src->files.push_back(d);
        Frame frame = Frame::Cooked;
        if (kind == ImageKind::Raw) {
            uint8_t mode = 0;
            size_t got = 0;
            // Byte 15 of the first frame holds the mode, and the whole file is taken to be in that
            // one layout. Anything but 1 is treated as mode 2, and unpack then refuses frames that
            // are not.
            readFullAt(d.fd, 15, &mode, 1, got);
            frame = mode == 1 ? Frame::Mode1Raw : Frame::Mode2Raw;
        }
        const uint64_t bytes = uint64_t(frameBytes(frame));
        // Rounded up, so that a cut last frame is reported as truncation when read, and capped at
        // 28 bits as for sheets.
        const uint64_t sectors = std::min<uint64_t>((d.size + bytes - 1) / bytes, 0xFFFFFFF);
        src->runs.push_back({0, uint32_t(sectors), 0, 0, frame});
        src->trackStarts.push_back(0);
        // A single file has no list of tracks or sessions, only the start at 0, so mount has to
        // search it for later sessions. This holds for raw images too.
        src->plain = true;
        image->kind_ = kind == ImageKind::Iso ? "ISO 9660 image" : "raw image";
        image->source_.reset(src.release());
    } else if (kind == ImageKind::Cue || kind == ImageKind::Toc) {
        image->source_ = sheetSource(path, text, kind == ImageKind::Cue ? SheetKind::Cue : SheetKind::Toc, error);
        if (!image->source_) return nullptr;
        // The cast holds because sheetSource builds nothing but a FileSectors.
        for (const FileSectors::Data &d : static_cast<const FileSectors &>(*image->source_).files)
            image->dataFiles_.push_back(d.path);
        image->kind_ = kind == ImageKind::Cue ? "raw image with a cue sheet" : "raw image with a TOC file";
    } else {
        CdIo_t *cd = cdio_open(path.c_str(), DRIVER_DEVICE);
        if (cd == nullptr) {
            error = path + ": the drive cannot be read (no disc, or no permission)";
            return nullptr;
        }
        image->source_.reset(new CdioSectors(cd));
        image->kind_ = "disc in a drive";
    }
    // An image goes into the cache only once its volume is found, so one that fails is examined
    // afresh at the next call.
    if (!image->mount(error)) {
        error = path + ": " + error;
        return nullptr;
    }
    // A bounded number kept: each holds descriptors. Those in use stay theirs.
    if (gCache.size() >= kMostKept) {
        // A use count of 1 means that only the cache holds the image. When all are in use nothing
        // is dropped and the map grows past the limit.
        for (auto k = gCache.begin(); k != gCache.end();)
            k = k->second.image.use_count() == 1 ? gCache.erase(k) : std::next(k);
    }
    // Replaces an outdated entry for the same path; whoever still holds the old image keeps it
    // through its shared pointer.
    gCache[path] = Cached{image, getpid(), st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return image;
}

// Drops only the cache's share: the descriptors close when the last user lets go, and the next
// open reads the image anew.
void DiscImage::forget(const std::string &path) {
    std::lock_guard<std::mutex> hold(gCacheLock);
    gCache.erase(path);
}

namespace {

// A primary volume descriptor at sector lsn that can be used.
bool primaryAt(const SectorSource &src, uint32_t lsn, iso9660_pvd_t &pvd) {
    // A sector that cannot be read counts as holding no descriptor. pvd can be overwritten even
    // when the result is false, so mount copies it to best only after a true one.
    uint8_t s[2048];
    std::string ignored;
    if (lsn >= src.end() || !src.read(lsn, 1, s, ignored)) return false;
    if (s[0] != ISO_VD_PRIMARY || std::memcmp(s + 1, ISO_STANDARD_ID, 5) != 0 || s[6] != 1) return false;
    std::memcpy(&pvd, s, sizeof pvd);
    // Extents are used as 2048-byte sector numbers, so another block size would lead to the wrong
    // places. 34 is the shortest directory record: 33 fixed bytes and one of name.
    return iso9660_get_pvd_block_size(&pvd) == int(kSector) && pvd.root_directory_record.length >= 34;
}

// ISO 9660 stores these numbers twice, the little-endian copy first. Reading byte by byte works on
// any processor and at the odd addresses that records have.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Picks the session whose directory is used and sets session_, volumeEnd_ and root_, on which
// find, readFolder and beyond depend.
bool DiscImage::mount(std::string &error) {
    const SectorSource &src = *source_;
    // Each session holds its own volume descriptors from its 16th sector on;
    // the last session's directory shows every picture of the disc.
    std::vector<uint32_t> starts = src.trackStarts;
    iso9660_pvd_t pvd, best;
    bool found = false;
    // Does not stop at the first match: the starts are in order, so the last usable one wins.
    for (uint32_t s : starts)
        if (s <= UINT32_MAX - 16 && primaryAt(src, s + 16, pvd)) {
            best = pvd;
            session_ = s;
            found = true;
        }
    if (src.plain && found) {
        // A plain image of a disc written in sessions: the next session
        // starts after the end of this one's volume and its gap.
        for (int k = 0; k < kMostSessions; ++k) {
            // The volume's size counts from the disc's start or from the session's.
            uint32_t volumeEnd = uint32_t(iso9660_get_pvd_space_size(&best));
            // A session starting at 12000 may give its size as 5000, counted from its own start,
            // or as 17000, counted from the disc's. 5000 is not past 12000, so the start is added
            // and both end at 17000.
            if (volumeEnd <= session_) volumeEnd += session_;
            if (volumeEnd >= src.end()) break;
            bool next = false;
            // Computed in 64 bits so that a huge volume size cannot wrap. The extra 16 are the
            // sectors between a session's start and its descriptor.
            const uint32_t last = std::min<uint64_t>(src.end(), uint64_t(volumeEnd) + kSessionGap + 16);
            uint8_t chunk[64 * 2048];
            for (uint32_t at = volumeEnd; at < last && !next; at += 64) {
                const uint32_t n = std::min<uint32_t>(64, last - at);
                std::string ignored;
                // A read that fails ends the search without failing the mount; the session found
                // so far is kept.
                if (!src.read(at, n, chunk, ignored)) break;
                for (uint32_t i = 0; i < n && !next; ++i) {
                    const uint8_t *s = chunk + size_t(i) * 2048;
                    // A later session's tree is addressed from the disc's start, past
                    // its own descriptors; an ISO image stored as a file on the disc
                    // counts from its own start.
                    if (s[0] == ISO_VD_PRIMARY && std::memcmp(s + 1, ISO_STANDARD_ID, 5) == 0 && at + i >= 16 &&
                        primaryAt(src, at + i, pvd) &&
                        le32(reinterpret_cast<const uint8_t *>(&pvd.root_directory_record) + 2) > at + i) {
                        // A descriptor at 20016 whose root folder is at 20020 gets here. One with
                        // its root at 18 belongs to an image stored as a file and does not.
                        best = pvd;
                        // The descriptor is the session's 16th sector counting from 0; the test
                        // for at + i >= 16 above keeps this from going below zero.
                        session_ = at + i - 16;
                        next = true;
                    }
                }
            }
            if (!next) break;
        }
    }
    if (!found) {
        error = "no ISO 9660 volume descriptor where a session starts";
        return false;
    }
    // The same rule as in the search, applied to the session chosen. beyond uses it to tell a
    // truncated image from a bad address.
    volumeEnd_ = uint32_t(iso9660_get_pvd_space_size(&best));
    if (volumeEnd_ <= session_) volumeEnd_ += session_;
    // In a directory record the extent's sector is at byte 2 and the length in bytes at byte 10.
    const uint8_t *root = reinterpret_cast<const uint8_t *>(&best.root_directory_record);
    root_.name = "";
    root_.folder = true;
    root_.lsn = le32(root + 2);
    root_.size = le32(root + 10);
    return true;
}

// Reads a folder's extent whole and turns its records into entries. Damaged records are left out
// and do not fail the folder; limits and read errors do. Messages carry no folder name, which find
// and list put in front.
bool DiscImage::readFolder(uint32_t lsn, uint32_t size, std::vector<File> &files, std::string &error) const {
    files.clear();
    // Checked before the rounding below, which could otherwise wrap for a size near 4 GiB.
    if (size > kMostFolderBytes) {
        error = "a folder of " + std::to_string(size) + " bytes: too large";
        return false;
    }
    const uint32_t sectors = (size + kSector - 1) / kSector;
    // The extent must lie wholly in the image, tested by subtraction to avoid wrapping, before
    // memory is taken for it.
    if (lsn >= source_->end() || sectors > source_->end() - lsn) {
        error = "a folder whose " + beyond(lsn, uint64_t(lsn) + sectors);
        return false;
    }
    std::vector<uint8_t> data(size_t(sectors) * kSector);
    if (!source_->read(lsn, sectors, data.data(), error)) return false;
    for (uint32_t s = 0; s < sectors; ++s) {
        const uint8_t *sector = data.data() + size_t(s) * kSector;
        // Records do not cross from one sector to the next, so each sector is walked by itself.
        // The condition keeps the 33 fixed bytes of a record inside it.
        for (uint32_t p = 0; p + 33 < kSector;) {
            const uint8_t len = sector[p];
            if (len == 0) break;  // the rest of the sector is padding
            // With a length that cannot be right the next record's place is unknown, so the rest
            // of this sector is given up and the walk resumes with the next.
            if (len < 34 || p + len > kSector) break;
            const uint8_t *r = sector + p;
            p += len;
            const uint8_t nameLen = r[32];
            // The name has to fit in its record, or bytes of the next one would be taken for it.
            if (33u + nameLen > len || nameLen == 0) continue;
            if (nameLen == 1 && (r[33] == 0 || r[33] == 1)) continue;  // itself and its parent
            char raw[256] = {}, shown[256] = {};
            std::memcpy(raw, r + 33, nameLen);
            // A zero byte inside the name would end the string early and show a different name.
            if (std::memchr(raw, '\0', nameLen) != nullptr) continue;
            // Gives the name as a listing shows it: "INFO.PCD;1" becomes "info.pcd". find strips
            // the version and the final dot from what it looks for to match this.
            iso9660_name_translate_ext(raw, shown, 0);
            File f;
            f.name = shown;
            f.folder = (r[25] & ISO_DIRECTORY) != 0;
            f.lsn = le32(r + 2);
            f.size = le32(r + 10);
            // A name with a slash could not be found again, since find splits paths there, and the
            // dot names would be taken for steps in a path.
            if (f.name.empty() || f.name == "." || f.name == ".." || f.name.find('/') != std::string::npos) continue;
            files.push_back(f);
            // The byte limit alone would let through over 120000 of the shortest records.
            if (files.size() > kMostEntries) {
                error = "a folder of more than " + std::to_string(kMostEntries) + " entries";
                return false;
            }
        }
    }
    // Callers get name order, by byte value; find takes the first match in it when names differ
    // only in case.
    std::sort(files.begin(), files.end(), [](const File &a, const File &b) { return a.name < b.name; });
    return true;
}

// Walks from the root one part at a time, reading each folder anew. An empty path gives the root
// itself, and file is set only on success.
bool DiscImage::find(const std::string &inner, File &file, std::string &error) const {
    File at = root_;
    // The extents of the folders passed through so far, to notice one that leads back.
    std::vector<uint32_t> above{root_.lsn};
    std::string walked;
    size_t start = 0;
    int depth = 0;
    // The comparison includes equality so that an empty path or a final slash yields one empty
    // part, which is skipped; start then passes the end.
    while (start <= inner.size()) {
        size_t end = inner.find('/', start);
        if (end == std::string::npos) end = inner.size();
        std::string part = inner.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // No path climbs with "..": it is answered as a missing file.
        if (part == ".." || ++depth > kMostDepth) {
            error = inner + ": no such file in the image";
            return false;
        }
        // Cuts ";1" or any other number, so a name copied with its version is found. "README.;1"
        // becomes "README." here and "README" after the next step.
        const size_t semi = part.rfind(';');
        if (semi != std::string::npos && part.find_first_not_of("0123456789", semi + 1) == std::string::npos)
            part.resize(semi);
        if (!part.empty() && part.back() == '.') part.pop_back();
        if (!at.folder) {
            error = walked + ": not a folder";
            return false;
        }
        std::vector<File> files;
        if (!readFolder(at.lsn, at.size, files, error)) {
            error = (walked.empty() ? "the root folder" : walked) + ": " + error;
            return false;
        }
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const File &f) { return strcasecmp(f.name.c_str(), part.c_str()) == 0; });
        walked += (walked.empty() ? "" : "/") + part;
        if (it == files.end()) {
            error = walked + ": no such file in the image";
            return false;
        }
        // A damaged directory can point a folder at one of its ancestors; following it would let a
        // path go round without end.
        if (it->folder && std::find(above.begin(), above.end(), it->lsn) != above.end()) {
            error = walked + ": the folder leads back to one that holds it (a loop)";
            return false;
        }
        // A copy, since files is gone at the end of this turn.
        at = *it;
        above.push_back(at.lsn);
    }
    file = at;
    return true;
}

// find puts the path into its own messages, so only those of readFolder need it added here.
bool DiscImage::list(const std::string &folder, std::vector<File> &files, std::string &error) const {
    File f;
    if (!find(folder, f, error)) return false;
    if (!f.folder) {
        error = folder + ": not a folder";
        return false;
    }
    if (!readFolder(f.lsn, f.size, files, error)) {
        error = (folder.empty() ? "the root folder" : folder) + ": " + error;
        return false;
    }
    return true;
}

// Words the message for sectors the caller has already found to be out of reach; end is one past
// the last. Returned without a subject, so callers write "its " or "a folder whose " before it.
std::string DiscImage::beyond(uint64_t first, uint64_t end) const {
    const std::string range = "sectors " + std::to_string(first) + " to " + std::to_string(end);
    const uint32_t held = source_->end();
    // Inside the volume's own size the sectors should exist and the file was cut short: with
    // 300000 sectors in the volume and 200000 held, 250000 to 250100 are missing. Past that size
    // the address itself is out of range.
    if (end <= volumeEnd_)
        return range + " are missing: the image is truncated (it holds " + std::to_string(held) + " of the " +
               std::to_string(volumeEnd_) + " sectors of its volume)";
    return range + " lie beyond the end of the image (" + std::to_string(held) + " sectors)";
}

// Reads n bytes of a file's extent, which lies in consecutive sectors. f has to come from find or
// list of this same image, as its sector means nothing elsewhere.
bool DiscImage::read(const File &f, uint64_t offset, void *into, size_t n, std::string &error) const {
    // Written as a subtraction so that a huge n cannot wrap round and pass.
    if (offset > f.size || n > f.size - offset) {
        error = "read past the end of the file";
        return false;
    }
    // Has to come before the next step, where offset + n - 1 would wrap for an empty read at
    // offset 0.
    if (n == 0) return true;
    // For a file at sector 1000, 2000 bytes at offset 3000 run from 1000 + 3000 / 2048 = 1001 to
    // 1000 + 4999 / 2048 = 1002, with 952 bytes to skip in the first.
    const uint64_t first = f.lsn + offset / kSector, last = f.lsn + (offset + n - 1) / kSector;
    // Tests only the sectors this read needs, so the first part of a file in a truncated image can
    // still be read. The message gives the range of the whole file.
    if (last >= source_->end()) {
        error = "its " + beyond(f.lsn, f.lsn + (uint64_t(f.size) + 2047) / 2048);
        return false;
    }
    uint8_t *out = static_cast<uint8_t *>(into);
    uint64_t lsn = first;
    size_t skip = size_t(offset % kSector);
    std::vector<uint8_t> buf(64 * kSector);
    while (n > 0) {
        const uint32_t count = uint32_t(std::min<uint64_t>(64, last - lsn + 1));
        // Only the first chunk can have bytes to skip and only the last can be wanted in part;
        // those two go through buf, so nothing is written past the caller's n bytes.
        if (skip == 0 && n >= size_t(count) * kSector) {
            // Whole sectors straight into place.
            if (!source_->read(uint32_t(lsn), count, out, error)) return false;
            out += size_t(count) * kSector;
            n -= size_t(count) * kSector;
        } else {
            if (!source_->read(uint32_t(lsn), count, buf.data(), error)) return false;
            // In the example above both sectors are read, 4096 - 952 = 3144 bytes are on hand, and
            // the 2000 wanted are taken.
            const size_t take = std::min(n, size_t(count) * kSector - skip);
            std::memcpy(out, buf.data() + skip, take);
            out += take;
            n -= take;
            skip = 0;
        }
        lsn += count;
    }
    return true;
}

}  // namespace picture
