// Finding the packs below the root. Every path kept is resolved and checked
// to lie inside the root, so links leading out are left behind.
#include "catalog.h"

#include "convert.h"
#include "files.h"
#include "info.h"
#include "naming.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcdserve {

namespace {

constexpr int kMaxDepth = 8;
constexpr size_t kMaxImages = 100000;

// The information file's facts into disc, and the serial as an identifier
// (made of its bytes as stored); empty when there is none to read.
std::string readDiscInfo(const std::string &infoFile, Disc &disc) {
    PCDdiscInfo info;
    if (infoFile.empty() || picture::readDiscInfo(infoFile, info) != pcdStatusOk) return "";
    disc.serial = picture::textField(info.serialNumber, sizeof info.serialNumber);
    disc.created = info.creationTime;
    disc.modified = info.modificationTime;
    disc.imageCount = info.imageCount;
    std::string s;
    for (size_t i = 0; i < sizeof info.serialNumber && info.serialNumber[i] != 0; ++i) s += info.serialNumber[i];
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return safeId(s);
}

// The number in a pack's name (img0007.pcd: 7), or 0.
int numberInName(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    int n = 0, digits = 0;
    for (char c : name) {
        if (c == '.') break;
        if (std::isdigit(static_cast<unsigned char>(c))) {
            if (++digits > 6) return 0;
            n = n * 10 + (c - '0');
        } else if (digits > 0) {
            return 0;
        }
    }
    return n;
}

bool endsWithPcd(const std::string &name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".pcd") == 0;
}

// The facts of the pack at path (with its extension folder, "-" for none,
// or empty for the toolkit's own search beside it); false when it cannot
// be served at all. Without check only what its header says (what listing
// needs); the readable resolutions are checked on first use.
bool readFacts(const std::string &path, const std::string &extension, Image &im, bool check = true) {
    picture::PackFile pack;
    std::string message;
    if (pack.open(path, message, extension) != pcdStatusOk) return false;
    im.upright = pack.rotation();
    if (check) {
        // Only what it can serve: a truncated pack or unusable extension
        // files leave out what cannot be decoded.
        const picture::PackFile::Readable &readable = pack.readable();
        if (readable.best < 1) return false;
        im.mask = readable.mask;
        im.fullRes = readable.best;
    } else {
        im.mask = pack.stored();
        im.fullRes = PCDhighestResolution(im.mask);
        if (im.fullRes < 1) return false;
    }
    im.checked = check;
    PCDresolutionSize(im.fullRes, im.upright, &im.width, &im.height);
    return true;
}

// A name as a folder's entries are matched: in any case, without an
// ISO 9660 version.
std::string entryKey(const std::string &name) {
    std::string k = name;
    const size_t semi = k.rfind(';');
    if (semi != std::string::npos && semi + 1 < k.size() &&
        std::all_of(k.begin() + long(semi) + 1, k.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        k.erase(semi);
    for (char &c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

void capAt(Image &im, int res) {
    if (res <= 0 || im.fullRes <= res) return;
    im.fullRes = res;
    im.mask &= (2 << res) - 1;
    PCDresolutionSize(im.fullRes, im.upright, &im.width, &im.height);
}

}  // namespace

// The folder the toolkit looks in for the extension of the pack at path
// (BASE/ipe/NAME, each name in any case), below root; empty when there is
// none there. Each folder is read once a scan.
std::string Catalog::extensionBelow(const std::string &path) {
    char derived[1024];
    std::string rest;
    if (PCDmakeIpeFileDir(derived, path.c_str()) == nullptr || !relativeTo(root_, derived, rest) || rest.empty())
        return "";
    std::string at = root_;
    for (size_t from = 0; from <= rest.size() && !at.empty();) {
        size_t slash = rest.find('/', from);
        if (slash == std::string::npos) slash = rest.size();
        auto listed = listings_.find(at);
        if (listed == listings_.end()) {
            std::map<std::string, std::string> names;
            if (DIR *d = opendir(at.c_str())) {
                while (dirent *e = readdir(d)) names.emplace(entryKey(e->d_name), e->d_name);
                closedir(d);
            }
            listed = listings_.emplace(at, std::move(names)).first;
        }
        auto entry = listed->second.find(entryKey(rest.substr(from, slash - from)));
        at = entry == listed->second.end() ? "" : at + "/" + entry->second;
        from = slash + 1;
    }
    std::string found;
    return !at.empty() && relativeTo(root_, at, found) ? found : "";
}


std::string safeId(const std::string &text) {
    std::string id;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') id += c;
        else id += c == '/' ? '~' : '_';
    }
    return id;
}

std::string resolveInside(const std::string &root, const std::string &path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return "";
    const std::string real = buf;
    if (real == root || (real.compare(0, root.size(), root) == 0 && real.size() > root.size() &&
                         (root == "/" || real[root.size()] == '/')))
        return real;
    return "";
}

FileIdentity FileIdentity::of(const struct stat &st) {
    FileIdentity f;
    f.device = uint64_t(st.st_dev);
    f.inode = uint64_t(st.st_ino);
    f.size = int64_t(st.st_size);
    f.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

std::string FileIdentity::text() const {
    return std::to_string(device) + ":" + std::to_string(inode) + ":" + std::to_string(size) + ":" +
           std::to_string(modified);
}

OpenImage::~OpenImage() {
    for (int fd : {pack_, extension_, overview_})
        if (fd >= 0) close(fd);
}

std::string OpenImage::self(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string OpenImage::pack() const { return insideImage_.empty() ? self(pack_) : insideImage_; }

std::string OpenImage::extension() const {
    return !insideImage_.empty() ? "" : extension_ >= 0 ? self(extension_) : "-";
}

std::string OpenImage::overview() const {
    return !overviewInImage_.empty() ? overviewInImage_ : overview_ >= 0 ? self(overview_) : "";
}

Catalog::~Catalog() {
    if (rootFd_ >= 0) close(rootFd_);
}

int Catalog::openBelow(const std::string &path) const {
    std::string rest;
    if (!relativeTo(root_, path, rest) || rest.empty()) return -1;
    return openFileBeneath(rootFd_, rest);
}

Image Catalog::current(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = changed_.find(index);
    return it != changed_.end() ? it->second : images_[index];
}

bool Catalog::open(const std::string &id, Image &image, OpenImage &files) const {
    const Image *found = find(id);
    if (found == nullptr) return false;
    const size_t index = size_t(found - images_.data());
    image = current(index);
    struct stat st;
    std::string file, inner;
    if (picture::splitImagePath(image.path, file, inner)) {
        // Read from the image by its path: the image file must be the one
        // that lies beneath the root.
        files.pack_ = openBelow(file);
        struct stat now;
        if (files.pack_ < 0 || fstat(files.pack_, &st) != 0 || stat(file.c_str(), &now) != 0 ||
            now.st_dev != st.st_dev || now.st_ino != st.st_ino || !picture::statDiscFile(image.path, st))
            return false;
        files.insideImage_ = image.path;
        files.overviewInImage_ = image.overview;
    } else {
        files.pack_ = openBelow(image.path);
        if (files.pack_ < 0 || fstat(files.pack_, &st) != 0) return false;
        if (!image.extension.empty()) files.extension_ = openBeneath(rootFd_, image.extension, O_RDONLY | O_DIRECTORY);
        if (!image.overview.empty()) files.overview_ = openBelow(image.overview);
    }
    const FileIdentity identity = FileIdentity::of(st);
    if (identity == image.identity && image.checked) return true;
    // Replaced or rewritten: what it holds now, for this request and the next.
    if (!readFacts(files.pack(), files.extension(), image)) return false;
    capAt(image, cap_);
    image.identity = identity;
    std::lock_guard<std::mutex> lock(mutex_);
    changed_[index] = image;
    return true;
}

bool Catalog::scan(const std::string &root, std::string &error) {
    char buf[PATH_MAX];
    struct stat st;
    if (realpath(root.c_str(), buf) == nullptr || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = root + ": not a folder that can be read";
        return false;
    }
    root_ = buf;
    if (rootFd_ >= 0) close(rootFd_);
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        error = root + ": not a folder that can be read";
        return false;
    }
    images_.clear();
    changed_.clear();
    discs_.clear();
    byId_.clear();
    ids_.clear();
    paths_.clear();
    visited_.clear();
    walk(root_, "", 0);
    // Loose packs last: a disc's pack reached again through a link keeps
    // the disc's identifier.
    for (const auto &l : loose_) addPack(l.first, l.second, "", "", "", 0, -1);
    // The images by identifier, as a sorted index: a tenth of a map's size.
    byId_.resize(images_.size());
    for (size_t i = 0; i < images_.size(); ++i) byId_[i] = uint32_t(i);
    std::sort(byId_.begin(), byId_.end(), [this](uint32_t a, uint32_t b) { return images_[a].id < images_[b].id; });
    images_.shrink_to_fit();
    // What only the walk needed goes: the catalogue is kept by every worker.
    ids_ = {};
    loose_ = {};
    listings_ = {};
    paths_ = {};
    visited_ = {};
    return true;
}

const Image *Catalog::find(const std::string &id) const {
    auto it = std::lower_bound(byId_.begin(), byId_.end(), id,
                               [this](uint32_t i, const std::string &key) { return images_[i].id < key; });
    return it != byId_.end() && images_[*it].id == id ? &images_[*it] : nullptr;
}

const Disc *Catalog::findDisc(const std::string &id) const {
    for (const Disc &d : discs_)
        if (d.id == id) return &d;
    return nullptr;
}

void Catalog::cap(int res) {
    cap_ = res;
    for (Image &im : images_) capAt(im, res);
}

void Catalog::walk(const std::string &dir, const std::string &label, int depth) {
    struct stat st;
    if (depth > kMaxDepth || stat(dir.c_str(), &st) != 0) return;
    const std::pair<uint64_t, uint64_t> me{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (!visited_.insert(me).second) return;

    picture::DiscLayout disc;
    const bool isDisc = picture::findDisc(dir, disc);
    if (isDisc) addDisc(dir, label);
    // Plain files and folders are taken as listed (the folder is resolved
    // already); only links and the unknown are resolved and asked about.
    std::vector<std::pair<std::string, unsigned char>> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back({e->d_name, e->d_type});
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    auto look = [&](const std::pair<std::string, unsigned char> &n, std::string &path) {
        if (n.second == DT_REG || n.second == DT_DIR) {
            path = dir + "/" + n.first;
            st.st_mode = n.second == DT_DIR ? S_IFDIR : S_IFREG;
            return true;
        }
        path = resolveInside(root_, dir + "/" + n.first);
        return !path.empty() && stat(path.c_str(), &st) == 0;
    };
    // A raw image's data file is the disc its sheet makes, not one of its own.
    std::set<std::string> sheetData;
    std::string path;
    for (const auto &n : names) {
        if (!endsWithPcd(n.first) && look(n, path) && S_ISREG(st.st_mode) && picture::isDiscImage(path))
            for (const std::string &f : picture::imageDataFiles(path)) sheetData.insert(f);
    }
    for (const auto &n : names) {
        const std::string &name = n.first;
        if (!look(n, path)) continue;
        const std::string sub = label.empty() ? name : label + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (!(isDisc && disc.photoCd == dir + "/" + name) && !(isDisc && disc.photoCd == dir))
                walk(path, sub, depth + 1);
        } else if (S_ISREG(st.st_mode) && endsWithPcd(name) &&
                   picture::detectKind(path) == picture::PcdKind::ImagePack) {
            loose_.push_back({path, sub});
        } else if (S_ISREG(st.st_mode) && !endsWithPcd(name) && !sheetData.count(path) &&
                   picture::isDiscImage(path)) {
            // A disc image is labelled as the same disc copied into a
            // folder of the image's name without its extension.
            const size_t dot = sub.rfind('.');
            const size_t slash = sub.rfind('/');
            const std::string trouble = picture::discImageTrouble(path);
            // Said by its path below the root, as labels are.
            const bool below = trouble.compare(0, root_.size() + 1, root_ + "/") == 0;
            if (!trouble.empty())
                std::fprintf(stderr, "pcdtool serve: %s (left out)\n",
                             picture::shown(below ? trouble.substr(root_.size() + 1) : trouble).c_str());
            else
                addDisc(path, dot != std::string::npos && (slash == std::string::npos || dot > slash) ? sub.substr(0, dot)
                                                                                                   : sub);
        }
    }
}

void Catalog::addDisc(const std::string &dir, const std::string &label) {
    picture::DiscLayout disc;
    picture::findDisc(dir, disc);
    // The files inside an image lie where the image lies, already resolved.
    auto inside = [&](const std::string &p) { return p.empty() || !disc.image.empty() ? p : resolveInside(root_, p); };
    const std::string info = inside(disc.infoFile), overview = inside(disc.overview);
    Disc d;
    d.label = label;
    d.info = info;
    const std::string serial = readDiscInfo(info, d);
    // The serial names the disc; the folder's path when there is none or
    // another disc has it already (two copies of one disc).
    auto taken = [&](const std::string &id) { return id == kLooseId || findDisc(id) != nullptr; };
    d.id = serial;
    if (d.id.empty() || taken(d.id)) {
        const std::string base = label.empty() ? "disc" : safeId(label);
        d.id = base;
        for (int k = 2; taken(d.id); ++k) d.id = base + "-" + std::to_string(k);
    }
    const int index = int(discs_.size());
    discs_.push_back(d);
    for (size_t i = 0; i < disc.packs.size(); ++i) {
        const std::string path = inside(disc.packs[i]);
        if (path.empty()) continue;
        const int number = numberInName(path) > 0 ? numberInName(path) : int(i + 1);
        std::string sub = disc.packs[i].substr(dir.size() + 1);
        addPack(path, label.empty() ? sub : label + "/" + sub, serial, info, overview, number, index);
    }
}

void Catalog::addPack(const std::string &path, const std::string &label, const std::string &discId,
                      const std::string &disc, const std::string &overview, int number, int discIndex) {
    if (images_.size() >= kMaxImages) return;
    if (!paths_.insert(path).second) return;  // reached twice through links
    Image im;
    im.path = path;
    im.label = label;
    im.disc = disc;
    im.overview = overview;
    im.number = number;
    im.discIndex = discIndex;
    struct stat st;
    if (!picture::statDiscFile(path, st)) return;
    im.identity = FileIdentity::of(st);
    const bool inImage = picture::insideImage(path);
    if (!inImage) im.extension = extensionBelow(path);
    if (!readFacts(path, inImage ? "" : im.extension.empty() ? "-" : root_ + "/" + im.extension, im, false)) return;

    // The disc's serial and the image number; the path when that is not
    // there or already taken (two copies of one disc).
    char num[16];
    std::snprintf(num, sizeof num, "%04d", number);
    std::string id = discId.empty() ? "" : discId + "-" + num;
    if (id.empty() || ids_.count(id)) {
        id = safeId(label.size() > 4 && endsWithPcd(label) ? label.substr(0, label.size() - 4) : label);
        for (int k = 2; ids_.count(id); ++k) id = safeId(label) + "-" + std::to_string(k);
    }
    im.id = id;
    if (discIndex >= 0) discs_[size_t(discIndex)].images.push_back(images_.size());
    ids_.insert(id);
    images_.push_back(im);
}

}  // namespace pcdserve
