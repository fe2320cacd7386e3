// Opens without blocking, regular files only; names found whatever their case.
#include "pcdfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<bool> gFollowLinks{true};

// Open flags that refuse a link as the entry itself, when links are not
// followed below a folder.
int noLinkFlags(int folder) { return folder != AT_FDCWD && !gFollowLinks.load(std::memory_order_relaxed) ? O_NOFOLLOW : 0; }

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether entry is name ignoring the case of A-Z, a ";1" suffix allowed.
bool sameName(const char *entry, const char *name) {
    while (*name != '\0' && foldCase(*entry) == foldCase(*name)) ++entry, ++name;
    return *name == '\0' && (*entry == '\0' || std::strcmp(entry, ";1") == 0);
}

PCDstatus openAs(int folder, const char *name, bool wantFolder, int *fd) {
    if (!wantFolder) return pcdOpenRegular(folder, name, fd);
    *fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | noLinkFlags(folder));
    if (*fd < 0) return errno == ELOOP ? PCDstatus(pcdStatusUnsupported) : pcdSystemStatus();
    return pcdStatusOk;
}

void keepName(char *found, size_t bytes, const char *name) {
    if (found == nullptr || bytes == 0) return;
    size_t n = std::strlen(name);
    if (n >= bytes) n = 0;  // too long to pass on: no name rather than part of one
    std::memcpy(found, name, n);
    found[n] = '\0';
}

}  // namespace

bool pcdFollowLinks() { return gFollowLinks.load(std::memory_order_relaxed); }

PCDstatus PCDsetFollowLinks(uint8_t follow) {
    gFollowLinks.store(follow != 0, std::memory_order_relaxed);
    return pcdStatusOk;
}

PCDstatus pcdCheckRegular(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return pcdSystemStatus();
    return S_ISREG(st.st_mode) ? pcdStatusOk : pcdStatusUnsupported;
}

PCDstatus pcdOpenRegular(int folder, const char *name, int *fd) {
    *fd = -1;
    // Asked first, so that a device is not even opened; checked again on the
    // descriptor, which is what is read.
    // Below a folder whose links are not followed, a name is one entry of it.
    const int noLinks = noLinkFlags(folder);
    if (noLinks != 0 && (std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0))
        return pcdStatusUnsupported;
    struct stat st;
    if (fstatat(folder, name, &st, noLinks != 0 ? AT_SYMLINK_NOFOLLOW : 0) != 0) return pcdSystemStatus();
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return pcdStatusUnsupported;
    int f = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noLinks);
    if (f < 0) return pcdSystemStatus();
    // A status computed in a return expression is taken before the close
    // can change errno.
    PCDonExit closeUnlessKept([f] { close(f); });
    if (PCDstatus status = pcdCheckRegular(f); status != pcdStatusOk) return status;
    const int flags = fcntl(f, F_GETFL);
    if (flags < 0 || fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) return pcdSystemStatus();
    closeUnlessKept.dismiss();
    *fd = f;
    return pcdStatusOk;
}

PCDstatus pcdOpenEntry(int folder, const char *name, bool wantFolder, int *fd, char *found,
                       size_t foundBytes) {
    *fd = -1;
    PCDstatus status = openAs(folder, name, wantFolder, fd);
    if (status != ENOENT || std::strchr(name, '/') != nullptr) {
        if (status == pcdStatusOk) keepName(found, foundBytes, name);
        return status;
    }
    int list = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = list >= 0 ? fdopendir(list) : nullptr;
    if (d == nullptr) {
        if (list >= 0) close(list);
        return status;
    }
    // Of several matches the first in byte order, whatever order the folder lists them in.
    char best[256] = "";
    while (const dirent *e = readdir(d))
        if (sameName(e->d_name, name) && std::strlen(e->d_name) < sizeof best &&
            (best[0] == '\0' || std::strcmp(e->d_name, best) < 0))
            std::strcpy(best, e->d_name);
    closedir(d);
    if (best[0] == '\0') return status;
    status = openAs(folder, best, wantFolder, fd);
    if (status == pcdStatusOk) keepName(found, foundBytes, best);
    return status;
}
