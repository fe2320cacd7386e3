// pcdtool disc: every image pack of a disc, converted by worker processes
// (the toolkit serves one request at a time per process).
#include "disc.h"

#include "info.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// Children still running, for the interrupt handler of the parent.
constexpr int kMaxJobs = 256;
volatile pid_t gChildren[kMaxJobs];

void stopChildren(int sig) {
    for (int i = 0; i < kMaxJobs; ++i)
        if (gChildren[i] > 0) kill(gChildren[i], SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

struct Running {
    std::string pack;
    int pipe = -1;
    int slot = 0;
};

std::string baseName(const std::string &path) {
    size_t s = path.find_last_of('/');
    std::string n = s == std::string::npos ? path : path.substr(s + 1);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

// The child: converts one pack and writes its one-line outcome to fd.
[[noreturn]] void convertInChild(const std::string &pack, const std::string &out, FileKind kind,
                                 const ConvertOptions &options, int fd) {
    installInterruptCleanup();
    ConvertResult result;
    std::string message;
    bool ok = convertPack(pack, out, kind, options, result, message);
    std::string line = ok ? (result.interpolated64 ? "64base interpolated from 16base (no extension files)" : "")
                          : message;
    if (!line.empty()) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
    }
    close(fd);
    _exit(ok ? 0 : 1);
}

std::string clock(double seconds) {
    int s = int(seconds + 0.5);
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d", s / 60, s % 60);
    return b;
}

}  // namespace

int runDisc(const std::string &disc, const std::string &outDir, FileKind kind,
            const ConvertOptions &options, int jobs) {
    DiscLayout layout;
    if (!findDisc(disc, layout) || layout.images.empty()) {
        std::fprintf(stderr, "pcdtool: %s: no photo_cd/images folder found\n", disc.c_str());
        return 2;
    }
    if (layout.packs.empty()) {
        std::fprintf(stderr, "pcdtool: %s: the disc holds no image packs\n", disc.c_str());
        return 2;
    }
    if (mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "pcdtool: cannot make %s: %s\n", outDir.c_str(), std::strerror(errno));
        return 2;
    }
    jobs = std::max(1, std::min(jobs, kMaxJobs));
    for (int i = 0; i < kMaxJobs; ++i) gChildren[i] = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, stopChildren);

    const bool tty = isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    const size_t total = layout.packs.size();
    size_t next = 0, done = 0, failed = 0;
    std::map<pid_t, Running> running;
    auto progress = [&]() {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = secs > 0 ? done / secs : 0;
        double left = rate > 0 ? (total - done) / rate : 0;
        if (tty) {
            const int width = 30;
            int fill = int(width * done / total);
            std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %.1f pictures/s, %s left ",
                         std::string(size_t(fill), '#').c_str(), std::string(size_t(width - fill), ' ').c_str(),
                         done, total, rate, clock(left).c_str());
        }
    };
    while (done < total) {
        while (running.size() < size_t(jobs) && next < total) {
            const std::string &pack = layout.packs[next++];
            std::string out = outDir + "/" + baseName(pack) + "." + kindExtension(kind);
            int fds[2];
            if (pipe(fds) != 0) {
                std::fprintf(stderr, "pcdtool: %s\n", std::strerror(errno));
                return 2;
            }
            std::fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                convertInChild(pack, out, kind, options, fds[1]);
            }
            close(fds[1]);
            if (pid < 0) {
                close(fds[0]);
                std::fprintf(stderr, "pcdtool: cannot start a worker: %s\n", std::strerror(errno));
                return 2;
            }
            int slot = 0;
            while (gChildren[slot] > 0) ++slot;
            gChildren[slot] = pid;
            running[pid] = {pack, fds[0], slot};
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        char text[4096];
        ssize_t n = read(it->second.pipe, text, sizeof text - 1);
        close(it->second.pipe);
        gChildren[it->second.slot] = 0;
        std::string line = n > 0 ? std::string(text, size_t(n)) : "";
        bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ++done;
        if (!ok) {
            ++failed;
            if (line.empty()) line = it->second.pack + ": the worker stopped unexpectedly";
        }
        if (tty) std::fprintf(stderr, "\r\033[K");
        if (!ok) std::fprintf(stderr, "pcdtool: %s\n", line.c_str());
        else if (!tty) std::fprintf(stderr, "converted %s%s%s\n", it->second.pack.c_str(),
                                    line.empty() ? "" : ": ", line.c_str());
        else if (!line.empty()) std::fprintf(stderr, "%s: %s\n", it->second.pack.c_str(), line.c_str());
        running.erase(it);
        progress();
    }
    if (tty) std::fprintf(stderr, "\n");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu of %zu pictures converted into %s in %.2f s (%zu failed)\n", done - failed,
                total, outDir.c_str(), secs, failed);
    return failed ? 1 : 0;
}

}  // namespace pcdtool
