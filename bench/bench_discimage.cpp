// A 16Base pack decoded by pcdtool as a whole process, from a disc folder and
// from the same disc as an ISO 9660 image (a path inside the image) and as
// raw 2352-byte frames with a cue sheet: the image costs at most a tenth more
// than the folder. Each run is repeated; read the medians
// (--benchmark_repetitions=9 --benchmark_report_aggregates_only=true).
#include "pcdwriter.h"
#include "rawdisc.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PCDTOOL_PATH
// posix_spawn does not search PATH, so this fallback name is taken relative to the current
// directory.
#define PCDTOOL_PATH "pcdtool"
#endif

extern char **environ;

namespace {

// Builds the three sources in order, each from the one before: folder, ISO image, raw frames with
// their sheet. A step that fails leaves its string empty, and convert turns an empty string into a
// skipped benchmark, so the folder cases still run without an ISO image.
struct Disc {
    pcdtest::TempDir dir;
    std::string folder, iso, cue;
    Disc() {
        folder = dir.path + "/disc";
        std::system(("mkdir -p " + folder + "/photo_cd/images").c_str());
        pcdtest::PackOptions o;
        // Resolution 5 is 16Base, the one convert asks pcdtool for.
        o.highest = 5;
        o.with64Base = false;
        o.seed = 5;
        pcdtest::writeFile(folder + "/photo_cd/images/img0001.pcd", pcdtest::makeImagePack(o).bytes);
        iso = dir.path + "/disc.iso";
        if (!pcdtest::makeIso(folder, iso)) iso.clear();
        const std::string bin = dir.path + "/disc.bin";
        cue = dir.path + "/disc.cue";
        const std::string sheet = pcdtest::cueSheet("disc.bin", pcdtest::FrameKind::Mode2Form1Raw);
        // The order matters: the raw frames are made from the ISO image, so an empty iso also
        // empties cue. The sheet names disc.bin without a folder, and both files lie in the same
        // one.
        if (iso.empty() || !pcdtest::writeRawImage(iso, bin, pcdtest::FrameKind::Mode2Form1Raw) ||
            !pcdtest::writeFile(cue, std::vector<uint8_t>(sheet.begin(), sheet.end())))
            cue.clear();
    }
};

// Made on first use and shared by all cases, before any timing starts, because the callers build
// the pack path before convert enters its loop.
Disc &disc() {
    static Disc d;
    return d;
}

// True only when the process started, ended by itself and returned 0; death by a signal counts as
// failure. The argument pointers refer to the caller's strings, which outlive the wait.
bool runTool(const std::vector<std::string> &args) {
    std::vector<char *> argv{const_cast<char *>(PCDTOOL_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, PCDTOOL_PATH, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void convert(benchmark::State &state, const std::string &pack, const char *type) {
    if (pack.empty()) {
        state.SkipWithError("no disc image (xorriso missing)");
        return;
    }
    const std::string out = disc().dir.path + "/out." + type;
    // Each iteration is one whole process, start-up included. All write the same output file,
    // hence --force from the second run on.
    for (auto _ : state)
        if (!runTool({"convert", pack, "--res", "16base", "--force", "-q", "-o", out})) {
            state.SkipWithError("pcdtool failed");
            return;
        }
}

const char *const kPack = "/photo_cd/images/img0001.pcd";

void BM_FromFolder(benchmark::State &s, const char *type) { convert(s, disc().folder + kPack, type); }
// The empty test comes first: appending kPack to an empty iso would give a non-empty path and
// defeat the skip in convert.
void BM_FromIso(benchmark::State &s, const char *type) {
    convert(s, disc().iso.empty() ? "" : disc().iso + kPack, type);
}
void BM_FromCue(benchmark::State &s, const char *type) {
    convert(s, disc().cue.empty() ? "" : disc().cue + kPack, type);
}

// Real time is needed because the work happens in a child process, whose processor time the
// library's default clock does not count.
BENCHMARK_CAPTURE(BM_FromFolder, ppm, "ppm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FromIso, ppm, "ppm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FromCue, ppm, "ppm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FromFolder, png, "png")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FromIso, png, "png")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
