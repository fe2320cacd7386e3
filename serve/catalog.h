// The image packs a server publishes: found once below its root, each under
// a stable, URL-safe identifier. Requests name identifiers, never paths, so
// nothing but these files can be reached.
#ifndef PCDSERVE_CATALOG_H
#define PCDSERVE_CATALOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct stat;

namespace pcdserve {

// Which file a path names, and which version of it: a file replaced,
// rewritten or touched is another.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modified = 0;  // bytes; nanoseconds since 1970
    static FileIdentity of(const struct stat &st);
    bool operator==(const FileIdentity &o) const {
        return device == o.device && inode == o.inode && size == o.size && modified == o.modified;
    }
    bool operator!=(const FileIdentity &o) const { return !(*this == o); }
    std::string text() const;  // for cache keys and validators
};

// An image as a request sees it (the catalogue keeps a compact record).
struct Image {
    std::string id;
    std::string path;       // resolved, inside the root
    std::string label;      // the path below the root, for people
    std::string disc;       // the disc's information file, or empty for a loose pack
    std::string overview;   // the disc's overview pack, or empty
    int number = 0;         // the image's number on its disc (from 1); 0 when loose
    int discIndex = -1;     // its disc in Catalog::discs(), or -1 when loose
    // Facts of the pack, read when it was found.
    int32_t mask = 0;       // resolutions it can serve (bit r: resolution r)
    int fullRes = 0;        // the highest of them (6 with usable extension files)
    int upright = 0;        // transform code that shows it upright
    int32_t width = 0, height = 0;  // upright, at fullRes
    FileIdentity identity;  // of the pack the facts were read from
    std::string extension;  // its extension folder below the root, or empty
    bool checked = false;   // its readable resolutions checked (else as its header says)
};

// The files of one image opened beneath the root for one request. Their
// paths (/proc/self/fd/N) name exactly those files, whatever is renamed or
// linked meanwhile; a pack inside a disc image is read by its path in the
// image, the image file itself checked to lie beneath the root.
class OpenImage {
public:
    OpenImage() = default;
    ~OpenImage();
    OpenImage(const OpenImage &) = delete;
    OpenImage &operator=(const OpenImage &) = delete;
    std::string pack() const;       // the pack for the picture library
    std::string extension() const;  // its extension folder, "-" for none ("" in a disc image)
    std::string overview() const;   // the disc's overview pack, or empty

private:
    friend class Catalog;
    static std::string self(int fd);
    int pack_ = -1, extension_ = -1, overview_ = -1;
    std::string insideImage_;  // the pack's path, when it lies in a disc image
    std::string overviewInImage_;
};

// A disc folder found below the root, with the images found on it.
struct Disc {
    std::string id;        // URL-safe: the serial, else the folder's path below the root
    std::string label;     // the folder below the root, for people
    std::string info;      // the information file, or empty
    std::string overview;  // the overview pack, or empty
    std::string serial;    // from the information file, as written
    uint32_t created = 0, modified = 0;  // from the information file (0: unknown)
    int imageCount = 0;    // as the information file says
    std::vector<uint32_t> images;  // indices in the catalogue, in number order
};

class Catalog {
public:
    // Finds every image pack below root (disc folders, images folders, loose
    // packs); false with a message when root cannot be read. The records
    // take at most maxBytes (0: a quarter of the machine's memory); the
    // packs found beyond are left out, and said so once.
    bool scan(const std::string &root, std::string &error, size_t maxBytes = 0);
    Catalog() = default;
    ~Catalog();
    Catalog(const Catalog &) = delete;  // its sets refer to its own text
    Catalog &operator=(const Catalog &) = delete;
    size_t size() const { return records_.size(); }
    // The index of the image of id, or -1.
    long indexOf(std::string_view id) const;
    bool contains(std::string_view id) const { return indexOf(id) >= 0; }
    // The image of id (or index) as its pack is now, its files opened
    // beneath the root (nothing outside it can be reached at any time). The
    // pack's facts are read again, and kept, when its identity has changed
    // since they were read. False when it is gone, leads out or can no
    // longer be served.
    bool open(const std::string &id, Image &image, OpenImage &files) const;
    bool open(size_t index, Image &image, OpenImage &files) const;
    // Checks the pack at index for every process that shares the
    // catalogue, unless one has already; false when it is checked
    // already or cannot be served.
    bool checkAhead(size_t index) const;
    // The image at index with its facts as last read.
    Image current(size_t index) const;
    std::string_view id(size_t index) const { return text(records_[index].id); }
    int discOf(size_t index) const { return records_[index].discIndex; }
    const std::vector<Disc> &discs() const { return discs_; }
    const Disc *findDisc(const std::string &id) const;
    // Caps every image at resolution res (1..6): nothing above it is served.
    void cap(int res);
    const std::string &root() const { return root_; }
    // The bytes the records take, and the packs left out for want of room.
    size_t bytes() const;
    size_t leftOut() const { return leftOut_; }

private:
    // The facts of a pack checked by any process forked after the scan,
    // in memory they all share: each pack is checked once, not by every
    // worker. A slot is written by the one process that claims it.
    struct Checked {
        std::atomic<uint32_t> state;  // 0 free, 1 being written, 2 ready
        uint8_t mask, fullRes, upright;
        int32_t width, height;
        FileIdentity identity;
    };
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "the slots are shared between processes");
    bool openAt(size_t index, Image &image, OpenImage &files, bool keep) const;
    bool sharedFacts(size_t index, const FileIdentity &identity, Image &image) const;
    void shareFacts(size_t index, const Image &image) const;
    void unmapChecked();
    Checked *checked_ = nullptr;  // one a record, or null (no shared memory)
    size_t checkedBytes_ = 0;

    // One image in 64 bytes; its texts are offsets in text_.
    struct Record {
        FileIdentity identity;
        uint32_t id = 0, path = 0, label = 0, extension = 0;  // path below the root unless it begins with '/'
        uint32_t number = 0;
        int32_t discIndex = -1;
        uint16_t width = 0, height = 0;
        uint8_t mask = 0, fullRes = 0, upright = 0;
        bool checked = false;
        // The facts of the pack as im holds them.
        void keepFacts(const Image &im) {
            mask = uint8_t(im.mask);
            fullRes = uint8_t(im.fullRes);
            upright = uint8_t(im.upright);
            width = uint16_t(im.width);
            height = uint16_t(im.height);
            checked = im.checked;
        }
    };
    static_assert(sizeof(Record) == 64, "a record is kept for every pack");
    // Texts in text_ named by offset, compared as text.
    struct TextHash {
        const std::string *text;
        size_t operator()(uint32_t at) const { return std::hash<std::string_view>()(text->data() + at); }
    };
    struct TextEqual {
        const std::string *text;
        bool operator()(uint32_t a, uint32_t b) const {
            return std::string_view(text->data() + a) == std::string_view(text->data() + b);
        }
    };
    using TextSet = std::unordered_set<uint32_t, TextHash, TextEqual>;

    std::string_view text(uint32_t at) const { return std::string_view(text_.data() + at); }
    uint32_t append(std::string_view s);  // its offset in text_
    bool full(size_t more) const;         // no room for a record of that many text bytes
    Image imageOf(const Record &r) const;
    void walk(const std::string &dir, const std::string &label, int depth);
    void addDisc(const std::string &dir, const std::string &label);
    void addPack(const std::string &path, const std::string &label, const std::string &discId, int number,
                 int discIndex);
    int openBelow(const std::string &path) const;
    std::string extensionBelow(const std::string &path);  // a regular file, opened beneath the root
    std::string root_;
    std::string below_;  // root_ and a '/'
    int rootFd_ = -1;
    int cap_ = 0;
    size_t maxBytes_ = 0;
    // The records; the facts of one are read again, under mutex_, when its
    // pack has changed or is first checked.
    mutable std::vector<Record> records_;
    std::string text_;  // every text of the records, each ended by a NUL
    mutable std::mutex mutex_;
    std::vector<Disc> discs_;
    std::vector<uint32_t> byId_;  // in records_, in identifier order
    size_t leftOut_ = 0;
    std::string firstLeftOut_;
    // While scanning: identifiers and paths taken, the loose packs (path and
    // label, in looseText_), folders walked, folders read (entry name as
    // matched, as written; the last few).
    TextSet ids_{0, TextHash{&text_}, TextEqual{&text_}};
    TextSet paths_{0, TextHash{&text_}, TextEqual{&text_}};
    std::unordered_set<std::string> discIds_;
    std::string looseText_;
    std::vector<uint32_t> loose_;
    std::set<std::pair<uint64_t, uint64_t>> visited_;  // device, inode of folders walked
    std::map<std::string, std::map<std::string, std::string>> listings_;
};

// The resolved path when path exists and lies in root (itself or below it,
// after every link is followed); empty otherwise.
std::string resolveInside(const std::string &root, const std::string &path);

// The identifier of the manifest of the loose packs; no disc takes it.
constexpr const char *kLooseId = "loose";

// An identifier from text: letters, digits, '-', '.' and '_' kept, '/'
// becomes '~', anything else '_'.
std::string safeId(const std::string &text);

}  // namespace pcdserve

#endif
