// Standard input and output through a scratch folder.
#include "pipes.h"

#include "infile.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

namespace pcdtool {


namespace {

// Removes what a folder holds, and the folder.
void removeFolder(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// A process of its own (not a child: nothing waits for it) that removes the
// folder once the pipe's write end is closed everywhere, that is when this
// process ends however it ends (SIGKILL included) or drops the scratch.
bool startWatcher(const std::string &dir, int &writeEnd) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            setsid();  // signals to the tool's process group do not reach it
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
            const int null = open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);  // no pipe of the tool's kept open
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != fds[0]) close(fd);
            char b;
            while (read(fds[0], &b, 1) != 0 && errno == EINTR) {
            }
            removeFolder(dir);
        }
        _exit(0);
    }
    close(fds[0]);
    if (child < 0) {
        close(fds[1]);
        return false;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    writeEnd = fds[1];
    return true;
}

// Copies until the end, or fails once more than most bytes came (most < 0:
// no bound); tooMuch tells that case.
bool copyAll(int from, int to, std::string &error, const char *what, long long most = -1,
             bool *tooMuch = nullptr) {
    char buf[1 << 16];
    long long total = 0;
    while (true) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n > 0 && most >= 0 && (total += n) > most) {
            *tooMuch = true;
            return false;
        }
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
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a scratch folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    // Without a watcher (fork refused) this process removes the folder when
    // it ends or is interrupted; only a SIGKILL then leaves it behind.
    if (!startWatcher(dir_, watcher_)) {
        watcher_ = -1;
        picture::removeWhenInterrupted({path("in.pcd"), path("out"), dir_});
    }
    return true;
}

Scratch::~Scratch() {
    if (dir_.empty()) return;
    removeFolder(dir_);
    if (watcher_ >= 0) close(watcher_);
    else picture::removeWhenInterrupted({});
}

bool standardInputTo(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool tooMuch = false;
    bool ok = copyAll(STDIN_FILENO, fd, error, "standard input", picture::kLargestPack, &tooMuch);
    if (tooMuch)
        error = "standard input holds more than " + std::to_string(picture::kLargestPack) +
                " bytes, the largest image pack there can be (" + std::to_string(picture::kLargestPack / 2048) +
                " sectors of 2048 bytes: sector numbers are signed 16-bit)";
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
