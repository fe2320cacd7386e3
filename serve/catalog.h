// The image packs a server publishes: found once below its root, each under
// a stable, URL-safe identifier. Requests name identifiers, never paths, so
// nothing but these files can be reached.
#ifndef PCDSERVE_CATALOG_H
#define PCDSERVE_CATALOG_H

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
    std::string serial;    // from the information file, as written
    uint32_t created = 0, modified = 0;  // from the information file (0: unknown)
    int imageCount = 0;    // as the information file says
    std::vector<size_t> images;  // in Catalog::images(), in number order
};

class Catalog {
public:
    // Finds every image pack below root (disc folders, images folders, loose
    // packs); false with a message when root cannot be read.
    bool scan(const std::string &root, std::string &error);
    ~Catalog();
    const Image *find(const std::string &id) const;
    // The image of id as its pack is now, its files opened beneath the root
    // (nothing outside it can be reached at any time). The pack's facts are
    // read again, and kept, when its identity has changed since they were
    // read. False when it is gone, leads out or can no longer be served.
    bool open(const std::string &id, Image &image, OpenImage &files) const;
    // images()[index] with its facts as last read.
    Image current(size_t index) const;
    const std::vector<Image> &images() const { return images_; }
    const std::vector<Disc> &discs() const { return discs_; }
    const Disc *findDisc(const std::string &id) const;
    // Caps every image at resolution res (1..6): nothing above it is served.
    void cap(int res);
    const std::string &root() const { return root_; }

private:
    void walk(const std::string &dir, const std::string &label, int depth);
    void addDisc(const std::string &dir, const std::string &label);
    void addPack(const std::string &path, const std::string &label, const std::string &discId,
                 const std::string &disc, const std::string &overview, int number, int discIndex);
    int openBelow(const std::string &path) const;
    std::string extensionBelow(const std::string &path);  // a regular file, opened beneath the root
    std::string root_;
    int rootFd_ = -1;
    int cap_ = 0;
    std::vector<Image> images_;
    mutable std::mutex mutex_;
    mutable std::map<size_t, Image> changed_;  // facts read again since the scan
    std::vector<Disc> discs_;
    std::vector<uint32_t> byId_;  // in images_, in identifier order
    std::set<std::string> ids_;    // taken, while scanning
    std::set<std::string> paths_;
    std::vector<std::pair<std::string, std::string>> loose_;  // path, label
    std::set<std::pair<uint64_t, uint64_t>> visited_;  // device, inode of folders walked
    // The folders read while scanning: entry name as matched, as written.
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
