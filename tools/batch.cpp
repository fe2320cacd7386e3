// Batches of image packs: names chosen and kept apart before any work, the
// packs spread over worker processes, a progress bar on a terminal.
#include "batch.h"

#include "messages.h"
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

using namespace picture;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string clock(double seconds) {
    int s = int(seconds + 0.5);
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d", s / 60, s % 60);
    return b;
}

std::string megabytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "?";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MB", double(st.st_size) / 1e6);
    return b;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One pack of the batch.
struct Item {
    std::string pack, out;
    ConvertOptions options;
    std::string note;     // said before it is converted
    std::string failure;  // set when it fails before any work
    bool skip = false;
    Clock::time_point start;
};

// The child's work: one pack, its outcome in one line.
bool convertInChild(const Item &item, FileKind kind, std::string &line) {
    installInterruptCleanup();
    ConvertResult result;
    std::string message;
    Collected said;  // folded into the failure, else lines of their own after the first
    bool ok = convertPack(item.pack, item.out, kind, item.options, result, message);
    if (!ok) {
        line = said.folded(message);
        return false;
    }
    line = std::string(resolutionName(result.resolution)) + " " + std::to_string(result.width) + "x" +
           std::to_string(result.height) +
           (result.interpolated64 ? ", 64base interpolated from 16base (no extension files)" : "");
    for (const std::string &l : said.lines()) line += "\n" + l;
    return true;
}

}  // namespace

bool chooseResolution(const std::string &pack, int requested, bool exact, int &resolution,
                      std::string &note, std::string &error) {
    PackFile file;
    if (file.open(pack, error) != pcdStatusOk) {
        error = shown(error);
        return false;
    }
    const int32_t mask = file.mask();
    const int highest = file.highest();
    note.clear();
    if (requested < 0) {
        resolution = (mask & 64) ? 6 : highest;
        return true;
    }
    // 64Base is made from 16Base when the extension files are missing.
    const bool available = (mask & (1 << requested)) || (requested == 6 && highest == 5);
    if (available) {
        resolution = requested;
        return true;
    }
    const std::string words = std::string("stores up to ") + resolutionName(highest) + ", not " +
                              resolutionName(requested);
    if (exact) {
        error = shown(pack) + ": " + words + " (--exact-res)";
        return false;
    }
    resolution = highest;
    note = shown(pack) + ": " + words + ": converted at " + resolutionName(highest);
    return true;
}

int runBatch(const std::vector<std::string> &packs, const std::string &outDir, const ConvertOptions &options,
             const BatchSettings &settings) {
    const bool quiet = settings.verbosity == Verbosity::Quiet;
    const bool verbose = settings.verbosity == Verbosity::Verbose;
    const bool resInName = settings.namePattern.find("{res}") != std::string::npos;
    std::vector<Item> items(packs.size());
    std::vector<std::string> names(packs.size());
    for (size_t i = 0; i < packs.size(); ++i) {
        Item &it = items[i];
        it.pack = packs[i];
        it.options = options;
        it.options.jobs = 1;  // the packs are spread over the workers, each alone
        int res = options.resolution;
        if (options.resolution >= 0 || resInName) {
            if (!chooseResolution(it.pack, options.resolution, settings.exactRes, res, it.note, it.failure))
                res = options.resolution;
            it.options.resolution = res;
        }
        std::string error;
        if (!expandName(settings.namePattern, stemOf(it.pack), int(i) + 1,
                        res >= 0 ? resolutionName(res) : "best", names[i], error)) {
            std::fprintf(stderr, "pcdtool: %s\n", shown(error).c_str());
            return 2;
        }
        names[i] += "." + settings.type.extension;
    }
    // Two packs never go to one file, also where a folder ignores case.
    for (const auto &changed : keepApart(names))
        if (!quiet)
            std::fprintf(stderr, "pcdtool: %s: %s would be written twice (names that differ only in case are "
                                 "one file on many file systems): written as %s\n",
                         shown(packs[changed.first]).c_str(), shown(changed.second).c_str(),
                         shown(names[changed.first]).c_str());

    bool madeFolder = false;
    std::string folderError;
    if (!makeOutputFolder(outDir, madeFolder, folderError))
        return std::fprintf(stderr, "pcdtool: %s\n", folderError.c_str()), 2;
    size_t skipped = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].out = outDir + "/" + names[i];
        if (settings.skipExisting && items[i].failure.empty() && exists(items[i].out)) {
            items[i].skip = true;
            ++skipped;
            if (verbose) std::fprintf(stderr, "skipped %s: %s exists\n", shown(items[i].pack).c_str(),
                                      shown(items[i].out).c_str());
        }
    }

    const int jobs = std::max(1, std::min(settings.jobs, Workers::kMaxWorkers));
    if (verbose) std::fprintf(stderr, "%zu packs, %d at a time\n", packs.size(), jobs);
    const bool tty = !quiet && isatty(STDERR_FILENO);
    const auto start = Clock::now();
    const size_t total = items.size();
    size_t next = 0, done = skipped, failed = 0;
    auto progress = [&]() {
        if (!tty) return;
        const double secs = since(start);
        const double rate = secs > 0 ? (done - skipped) / secs : 0;
        const double left = rate > 0 ? (total - done) / rate : 0;
        const int width = 30;
        const int fill = int(width * done / std::max<size_t>(1, total));
        std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %.1f pictures/s, %s left ",
                     std::string(size_t(fill), '#').c_str(), std::string(size_t(width - fill), ' ').c_str(), done,
                     total, rate, clock(left).c_str());
    };
    auto say = [&](bool failure, const std::string &text) {
        if (quiet && !failure) return;
        if (tty) std::fprintf(stderr, "\r\033[K");
        std::fprintf(stderr, "%s%s\n", failure ? "pcdtool: " : "", text.c_str());
    };
    Workers workers;
    while (done < total) {
        while (workers.running() < size_t(jobs) && next < total) {
            Item &it = items[next++];
            if (it.skip) continue;
            if (!it.failure.empty()) {
                ++done, ++failed;
                say(true, it.failure);
                progress();
                continue;
            }
            if (!it.note.empty()) say(false, it.note);
            it.start = Clock::now();
            std::string error;
            const FileKind kind = settings.type.kind;
            if (!workers.start(int(&it - items.data()), [&](std::string &line) { return convertInChild(it, kind, line); },
                               error)) {
                std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
                return 2;
            }
        }
        Workers::Outcome end;
        if (!workers.wait(end)) break;
        const Item &it = items[size_t(end.tag)];
        ++done;
        // A converted pack's line, then what was said while converting it.
        std::string said;
        if (end.ok && end.line.find('\n') != std::string::npos) {
            said = end.line.substr(end.line.find('\n') + 1);
            end.line.resize(end.line.find('\n'));
        }
        if (!end.ok) {
            ++failed;
            say(true, end.line.empty() ? shown(it.pack) + ": the worker stopped unexpectedly" : shown(end.line));
        } else if (verbose) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.2f s", since(it.start));
            say(false, "converted " + shown(it.pack) + " -> " + shown(it.out) + " (" + end.line + ", " +
                           megabytes(it.out) + ", " + secs + ")");
        } else if (end.line.find("interpolated") != std::string::npos) {
            say(false, shown(it.pack) + ": " + end.line.substr(end.line.find(", ") + 2));
        }
        for (size_t at = 0; at < said.size();) {
            const size_t nl = std::min(said.find('\n', at), said.size());
            say(false, "pcdtool: " + said.substr(at, nl - at));
            at = nl + 1;
        }
        progress();
    }
    if (tty) std::fprintf(stderr, "\n");
    const size_t converted = done - failed - skipped;
    if (madeFolder && converted == 0) rmdir(outDir.c_str());
    if (!quiet) {
        std::printf("%zu of %zu pictures converted into %s in %.2f s (%zu failed", converted, total,
                    shown(outDir).c_str(), since(start), failed);
        if (skipped) std::printf(", %zu skipped: already there", skipped);
        std::printf(")\n");
    }
    return failed ? 1 : 0;
}

}  // namespace pcdtool
