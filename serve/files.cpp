/*
 * Opens names below a folder descriptor and refuses those that lead out of it. openFileBeneath
 * goes through openBeneath, then checks on the open descriptor that it has a regular file. Without
 * openat2, openBeneath relies on placeOf and relativeTo to compare real paths.
 */
#include "files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace pcdserve {

namespace {

// readlink adds no terminator, so its length is used. A full buffer may be a cut path and gives
// "", which openBeneath refuses.
std::string placeOf(int fd) {
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, sizeof buf);
    return n > 0 && size_t(n) < sizeof buf ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

bool relativeTo(const std::string &root, const std::string &path, std::string &relative) {
    if (path == root) {
        relative.clear();
        return true;
    }
    // The added slash keeps siblings out: for root "/a/b", "/a/bc" does not start with "/a/b/".
    const std::string head = root == "/" ? root : root + "/";
    if (path.compare(0, head.size(), head) != 0) return false;
    relative = path.substr(head.size());
    return true;
}

int openBeneath(int folder, const std::string &name, int flags) {
    flags |= O_CLOEXEC;
#ifdef SYS_openat2
    open_how how = {};
    how.flags = uint64_t(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long got = syscall(SYS_openat2, folder, name.empty() ? "." : name.c_str(), &how, sizeof how);
    // Other errors, such as ENOENT or EXDEV, are the kernel's final answer and do not reach the
    // fallback.
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return int(got);
#endif
    // No openat2 (an old kernel, or a filter that refuses it): open, then
    // compare where the descriptor really is with where the folder is.
    if (!name.empty() && name[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    const int fd = openat(folder, name.empty() ? "." : name.c_str(), flags);
    if (fd < 0) return -1;
    const std::string top = placeOf(folder), place = placeOf(fd);
    std::string rest;
    if (top.empty() || place.empty() || !relativeTo(top, place, rest)) {
        close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

int openFileBeneath(int folder, const std::string &name) {
    // O_NONBLOCK lets the open of a FIFO return at once; it is cleared again below once the file
    // proves regular.
    const int fd = openBeneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0) e = errno;
    else if (!S_ISREG(st.st_mode)) e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (const int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        e = errno;
    // The error waits in e because close may overwrite errno.
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace pcdserve
