// Standard input and output through a scratch folder.
#include "pipes.h"

#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// The scratch folder, for the interrupt handler (async-signal-safe calls only).
char gScratch[4096];
const char *const kScratchFiles[] = {"in.pcd", "out"};

void removeScratch() {
    if (gScratch[0] == 0) return;
    char p[sizeof gScratch + 16];
    for (const char *f : kScratchFiles) {
        size_t n = strlen(gScratch);
        memcpy(p, gScratch, n);
        p[n] = '/';
        strcpy(p + n + 1, f);
        unlink(p);
    }
}

void onInterrupt(int sig) {
    removeUnfinishedPicture();
    removeScratch();
    if (gScratch[0] != 0) rmdir(gScratch);
    signal(sig, SIG_DFL);
    raise(sig);
}

bool copyAll(int from, int to, std::string &error, const char *what) {
    char buf[1 << 16];
    while (true) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read ") + what + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(to, buf + at, size_t(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("cannot write ") + what + ": " + std::strerror(w < 0 ? errno : ENOSPC);
                return false;
            }
            at += w;
        }
    }
}

}  // namespace

bool Scratch::make(std::string &error) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pcdtool.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || pattern.size() >= sizeof gScratch) {
        error = "cannot make a scratch folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    std::memcpy(gScratch, dir_.c_str(), dir_.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onInterrupt);
    return true;
}

Scratch::~Scratch() {
    if (dir_.empty()) return;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink(path(e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir_.c_str());
    gScratch[0] = 0;
}

bool standardInputTo(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = copyAll(STDIN_FILENO, fd, error, "standard input");
    if (close(fd) != 0 && ok) {
        error = std::string("cannot keep standard input: ") + std::strerror(errno);
        ok = false;
    }
    return ok;
}

bool fileToStandardOutput(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // A reader that has gone is a failure to report, not a signal that ends
    // the process before the scratch folder is removed.
    signal(SIGPIPE, SIG_IGN);
    bool ok = copyAll(fd, STDOUT_FILENO, error, "standard output");
    close(fd);
    return ok;
}

}  // namespace pcdtool
