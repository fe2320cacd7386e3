// pcdtool disc: every image pack of a disc, converted by worker processes
// (the toolkit serves one request at a time per process).
#include "disc.h"

#include "info.h"
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

namespace {

std::string baseName(const std::string &path) {
    size_t s = path.find_last_of('/');
    std::string n = s == std::string::npos ? path : path.substr(s + 1);
    size_t dot = n.rfind('.');
    return dot == std::string::npos ? n : n.substr(0, dot);
}

// The child's work: one pack, its outcome in one line.
bool convertInChild(const std::string &pack, const std::string &out, FileKind kind,
                    const ConvertOptions &options, std::string &line) {
    installInterruptCleanup();
    ConvertResult result;
    std::string message;
    bool ok = convertPack(pack, out, kind, options, result, message);
    line = ok ? (result.interpolated64 ? "64base interpolated from 16base (no extension files)" : "")
              : message;
    return ok;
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
    jobs = std::max(1, std::min(jobs, Workers::kMaxWorkers));
    // The packs are spread over the workers; each converts its pack alone.
    ConvertOptions single = options;
    single.jobs = 1;

    const bool tty = isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    const size_t total = layout.packs.size();
    size_t next = 0, done = 0, failed = 0;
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
    Workers workers;
    while (done < total) {
        while (workers.running() < size_t(jobs) && next < total) {
            const std::string &pack = layout.packs[next];
            std::string out = outDir + "/" + baseName(pack) + "." + kindExtension(kind);
            std::string error;
            if (!workers.start(int(next), [&](std::string &line) {
                    return convertInChild(pack, out, kind, single, line);
                }, error)) {
                std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
                return 2;
            }
            ++next;
        }
        Workers::Outcome end;
        if (!workers.wait(end)) break;
        const std::string &pack = layout.packs[size_t(end.tag)];
        std::string line = end.line;
        ++done;
        if (!end.ok) {
            ++failed;
            if (line.empty()) line = pack + ": the worker stopped unexpectedly";
        }
        if (tty) std::fprintf(stderr, "\r\033[K");
        if (!end.ok) std::fprintf(stderr, "pcdtool: %s\n", line.c_str());
        else if (!tty) std::fprintf(stderr, "converted %s%s%s\n", pack.c_str(),
                                    line.empty() ? "" : ": ", line.c_str());
        else if (!line.empty()) std::fprintf(stderr, "%s: %s\n", pack.c_str(), line.c_str());
        progress();
    }
    if (tty) std::fprintf(stderr, "\n");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu of %zu pictures converted into %s in %.2f s (%zu failed)\n", done - failed,
                total, outDir.c_str(), secs, failed);
    return failed ? 1 : 0;
}

}  // namespace pcdtool
