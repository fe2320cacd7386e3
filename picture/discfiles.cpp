// Finding a disc's files in a folder or in a disc image, and reading them.
#include "discfiles.h"

#include "discimage.h"
#include "infile.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

// Links are followed. A path that runs through a disc image file fails stat, so it counts as no
// folder here, and callers then try it as a path inside an image.
bool isDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name without the ";1" version (or any ";N").
std::string unversioned(const std::string &name) {
    const size_t semi = name.rfind(';');
    // Only a semicolon followed by digits to the end is a version: "A.PCD;1" becomes "A.PCD",
    // while "A;" and "A;x" stay whole.
    if (semi == std::string::npos || semi + 1 == name.size() ||
        name.find_first_not_of("0123456789", semi + 1) != std::string::npos)
        return name;
    return name.substr(0, semi);
}

// Both names lose their version and case is ignored, so "INFO.PCD;1" matches "info.pcd".
bool sameName(const std::string &a, const std::string &b) {
    return strcasecmp(unversioned(a).c_str(), unversioned(b).c_str()) == 0;
}

// The image and the file inside it that path names.
struct InImage {
    // Held along with the file, since reading the file's bytes goes through the image it was found
    // in.
    std::shared_ptr<DiscImage> image;
    DiscImage::File file;
};

// Splits path at the image and looks up the rest in it. False with error untouched means path
// names nothing inside an image; other failures put words in error. listFolder and openDiscFile
// rely on that difference to supply their own message.
bool locate(const std::string &path, InImage &at, std::string &error) {
    std::string image, inner;
    if (!splitImagePath(path, image, inner)) return false;
    at.image = DiscImage::open(image, error);
    if (!at.image) {
        if (error.empty()) error = path + ": not a disc image";
        return false;
    }
    if (!at.image->find(inner, at.file, error)) {
        error = image + ": " + error;
        return false;
    }
    return true;
}

// At least one character must come before the extension: "img0001.pcd;1" passes, a bare ".pcd"
// does not.
bool isPcdName(const std::string &name) {
    const std::string n = unversioned(name);
    return n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".pcd") == 0;
}

}  // namespace

bool insideImage(const std::string &path) {
    std::string image, inner;
    return splitImagePath(path, image, inner);
}

// Paths are made absolute with links resolved, so they can be compared with other resolved paths.
// A file that cannot be resolved is left out, and an image that does not open gives an empty list.
std::vector<std::string> imageDataFiles(const std::string &image) {
    std::string error;
    std::vector<std::string> files;
    if (auto disc = DiscImage::open(image, error))
        for (const std::string &f : disc->dataFiles()) {
            char real[PATH_MAX];
            if (realpath(f.c_str(), real) != nullptr) files.push_back(real);
        }
    return files;
}

bool isDiscFolder(const std::string &path) {
    if (isDir(path)) return true;
    InImage at;
    std::string error;
    return locate(path, at, error) && at.file.folder;
}

// Judges the image alone: whether the inner path exists in it is not looked at. Empty also for a
// path that is not inside an image.
std::string discImageTrouble(const std::string &path) {
    std::string image, inner, error;
    if (!splitImagePath(path, image, inner)) return "";
    if (!DiscImage::open(image, error)) return error.empty() ? image + ": not a disc image" : error;
    return "";
}

// Each entry's path is dir with the name added, so it can be passed back to the functions here
// whether it lies on the file system or in an image. Entries of a real folder come sorted by name;
// those of an image keep the order the image lists them in.
bool listFolder(const std::string &dir, std::vector<FolderEntry> &entries, std::string &error) {
    entries.clear();
    if (isDir(dir)) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            error = dir + ": " + std::strerror(errno);
            return false;
        }
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            FolderEntry f;
            f.name = n;
            f.path = dir + "/" + n;
            struct stat st;
            // An entry that cannot be examined, such as a dangling link, is skipped and does not
            // fail the listing.
            if (stat(f.path.c_str(), &st) != 0) continue;
            f.folder = S_ISDIR(st.st_mode);
            entries.push_back(f);
        }
        closedir(d);
        // readdir promises no order.
        std::sort(entries.begin(), entries.end(),
                  [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
        return true;
    }
    InImage at;
    if (!locate(dir, at, error)) {
        if (error.empty()) error = dir + ": not a folder";
        return false;
    }
    std::string image, inner;
    // locate has already split this path successfully; the split is repeated for the inner part
    // that list needs.
    splitImagePath(dir, image, inner);
    std::vector<DiscImage::File> files;
    if (!at.image->list(inner, files, error)) {
        error = image + ": " + error;
        return false;
    }
    // A trailing slash is dropped so that "disc.iso/" gives "disc.iso/photo_cd" and not a doubled
    // slash.
    const std::string base = dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
    for (const DiscImage::File &f : files) entries.push_back({f.name, base + "/" + f.name, f.folder});
    return true;
}

// Returns the full path with the name as it is really spelled, the first match winning. Empty
// means not found or a folder that could not be read; the two are not told apart.
std::string findEntry(const std::string &dir, const std::string &name) {
    if (isDir(dir)) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) return "";
        std::string found;
        while (dirent *e = readdir(d))
            if (sameName(e->d_name, name)) {
                found = dir + "/" + e->d_name;
                break;
            }
        closedir(d);
        return found;
    }
    std::vector<FolderEntry> entries;
    std::string error;
    if (!insideImage(dir) || !listFolder(dir, entries, error)) return "";
    for (const FolderEntry &e : entries)
        if (sameName(e.name, name)) return e.path;
    return "";
}

// Accepts either the disc's top folder or its photo_cd folder. layout is changed only on success,
// and success needs just the photo_cd folder: the other paths stay empty when their entries are
// missing.
bool findDisc(const std::string &path, DiscLayout &layout) {
    if (!isDiscFolder(path)) return false;
    std::string pc = findEntry(path, "photo_cd");
    const size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Nothing of that name inside, so path may itself be the photo_cd folder.
    if (pc.empty() && sameName(last, "photo_cd")) pc = path;
    if (pc.empty() || !isDiscFolder(pc)) return false;
    layout = DiscLayout();
    std::string image, inner;
    if (splitImagePath(pc, image, inner)) layout.image = image;
    layout.photoCd = pc;
    layout.infoFile = findEntry(pc, "info.pcd");
    layout.overview = findEntry(pc, "overview.pcd");
    layout.images = findEntry(pc, "images");
    std::vector<FolderEntry> entries;
    std::string error;
    if (!layout.images.empty() && listFolder(layout.images, entries, error))
        for (const FolderEntry &e : entries)
            if (!e.folder && isPcdName(e.name)) layout.packs.push_back(e.path);
    // An images folder that cannot be listed still leaves a disc found, with no packs and the
    // reason kept here.
    if (!error.empty()) layout.trouble = error;
    // The packs share one folder, so sorting whole paths orders them by name, also for an image,
    // whose listing is not sorted.
    std::sort(layout.packs.begin(), layout.packs.end());
    return true;
}

// What the file system knows under this path decides first: a folder or device there gives false
// without trying an image. Folders inside an image give false too.
bool discFileSize(const std::string &path, uint64_t &size) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        size = uint64_t(st.st_size);
        return true;
    }
    InImage at;
    std::string error;
    if (!locate(path, at, error) || at.file.folder) return false;
    size = at.file.size;
    return true;
}

// For a file inside an image, st is that of the image file with only the size replaced, so times,
// owner and inode are the image's.
bool statDiscFile(const std::string &path, struct stat &st) {
    if (stat(path.c_str(), &st) == 0) return true;
    std::string image, inner;
    uint64_t size = 0;
    if (!splitImagePath(path, image, inner) || !discFileSize(path, size) || stat(image.c_str(), &st) != 0) return false;
    st.st_size = off_t(size);
    return true;
}

// All n bytes or false: a read that runs past the end of the file fails even if some bytes were
// there.
bool readDiscFile(const std::string &path, uint64_t offset, void *into, size_t n) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        const int fd = openInput(path, true);
        if (fd < 0) return false;
        const ssize_t got = pread(fd, into, n, off_t(offset));
        close(fd);
        return got == ssize_t(n);
    }
    InImage at;
    std::string error;
    return locate(path, at, error) && !at.file.folder && at.image->read(at.file, offset, into, n, error);
}

// Gives a descriptor the caller must close, or -1 with error set. A file inside an image is copied
// whole into an anonymous memory file, so code that needs a real descriptor can use it.
int openDiscFile(const std::string &path, std::string &error) {
    struct stat st;
    // ENOTDIR means a part of the path before the last is a file, as the image is in
    // "disc.iso/photo_cd/info.pcd". Any other failure, such as a missing file, is reported as an
    // ordinary one.
    if (stat(path.c_str(), &st) == 0 || errno != ENOTDIR) {
        const int fd = openInput(path, true);
        if (fd < 0) {
            const std::string odd = notRegularWords(path);
            error = path + ": " + (odd.empty() ? std::strerror(errno) : odd);
        }
        return fd;
    }
    InImage at;
    if (!locate(path, at, error)) {
        if (error.empty()) error = path + ": " + std::strerror(ENOTDIR);
        return -1;
    }
    if (at.file.folder) {
        error = path + ": a folder of the image, not a file";
        return -1;
    }
    const int fd = memfd_create("pcd-disc-file", MFD_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<uint8_t> buf(size_t(256) << 10);
    for (uint64_t done = 0; done < at.file.size;) {
        // The last piece is the remainder: a 600 KiB file goes in pieces of 256, 256 and 88 KiB.
        const size_t n = size_t(std::min<uint64_t>(buf.size(), at.file.size - done));
        if (!at.image->read(at.file, done, buf.data(), n, error)) {
            error = path + ": " + error;
            close(fd);
            return -1;
        }
        for (size_t w = 0; w < n;) {
            // pwrite may take fewer bytes than given, so w advances by what was written. It also
            // leaves the descriptor's offset at 0, which lets stageFolder read the copy from its
            // start without seeking.
            const ssize_t k = pwrite(fd, buf.data() + w, n - w, off_t(done + w));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                error = path + ": " + std::strerror(k < 0 ? errno : ENOSPC);
                close(fd);
                return -1;
            }
            w += size_t(k);
        }
        done += n;
    }
    return fd;
}

namespace {

// Copies the files of folder dir of an image (and of its folders, depth
// levels down) into the folder to.
bool stageFolder(const std::string &dir, const std::string &to, int depth, std::string &error) {
    std::vector<FolderEntry> entries;
    if (!listFolder(dir, entries, error)) return false;
    for (const FolderEntry &e : entries) {
        const std::string into = to + "/" + e.name;
        if (e.folder) {
            // With depth 2, files are copied from the folder itself and two levels below it;
            // folders deeper than that are passed over without an error.
            if (depth > 0 && (mkdir(into.c_str(), 0700) != 0 || !stageFolder(e.path, into, depth - 1, error)))
                return false;
            continue;
        }
        const int from = openDiscFile(e.path, error);
        if (from < 0) return false;
        // O_EXCL makes a name that already exists in the target a failure, so nothing is
        // overwritten.
        const int fd = open(into.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        std::vector<char> buf(size_t(256) << 10);
        for (ssize_t n; ok && (n = read(from, buf.data(), buf.size())) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            // A read error or a short write ends the copy as failed.
            ok = n > 0 && write(fd, buf.data(), size_t(n)) == n;
        }
        if (!ok) error = into + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        close(from);
        if (!ok) return false;
    }
    return true;
}

// Contents go first because rmdir removes only an empty folder. Failures are ignored, as this is
// cleanup with nobody to report to.
void removeTree(const std::string &dir) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (listFolder(dir, entries, error))
        for (const FolderEntry &e : entries) {
            if (e.folder) removeTree(e.path);
            else unlink(e.path.c_str());
        }
    rmdir(dir.c_str());
}

// What was taken out of an image for a pack while it is open: its bytes
// and its extension files. A process forked meanwhile sees its parent's and
// opens the same bytes anew, without owning them.
struct Taken {
    int pack;         // the pack's bytes
    std::string dir;  // its extension files; empty when the image has none
    // The process that took the bytes. A forked child inherits the map with this number unlike its
    // own, which keeps it from deleting files its parent still uses.
    pid_t owner;
    // Opens and StagedHolds in the owner still relying on the entry; at 0 the bytes are closed and
    // the folder is removed.
    int holds;
};
// Guards gTaken. take keeps it during the whole extraction, so two threads opening the same pack
// do not both extract it.
std::mutex gTakenLock;
// Keyed by the path as written, so two spellings of one pack make two entries.
std::map<std::string, Taken> gTaken;

// A descriptor of its own on the bytes of a kept descriptor (own offset).
int reopen(int fd) { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC); }

// The extension files of the pack at path copied into a private folder;
// empty when the image holds none.
std::string stageExtension(const std::string &path) {
    // photo_cd/images/img0001.pcd: its extension is photo_cd/ipe/img0001,
    // named by the first seven letters of the pack's name.
    const size_t slash = path.rfind('/');
    // For "d.iso/photo_cd/images/img0001.pcd", images is "d.iso/photo_cd/images" and name is
    // "img0001.pcd"; the search then goes through "d.iso/photo_cd" for ipe and in it for
    // "img0001".
    const std::string images = path.substr(0, slash), name = path.substr(slash + 1);
    const size_t up = images.rfind('/');
    if (up == std::string::npos) return "";
    const std::string ipe = findEntry(images.substr(0, up), "ipe");
    const std::string own = ipe.empty() ? "" : findEntry(ipe, name.substr(0, 7));
    if (own.empty() || !isDiscFolder(own)) return "";
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/pcd-extension-XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return "";
    std::string error;
    // A partial copy is removed, and the pack then opens as one without an extension.
    if (!stageFolder(own, dir, 2, error)) {
        removeTree(dir);
        return "";
    }
    return dir;
}

// A descriptor of the pack's bytes and its extension folder: what this
// process or its parent took already, or taken now. owned: this process
// holds it until releaseStaged.
int take(const std::string &path, std::string &dir, bool &owned, std::string &message) {
    owned = false;
    std::lock_guard<std::mutex> hold(gTakenLock);
    auto it = gTaken.find(path);
    if (it != gTaken.end()) {
        const int fd = reopen(it->second.pack);
        // An entry is reused only while its bytes can be reopened and its folder, if it had one,
        // still exists.
        if (fd >= 0 && (it->second.dir.empty() || isDir(it->second.dir))) {
            dir = it->second.dir;
            // A forked child gets the descriptor and folder but no hold, so owned stays false and
            // it releases nothing.
            if (it->second.owner == getpid()) ++it->second.holds, owned = true;
            return fd;
        }
        if (fd >= 0) close(fd);
        // An entry of this process is not replaced, since other holders may still count on it.
        if (it->second.owner == getpid()) return -1;
        gTaken.erase(it);  // the parent's is gone
    }
    const int kept = openDiscFile(path, message);
    if (kept < 0) return -1;
    const int fd = reopen(kept);
    if (fd < 0) {  // no /proc: this one open only
        // No entry is recorded and owned stays false: the descriptor is the caller's alone, and no
        // extension is staged.
        dir.clear();
        return kept;
    }
    dir = stageExtension(path);
    // kept stays in the map as the source of later reopens; the caller gets fd, which it can close
    // independently.
    gTaken[path] = Taken{kept, dir, getpid(), 1};
    owned = true;
    return fd;
}

}  // namespace

void releaseStaged(const std::string &path) {
    // An empty key means nothing was held, so callers can release without checking.
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(gTakenLock);
    auto it = gTaken.find(path);
    // The owner is tested before the count is lowered, so a forked child changes nothing. With two
    // holds, the first release leaves 1 and returns; the second reaches 0 and goes on to clean up.
    if (it == gTaken.end() || it->second.owner != getpid() || --it->second.holds > 0) return;
    close(it->second.pack);
    if (!it->second.dir.empty()) removeTree(it->second.dir);
    gTaken.erase(it);
}

// Adds a hold only to what this process has already taken, keeping it across closing and reopening
// the pack. Otherwise key_ stays empty and the destructor does nothing.
StagedHold::StagedHold(const std::string &path) {
    std::lock_guard<std::mutex> hold(gTakenLock);
    auto it = gTaken.find(path);
    if (it != gTaken.end() && it->second.owner == getpid()) {
        ++it->second.holds;
        key_ = path;
    }
}

StagedHold::~StagedHold() { releaseStaged(key_); }

// On success staged is the key to pass to releaseStaged once the image is closed; it stays empty
// when there is nothing to release.
PCDstatus openPackImage(const std::string &path, PCDimage &image, std::string &staged, std::string &message) {
    image = nullptr;
    staged.clear();
    if (!insideImage(path)) return PCDopen(path.c_str(), &image);
    std::string dir;
    bool owned = false;
    const int fd = take(path, dir, owned, message);
    if (fd < 0) return PCDstatus(EIO);
    if (owned) staged = path;
    PCDstatus st = PCDrefOpen(fd, &image);
    if (st != pcdStatusOk) {
        // On failure both the descriptor and the hold are given back here, so the caller has
        // nothing to undo.
        close(fd);
        image = nullptr;
        releaseStaged(staged);
        staged.clear();
        return st;
    }
    // Without a usable extension the pack is read as a folder's pack with
    // broken extension files is.
    if (!dir.empty()) PCDIPEinit(image, dir.c_str());
    return st;
}

// why is filled only when a file inside an image cannot be opened; the toolkit's own failures come
// back as the status alone.
PCDstatus readDiscInfo(const std::string &path, PCDdiscInfo &info, std::string *why) {
    if (!insideImage(path)) return PCDreadInfoFile(path.c_str(), &info);
    std::string error;
    const int fd = openDiscFile(path, error);
    if (fd < 0 && why != nullptr) *why = error;
    if (fd < 0) return pcdStatusEndOfFile;
    // The toolkit function takes a path, so the descriptor is named through /proc and must stay
    // open until the call returns.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const PCDstatus st = PCDreadInfoFile(self.c_str(), &info);
    close(fd);
    return st;
}

// Files are told apart by their leading bytes, not their names; a folder counts as a disc when
// findDisc accepts it.
PcdKind detectKind(const std::string &path) {
    if (isDiscFolder(path)) {
        DiscLayout d;
        return findDisc(path, d) ? PcdKind::Disc : PcdKind::Unknown;
    }
    char head[8] = {};
    if (readDiscFile(path, 0, head, 8)) {
        if (std::memcmp(head, "PHOTO_CD", 8) == 0) return PcdKind::DiscInfo;
        if (std::memcmp(head, "PCD_OPA", 7) == 0) return PcdKind::Overview;
    }
    char ipi[7] = {};
    // The image pack signature sits at byte 2048, so a file shorter than 2055 bytes cannot be one.
    if (readDiscFile(path, 2048, ipi, 7) && std::memcmp(ipi, "PCD_IPI", 7) == 0) return PcdKind::ImagePack;
    return PcdKind::Unknown;
}

// Keeps the candidates' order. Only information files and overview packs are dropped, each noted
// in leftOut with its reason when the caller passes one.
std::vector<std::string> picturePacks(const std::vector<std::string> &candidates, std::vector<std::string> *leftOut) {
    std::vector<std::string> packs;
    for (const std::string &p : candidates) {
        const PcdKind k = detectKind(p);
        if (k == PcdKind::DiscInfo || k == PcdKind::Overview) {
            if (leftOut != nullptr)
                leftOut->push_back(p + (k == PcdKind::DiscInfo ? ": the disc's information file" : ": an overview pack"));
            continue;
        }
        packs.push_back(p);  // what is no pack either fails as one, with its reason
    }
    return packs;
}

}  // namespace picture
