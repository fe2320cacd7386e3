// pcdtool as a whole process: one 16Base pack to PPM, PNG and TIFF (8-bit and
// 16-bit archival), and a disc of 24 16Base packs with 1, 2 and 4 worker
// processes.
#include "pcdwriter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PCDTOOL_PATH
#define PCDTOOL_PATH "pcdtool"
#endif

namespace {

struct Disc {
    pcdtest::TempDir dir;
    std::string pack;
    Disc() {
        std::string images = dir.path + "/photo_cd/images";
        mkdir((dir.path + "/photo_cd").c_str(), 0755);
        mkdir(images.c_str(), 0755);
        pcdtest::PackOptions o;
        o.highest = 5;
        std::vector<uint8_t> bytes = pcdtest::makeImagePack(o).bytes;
        for (int i = 1; i <= 24; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/img%04d.pcd", i);
            pcdtest::writeFile(images + name, bytes);
        }
        pack = images + "/img0001.pcd";
    }
};

Disc &disc() {
    static Disc d;
    return d;
}

// Runs pcdtool with args (split at spaces) as its own process, output
// discarded; the seconds from start to exit, or -1 when it fails.
double runSeconds(const std::string &args) {
    std::vector<std::string> words{PCDTOOL_PATH};
    for (size_t at = 0; at < args.size();) {
        size_t space = args.find(' ', at);
        if (space == std::string::npos) space = args.size();
        if (space > at) words.push_back(args.substr(at, space - at));
        at = space + 1;
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    auto t = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One 16Base pack to a new file (as a user's conversion makes), in the
// workers the tool picks, or in the one process that `--jobs 1` asks for.
void ConvertWhole16Base(benchmark::State &state, const char *ext, const char *extra) {
    std::string out = disc().dir.path + "/out." + std::string(ext);
    for (auto _ : state) {
        std::remove(out.c_str());
        double s = runSeconds("convert " + disc().pack + " --res 16base -o " + out + extra);
        if (s < 0) {
            state.SkipWithError("pcdtool failed");
            return;
        }
        state.SetIterationTime(s);
    }
    struct stat st;
    if (stat(out.c_str(), &st) == 0) state.counters["bytes"] = double(st.st_size);
}
BENCHMARK_CAPTURE(ConvertWhole16Base, ppm, "ppm", "")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(ConvertWhole16Base, ppm_one_process, "ppm", " --jobs 1")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(ConvertWhole16Base, png, "png", "")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The archival road at 16 bits beside the 8-bit road, to the same format.
BENCHMARK_CAPTURE(ConvertWhole16Base, tif, "tif", " --strip")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ConvertWhole16Base, tif_16bit, "tif", " --strip --depth 16")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ConvertWhole16Base, tif_one_process, "tif", " --strip --jobs 1")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(ConvertWhole16Base, tif_16bit_one_process, "tif", " --strip --depth 16 --jobs 1")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Whole disc; the speedup of N jobs over one is the counter to read.
void DiscOf24(benchmark::State &state) {
    static double oneJob = 0;
    int jobs = int(state.range(0));
    std::string out = disc().dir.path + "/disc-out";
    for (auto _ : state) {
        std::system(("rm -rf " + out).c_str());
        double s = runSeconds("disc " + disc().dir.path + " --res 16base --type ppm --jobs " +
                              std::to_string(jobs) + " -o " + out);
        if (s < 0) {
            state.SkipWithError("pcdtool failed");
            return;
        }
        state.SetIterationTime(s);
        if (jobs == 1) oneJob = s;
        if (oneJob > 0) state.counters["speedup"] = oneJob / s;
        if (oneJob > 0) state.counters["per_job"] = oneJob / s / jobs;
    }
}
BENCHMARK(DiscOf24)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
