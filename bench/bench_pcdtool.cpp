// pcdtool as a whole process: 16Base packs to PPM, PNG and TIFF (the sample
// scene and one with photographic texture, beside the files libpng's and
// libtiff's defaults make of the same pixels; 8-bit and 16-bit), 64Base with extension
// residuals to PNG, and a disc of 24 16Base packs with 1, 2 and 4 worker
// processes. Each conversion is timed over repetitions of one run: read the
// median. Counters: file bytes, the reference file's bytes, and the largest
// resident size of any one process of the run.
#include "ipewriter.h"
#include "pcdwriter.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PCDTOOL_PATH
#define PCDTOOL_PATH "pcdtool"
#endif

namespace {

// A picture with photographic texture: detail at every scale (value noise
// over octaves, amplitude falling with the scale) and film grain.
pcdtest::Planes photographicScene(int width, int height, uint32_t seed) {
    pcdtest::Planes out(width, height);
    auto hash = [seed](uint32_t x, uint32_t y, uint32_t o) {
        uint32_t h = x * 0x8da6b343U ^ y * 0xd8163841U ^ o * 0xcb1ab31fU ^ seed * 0x9e3779b9U;
        h ^= h >> 15;
        h *= 0x2c1b3c6dU;
        h ^= h >> 12;
        h *= 0x297a2d39U;
        return h ^ (h >> 15);
    };
    auto noise = [&](int x, int y, int cell, uint32_t o) {  // bilinear value noise in [-1, 1]
        const int cx = x / cell, cy = y / cell;
        const double fx = double(x % cell) / cell, fy = double(y % cell) / cell;
        auto v = [&](int i, int j) { return (hash(uint32_t(cx + i), uint32_t(cy + j), o) & 0xffff) / 32767.5 - 1; };
        const double top = v(0, 0) * (1 - fx) + v(1, 0) * fx, bottom = v(0, 1) * (1 - fx) + v(1, 1) * fx;
        return top * (1 - fy) + bottom * fy;
    };
    auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double luma = 0, c1 = 0, c2 = 0, amp = 60;
            for (int cell = 512, o = 0; cell >= 2; cell /= 2, ++o, amp *= 0.55) {
                luma += amp * noise(x, y, cell, uint32_t(o));
                if (cell >= 32) {
                    c1 += amp * 0.4 * noise(x, y, cell, uint32_t(o + 16));
                    c2 += amp * 0.4 * noise(x, y, cell, uint32_t(o + 32));
                }
            }
            const double grain = int(hash(uint32_t(x), uint32_t(y), 99) % 9) - 4;
            const size_t at = size_t(y) * width + x;
            out.y[at] = clamp(128 + luma + grain);
            out.c1[at] = clamp(156 + c1);
            out.c2[at] = clamp(137 + c2);
        }
    return out;
}

struct Disc {
    pcdtest::TempDir dir;
    std::string pack;   // the sample scene
    std::string photo;  // photographic texture
    Disc() {
        std::string images = dir.path + "/photo_cd/images";
        mkdir((dir.path + "/photo_cd").c_str(), 0755);
        mkdir(images.c_str(), 0755);
        pcdtest::PackOptions o;
        o.highest = 5;
        o.with64Base = false;
        std::vector<uint8_t> bytes = pcdtest::makeImagePack(o).bytes;
        for (int i = 1; i <= 24; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/img%04d.pcd", i);
            pcdtest::writeFile(images + name, bytes);
        }
        pack = images + "/img0001.pcd";
        const pcdtest::Planes scene = photographicScene(3072, 2048, 7);
        o.source = &scene;
        photo = dir.path + "/photo.pcd";
        pcdtest::writeFile(photo, pcdtest::makeImagePack(o).bytes);
    }
};

Disc &disc() {
    static Disc d;
    return d;
}

// A 16Base pack with extension files beside it (made on first use: 64Base
// references take a few seconds).
const std::string &extendedPack() {
    static pcdtest::TempDir dir;
    static std::string pack;
    if (pack.empty()) {
        const std::string images = dir.path + "/photo_cd/images";
        std::system(("mkdir -p " + images).c_str());
        pcdtest::PackOptions o;
        o.highest = 5;
        pcdtest::Pack p = pcdtest::makeImagePack(o);
        pack = images + "/img0001.pcd";
        pcdtest::writeFile(pack, p.bytes);
        pcdtest::writeIpeForPack(pack, p, {});
    }
    return pack;
}

struct Run {
    double seconds = -1;  // -1: failed
    double peakMiB = 0;   // the largest resident size of the tool or a worker
};

// Runs pcdtool with args (split at spaces) as its own process, output
// discarded. GNU time starts it, when installed, and writes its peak size:
// a child of this large process would start with this process's pages.
Run run(const std::string &args) {
    static const bool timeTool = access("/usr/bin/time", X_OK) == 0;
    const std::string peakFile = disc().dir.path + "/.peak";
    std::vector<std::string> words;
    if (timeTool) words = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
    words.push_back(PCDTOOL_PATH);
    for (size_t at = 0; at < args.size();) {
        size_t space = args.find(' ', at);
        if (space == std::string::npos) space = args.size();
        if (space > at) words.push_back(args.substr(at, space - at));
        at = space + 1;
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Run r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto t = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    std::ifstream peak(peakFile);
    double kib = 0;
    if (timeTool && peak >> kib) r.peakMiB = kib / 1024;  // the tool or its largest worker
    return r;
}

double fileBytes(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

// The pixels of a PPM the tool wrote.
bool readPpm(const std::string &path, int &w, int &h, std::vector<uint8_t> &pixels) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    pixels.resize(size_t(w) * h * 3);
    in.read(reinterpret_cast<char *>(pixels.data()), std::streamsize(pixels.size()));
    return magic == "P6" && max == 255 && in.good();
}

// The reference files: libpng's defaults (zlib level 6, adaptive filters)
// and libtiff's deflate with predictor 2 (in strips of the tool's 16 rows, or
// of libtiff's default height: "tiff-default"), in one process; their sizes,
// made once per pack.
std::map<std::string, double> &references() {
    static std::map<std::string, double> sizes;
    return sizes;
}

double referenceBytes(const std::string &pack, const char *ext) {
    const std::string key = pack + ext;
    if (references().count(key)) return references()[key];
    const std::string ppm = disc().dir.path + "/ref.ppm", out = disc().dir.path + "/ref." + ext;
    std::remove(ppm.c_str());
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    if (run("convert " + pack + " --res 16base --jobs 1 -o " + ppm).seconds < 0 || !readPpm(ppm, w, h, px)) return 0;
    const std::string kind = ext;
    if (kind == "png") {
        FILE *f = std::fopen(out.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y) png_write_row(png, px.data() + size_t(y) * w * 3);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    } else {
        TIFF *t = TIFFOpen((disc().dir.path + "/ref.tif").c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
        TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
        TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kind == "tif" ? uint32_t(16) : TIFFDefaultStripSize(t, 0));
        std::vector<uint8_t> row(size_t(w) * 3);
        for (int y = 0; y < h; ++y) {
            std::copy(px.begin() + long(size_t(y) * row.size()), px.begin() + long(size_t(y + 1) * row.size()),
                      row.begin());  // libtiff's predictor works in place
            TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
        }
        TIFFClose(t);
    }
    return references()[key] = fileBytes(kind == "png" ? out : disc().dir.path + "/ref.tif");
}

void timeRuns(benchmark::State &state, const std::string &args, const std::string &out) {
    double peak = 0;
    for (auto _ : state) {
        std::remove(out.c_str());
        Run r = run(args);
        if (r.seconds < 0) {
            state.SkipWithError("pcdtool failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        peak = std::max(peak, r.peakMiB);
    }
    state.counters["bytes"] = fileBytes(out);
    state.counters["peak_MiB"] = peak;
}

// One 16Base pack to a new file (as a user's conversion makes), in the
// workers the tool picks, or in the one process that `--jobs 1` asks for.
void ConvertWhole16Base(benchmark::State &state, bool photo, const char *ext, const char *extra) {
    const std::string &pack = photo ? disc().photo : disc().pack;
    const std::string out = disc().dir.path + "/out." + std::string(ext);
    timeRuns(state, "convert " + pack + " --res 16base -o " + out + extra, out);
    if (std::string(ext) != "ppm") state.counters["reference_bytes"] = referenceBytes(pack, ext);
    if (std::string(ext) == "tif") state.counters["tiff_default_bytes"] = referenceBytes(pack, "tiff-default");
}
#define PCD_CONVERT(name, photo, ext, extra, n)                                                                     \
    BENCHMARK_CAPTURE(ConvertWhole16Base, name, photo, ext, extra)                                                 \
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(n)->ReportAggregatesOnly(true)
PCD_CONVERT(ppm, false, "ppm", "", 9);
PCD_CONVERT(ppm_one_process, false, "ppm", " --jobs 1", 9);
PCD_CONVERT(png, false, "png", "", 9);
PCD_CONVERT(png_one_process, false, "png", " --jobs 1", 5);
PCD_CONVERT(png_fast, false, "png", " --fast", 9);
PCD_CONVERT(png_small, false, "png", " --small", 3);
PCD_CONVERT(tiff, false, "tif", "", 9);
PCD_CONVERT(tiff_one_process, false, "tif", " --jobs 1", 5);
PCD_CONVERT(photo_png, true, "png", "", 9);
PCD_CONVERT(photo_png_one_process, true, "png", " --jobs 1", 5);
PCD_CONVERT(photo_tiff, true, "tif", "", 9);
PCD_CONVERT(photo_tiff_one_process, true, "tif", " --jobs 1", 5);
// The archival road at 16 bits beside the 8-bit road, to the same format.
PCD_CONVERT(tiff_16bit, false, "tif", " --depth 16", 5);
PCD_CONVERT(tiff_16bit_one_process, false, "tif", " --depth 16 --jobs 1", 5);
PCD_CONVERT(png_16bit, false, "png", " --depth 16", 5);

// 64Base with the extension residuals, to PNG and TIFF (peak_MiB: the
// metadata must not make the tool hold the file).
void Convert64BaseWithExtension(benchmark::State &state, const char *ext) {
    const std::string out = disc().dir.path + "/out64." + std::string(ext);
    timeRuns(state, "convert " + extendedPack() + " --res 64base -o " + out, out);
}
BENCHMARK_CAPTURE(Convert64BaseWithExtension, png, "png")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Convert64BaseWithExtension, tiff, "tif")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Whole disc; the speedup of N jobs over one is the counter to read.
void DiscOf24(benchmark::State &state) {
    static double oneJob = 0;
    int jobs = int(state.range(0));
    std::string out = disc().dir.path + "/disc-out";
    for (auto _ : state) {
        std::system(("rm -rf " + out).c_str());
        double s = run("disc " + disc().dir.path + " --res 16base --type ppm --jobs " + std::to_string(jobs) +
                       " -o " + out).seconds;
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
