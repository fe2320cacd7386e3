// The image packs of a disc, of its images folder or of any folder of packs.
#include "disc.h"

#include "info.h"
#include "naming.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace pcdtool {

using namespace picture;

namespace {

// Takes its argument by value because it cuts off a version suffix: "IMG0001.PCD;1" becomes
// "IMG0001.PCD", whose last four characters match in either case. A name that is nothing but
// ".pcd" is no pack.
bool isPackName(std::string n) {
    if (n.size() > 2 && n.compare(n.size() - 2, 2, ";1") == 0) n.resize(n.size() - 2);
    return n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".pcd") == 0;
}

void scan(const std::string &dir, bool recursive, int depth, std::vector<std::string> &packs,
          std::vector<std::string> &refused) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        if (depth > 0) refused.push_back(dir + ": " + std::strerror(errno));
        return;
    }
    // Folders and images are set aside until the directory is closed, so that a deep tree does not
    // hold one open directory stream per level.
    std::vector<std::string> folders, images;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        struct stat st;
        // lstat sees a symbolic link itself, so a link to a folder is not taken for a folder
        // below; this keeps the walk out of link loops.
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recursive && depth < 32) folders.push_back(p);
            continue;
        }
        if (!isPackName(n)) {
            if (recursive && S_ISREG(st.st_mode) && isDiscImage(p)) images.push_back(p);
            continue;
        }
        // stat replaces the link's own data in st with its target's, so the next test judges the
        // target: a link to a folder that is named like a pack ends up in refused.
        if (S_ISLNK(st.st_mode) && stat(p.c_str(), &st) != 0) continue;  // a dangling link
        if (!S_ISREG(st.st_mode)) {
            refused.push_back(p + ": not a regular file");
            continue;
        }
        packs.push_back(p);
    }
    closedir(d);
    for (const std::string &f : folders) scan(f, recursive, depth + 1, packs, refused);
    for (const std::string &i : images) {
        DiscLayout disc;
        const std::string trouble = discImageTrouble(i);
        if (!trouble.empty()) refused.push_back(trouble);
        else if (findDisc(i, disc)) packs.insert(packs.end(), disc.packs.begin(), disc.packs.end());
        if (!disc.trouble.empty()) refused.push_back(disc.trouble);
    }
}

}  // namespace

bool findPacks(const std::string &path, bool recursive, std::vector<std::string> &packs,
               std::vector<std::string> &refused, std::vector<std::string> &leftOut, std::string &error) {
    struct stat st;
    const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder && !isDiscFolder(path)) {
        const std::string trouble = discImageTrouble(path);
        error = !trouble.empty() ? trouble
                : path + ": " + (stat(path.c_str(), &st) == 0 ? "not a folder or a disc image"
                                                                       : std::strerror(errno));
        return false;
    }
    std::vector<std::string> found;
    DiscLayout layout;
    // A disc's own layout is used without recursive only; with it a real folder is walked, and the
    // disc's packs turn up as ordinary files. A path that is no folder reaches findDisc directly.
    if (!folder || (!recursive && findDisc(path, layout) && !layout.images.empty())) {
        if (findDisc(path, layout)) found = layout.packs;
        if (!layout.trouble.empty()) refused.push_back(layout.trouble);
    } else {
        scan(path, recursive, 0, found, refused);
    }
    packs = picturePacks(found, &leftOut);
    std::sort(packs.begin(), packs.end());
    std::sort(refused.begin(), refused.end());
    // Refused messages without a pack still give true, so a caller must test packs for emptiness
    // itself.
    if (packs.empty() && refused.empty()) {
        error = path + ": no image packs found (a disc folder or image, its photo_cd/images folder or a "
                              "folder of *.pcd files" + (recursive ? "" : "; -r looks in the folders below") + ")";
        return false;
    }
    return true;
}

}  // namespace pcdtool
