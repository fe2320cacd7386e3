// Opening inputs without blocking, reading them within a bound.
#include "infile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

// O_NONBLOCK keeps the open from waiting on a FIFO without a writer; it is cleared again below, so
// that later reads do wait for data. The checks ask the descriptor, not the path, so they concern
// the very file that was opened.
int openInput(const std::string &path, bool regularOnly) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // close() may change errno, so the reason for the failure is kept here and put back
    // afterwards.
    int saved = errno;
    if (ok && regularOnly && !S_ISREG(st.st_mode)) ok = false, saved = EINVAL;
    const int flags = ok ? fcntl(fd, F_GETFL) : -1;
    if (ok && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) ok = false, saved = errno;
    if (!ok) {
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// stat() follows symbolic links, so a link to a regular file also gives an empty text.
std::string notRegularWords(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    const char *what = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISDIR(st.st_mode) ? "a folder"
                       : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISBLK(st.st_mode) ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "something else";
    return std::string(what) + ", not a regular file";
}

bool readBounded(const std::string &path, size_t most, std::string &bytes, std::string &error) {
    bytes.clear();
    int fd = openInput(path, false);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // One byte more than allowed tells a file that is too long, however long.
    std::string got(most + 1, '\0');
    size_t n = 0;
    // A pipe may hand over less than asked, so reading goes on until the end or a full buffer.
    // With most = 10 the buffer has 11 bytes: a file of 10 ends with n = 10 and passes, a longer
    // one stops at n = 11 and is refused.
    while (n < got.size()) {
        ssize_t r = read(fd, &got[n], got.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (r == 0) break;
        n += size_t(r);
    }
    close(fd);
    if (n > most) {
        error = path + ": longer than " + std::to_string(most) + " bytes";
        return false;
    }
    bytes.assign(got, 0, n);
    return true;
}

}  // namespace picture
