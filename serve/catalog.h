// The image packs a server publishes: found once below its root, each under
// a stable, URL-safe identifier. Requests name identifiers, never paths, so
// nothing but these files can be reached.
#ifndef PCDSERVE_CATALOG_H
#define PCDSERVE_CATALOG_H

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pcdserve {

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
    const Image *find(const std::string &id) const;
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
    std::string root_;
    std::vector<Image> images_;
    std::vector<Disc> discs_;
    std::map<std::string, size_t> byId_;
    std::set<std::string> paths_;
    std::vector<std::pair<std::string, std::string>> loose_;  // path, label
    std::vector<std::pair<uint64_t, uint64_t>> visited_;  // device, inode of folders walked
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
