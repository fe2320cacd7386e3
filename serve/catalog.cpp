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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pcdserve {

namespace {

constexpr int kMaxDepth = 8;
constexpr size_t kListingsKept = 16;  // folders read for extensions, kept while scanning

// What the records may take when the caller does not say: a quarter of
// the machine's memory.
size_t defaultMaxBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? size_t(pages) / 4 * size_t(page) : size_t(1) << 30;
}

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
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    int n = 0, digits = 0;
    for (char c : name) {
        if (c == '.') break;
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // Six digits at most keep n within 999999. A longer run counts as no number, and so
            // does a name with anything but the dot after its digits, such as img0007b.pcd.
            if (++digits > 6) return 0;
            n = n * 10 + (c - '0');
        } else if (digits > 0) {
            return 0;
        }
    }
    return n;
}

bool endsWithPcd(const std::string &name) {
    // A name that is only ".pcd" does not count; upper and lower case are alike.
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

template <class Facts>
void capAt(Facts &im, int res) {
    if (res <= 0 || im.fullRes <= res) return;
    im.fullRes = decltype(im.fullRes)(res);
    im.mask = decltype(im.mask)(im.mask & ((2 << res) - 1));
    int32_t width, height;
    PCDresolutionSize(im.fullRes, im.upright, &width, &height);
    im.width = decltype(im.width)(width);
    im.height = decltype(im.height)(height);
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
            // Packs are met folder by folder: only the last few are kept.
            if (listings_.size() >= kListingsKept) listings_.clear();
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
        // Different texts can give one identifier ("a b" and "a_b"), so addPack() checks for
        // clashes. The cast is needed because isalnum() is undefined for negative char values.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') id += c;
        else id += c == '/' ? '~' : '_';
    }
    return id;
}

std::string resolveInside(const std::string &root, const std::string &path) {
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) return "";
    const std::string real = buf;
    // The character after the prefix must be a slash, or /data/pcd would also admit /data/pcd2.
    // The root "/" already ends in one. The comparison works only if root is itself a resolved
    // path, as root_ is.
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
    unmapChecked();
}

void Catalog::unmapChecked() {
    if (checked_ != nullptr) munmap(checked_, checkedBytes_);
    checked_ = nullptr;
    checkedBytes_ = 0;
}

bool Catalog::sharedFacts(size_t index, const FileIdentity &identity, Image &image) const {
    if (checked_ == nullptr) return false;
    const Checked &c = checked_[index];
    if (c.state.load(std::memory_order_acquire) != 2 || c.identity != identity) return false;
    image.mask = c.mask;
    image.fullRes = c.fullRes;
    image.upright = c.upright;
    image.width = c.width;
    image.height = c.height;
    image.identity = identity;
    image.checked = true;
    return true;
}

void Catalog::shareFacts(size_t index, const Image &image) const {
    if (checked_ == nullptr) return;
    Checked &c = checked_[index];
    // Written once by whoever claims it first; a pack changed since is
    // checked by each process that meets it, as before.
    uint32_t free = 0;
    if (!c.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) return;
    c.mask = uint8_t(image.mask);
    c.fullRes = uint8_t(image.fullRes);
    c.upright = uint8_t(image.upright);
    c.width = image.width;
    c.height = image.height;
    c.identity = image.identity;
    c.state.store(2, std::memory_order_release);
}

int Catalog::openBelow(const std::string &path) const {
    std::string rest;
    if (!relativeTo(root_, path, rest) || rest.empty()) return -1;
    return openFileBeneath(rootFd_, rest);
}

Image Catalog::imageOf(const Record &r) const {
    Image im;
    im.id = text(r.id);
    const std::string_view path = text(r.path);
    im.path = path.substr(0, 1) == "/" ? std::string(path) : below_ + std::string(path);
    im.label = text(r.label);
    if (r.discIndex >= 0) {
        const Disc &d = discs_[size_t(r.discIndex)];
        im.disc = d.info;
        im.overview = d.overview;
    }
    im.number = int(r.number);
    im.discIndex = r.discIndex;
    im.mask = r.mask;
    im.fullRes = r.fullRes;
    im.upright = r.upright;
    im.width = r.width;
    im.height = r.height;
    im.identity = r.identity;
    im.extension = text(r.extension);
    im.checked = r.checked;
    return im;
}

Image Catalog::current(size_t index) const {
    Record r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = records_[index];
    }
    return imageOf(r);
}

bool Catalog::open(const std::string &id, Image &image, OpenImage &files) const {
    const long index = indexOf(id);
    return index >= 0 && open(size_t(index), image, files);
}

bool Catalog::open(size_t index, Image &image, OpenImage &files) const { return openAt(index, image, files, true); }

bool Catalog::checkAhead(size_t index) const {
    if (checked_ == nullptr || checked_[index].state.load(std::memory_order_acquire) != 0) return false;
    Image image;
    OpenImage files;
    return openAt(index, image, files, false);
}

bool Catalog::openAt(size_t index, Image &image, OpenImage &files, bool keep) const {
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
    // Checked by another process already, or replaced or rewritten: what it
    // holds now, for this request and the next.
    if (!sharedFacts(index, identity, image)) {
        if (!readFacts(files.pack(), files.extension(), image)) return false;
        capAt(image, cap_);
        image.identity = identity;
        shareFacts(index, image);
    }
    if (!keep) return true;
    // Kept in its record: a pack opened costs no memory beyond it.
    std::lock_guard<std::mutex> lock(mutex_);
    Record &r = records_[index];
    r.identity = identity;
    r.keepFacts(image);
    return true;
}

uint32_t Catalog::append(std::string_view s) {
    const size_t at = text_.size();
    text_.append(s.data(), s.size());
    text_.push_back('\0');
    return uint32_t(at);
}

bool Catalog::full(size_t more) const {
    // Offsets are of 32 bits; the bound holds the records, their texts and
    // the index by identifier.
    return text_.size() + more >= UINT32_MAX || records_.size() >= UINT32_MAX ||
           (records_.size() + 1) * (sizeof(Record) + sizeof(uint32_t)) + text_.size() + more > maxBytes_;
}

size_t Catalog::bytes() const {
    return records_.capacity() * sizeof(Record) + text_.capacity() + byId_.capacity() * sizeof(uint32_t);
}

bool Catalog::scan(const std::string &root, std::string &error, size_t maxBytes) {
    char buf[PATH_MAX];
    struct stat st;
    if (realpath(root.c_str(), buf) == nullptr || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = root + ": not a folder that can be read";
        return false;
    }
    root_ = buf;
    below_ = root_ == "/" ? root_ : root_ + "/";
    if (rootFd_ >= 0) close(rootFd_);
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd_ < 0) {
        error = root + ": not a folder that can be read";
        return false;
    }
    maxBytes_ = maxBytes > 0 ? maxBytes : defaultMaxBytes();
    records_.clear();
    text_.assign(1, '\0');  // offset 0: the empty text
    discs_.clear();
    byId_.clear();
    leftOut_ = 0;
    firstLeftOut_.clear();
    walk(root_, "", 0);
    // Loose packs last: a disc's pack reached again through a link keeps
    // the disc's identifier.
    for (size_t i = 0; i + 1 < loose_.size(); i += 2)
        addPack(looseText_.data() + loose_[i], looseText_.data() + loose_[i + 1], "", 0, -1);
    // The images by identifier, as a sorted index.
    byId_.resize(records_.size());
    for (size_t i = 0; i < records_.size(); ++i) byId_[i] = uint32_t(i);
    std::sort(byId_.begin(), byId_.end(),
              [this](uint32_t a, uint32_t b) { return text(records_[a].id) < text(records_[b].id); });
    records_.shrink_to_fit();
    text_.shrink_to_fit();
    // Zeroed pages, each taken only when a pack on it is checked.
    unmapChecked();
    if (!records_.empty()) {
        const size_t bytes = records_.size() * sizeof(Checked);
        void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) checked_ = static_cast<Checked *>(at), checkedBytes_ = bytes;
    }
    // What only the walk needed goes: the catalogue is kept by every worker.
    ids_ = TextSet(0, TextHash{&text_}, TextEqual{&text_});
    paths_ = TextSet(0, TextHash{&text_}, TextEqual{&text_});
    discIds_ = {};
    std::string().swap(looseText_);  // assigned an empty text, it would keep its room
    loose_ = {};
    listings_ = {};
    visited_ = {};
    if (leftOut_ > 0)
        std::fprintf(stderr,
                     "pcdtool serve: %zu images kept, in %zu MB (the most the catalogue may take: a quarter of "
                     "this machine's memory); %zu more packs below %s are left out, from %s on\n",
                     records_.size(), bytes() >> 20, leftOut_, root_.c_str(), picture::shown(firstLeftOut_).c_str());
    return true;
}

long Catalog::indexOf(std::string_view id) const {
    auto it = std::lower_bound(byId_.begin(), byId_.end(), id,
                               [this](uint32_t i, std::string_view key) { return text(records_[i].id) < key; });
    return it != byId_.end() && text(records_[*it].id) == id ? long(*it) : -1;
}

const Disc *Catalog::findDisc(const std::string &id) const {
    for (const Disc &d : discs_)
        if (d.id == id) return &d;
    return nullptr;
}

void Catalog::cap(int res) {
    cap_ = res;
    for (Record &r : records_) capAt(r, res);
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
            loose_.push_back(uint32_t(looseText_.size()));
            looseText_.append(path).push_back('\0');
            loose_.push_back(uint32_t(looseText_.size()));
            looseText_.append(sub).push_back('\0');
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
    d.overview = overview;
    const std::string serial = readDiscInfo(info, d);
    // The serial names the disc; the folder's path when there is none or
    // another disc has it already (two copies of one disc).
    auto taken = [&](const std::string &id) { return id == kLooseId || discIds_.count(id) > 0; };
    d.id = serial;
    if (d.id.empty() || taken(d.id)) {
        const std::string base = label.empty() ? "disc" : safeId(label);
        d.id = base;
        for (int k = 2; taken(d.id); ++k) d.id = base + "-" + std::to_string(k);
    }
    const int index = int(discs_.size());
    discIds_.insert(d.id);
    discs_.push_back(d);
    for (size_t i = 0; i < disc.packs.size(); ++i) {
        const std::string path = inside(disc.packs[i]);
        if (path.empty()) continue;
        const int number = numberInName(path) > 0 ? numberInName(path) : int(i + 1);
        std::string sub = disc.packs[i].substr(dir.size() + 1);
        addPack(path, label.empty() ? sub : label + "/" + sub, serial, number, index);
    }
}

void Catalog::addPack(const std::string &path, const std::string &label, const std::string &discId, int number,
                      int discIndex) {
    // The path below the root, as kept; the label is often the same text.
    const bool below = path.compare(0, below_.size(), below_) == 0;
    const std::string_view kept = below ? std::string_view(path).substr(below_.size()) : std::string_view(path);
    if (full(kept.size() + 2 * label.size() + 32)) {  // its path, label and identifier at most
        if (leftOut_++ == 0) firstLeftOut_ = label;
        return;
    }
    const size_t mark = text_.size();
    Record r;
    r.path = append(kept);
    if (!paths_.insert(r.path).second) {  // reached twice through links
        text_.resize(mark);
        return;
    }
    r.number = uint32_t(std::max(number, 0));
    r.discIndex = discIndex;
    struct stat st;
    if (!picture::statDiscFile(path, st)) return;
    r.identity = FileIdentity::of(st);
    const bool inImage = picture::insideImage(path);
    const std::string extension = inImage ? "" : extensionBelow(path);
    Image im;
    if (!readFacts(path, inImage ? "" : extension.empty() ? "-" : root_ + "/" + extension, im, false)) return;
    r.keepFacts(im);
    r.label = label == kept ? r.path : append(label);
    r.extension = extension.empty() ? 0 : append(extension);

    // The disc's serial and the image number; the path when that is not
    // there or already taken (two copies of one disc).
    auto take = [&](const std::string &id) {
        const size_t before = text_.size();
        const uint32_t at = append(id);
        if (ids_.insert(at).second) return r.id = at, true;
        text_.resize(before);
        return false;
    };
    char num[16];
    std::snprintf(num, sizeof num, "%04d", number);
    if (discId.empty() || !take(discId + "-" + num)) {
        const std::string base = safeId(label.size() > 4 && endsWithPcd(label) ? label.substr(0, label.size() - 4) : label);
        if (!take(base))
            for (int k = 2; !take(safeId(label) + "-" + std::to_string(k)); ++k) {
            }
    }
    if (discIndex >= 0) discs_[size_t(discIndex)].images.push_back(uint32_t(records_.size()));
    records_.push_back(r);
}

}  // namespace pcdserve
