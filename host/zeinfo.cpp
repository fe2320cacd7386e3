// zeinfo: loads the format modules and describes image files, or writes
// one image of a file as a PAM picture read through the tile call.
//
//   zeinfo FILE...
//   zeinfo --dump IMAGE OUT.pam FILE
//   zeinfo --help
#include "ze/zeFileFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Loads the format modules, then either prints the properties of every image in the named files or
// copies one image's pixels into a PAM file. Both paths open a file through the registry, select
// an image with setCurrentImg and call resetCheck before reading its attributes. Images are held
// by a unique pointer and released inside the function that opened them, while the registry in
// main lives on, so module code is still loaded when they are deleted. Results travel back as exit
// codes.
struct ImageCloser {
    void operator()(zeFileImg *image) const { delete image; }
};
using ImagePtr = std::unique_ptr<zeFileImg, ImageCloser>;

const char kUsage[] =
    "usage: zeinfo FILE...\n"
    "       zeinfo --dump IMAGE OUT.pam FILE\n"
    "Loads the format modules (from $ZE_MODULE_PATH, else the installed ones) and\n"
    "describes each image of each FILE: its size and page (x, y, z, channels), its\n"
    "orientation, data type, channel order and colour model; or writes image IMAGE\n"
    "(from 0) of FILE as a PAM picture read through the tile call.\n"
    "Exit codes: 0 success, 1 a file could not be read or written, 2 wrong usage.\n";

// Returns the exit code for wrong usage, so callers can print the text and leave in one statement.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

const char *orientationWords(int orientation) {
    switch (orientation) {
    case zeOrientStored: return "upright as stored";
    case zeOrientHalfTurn: return "turn half round to stand upright";
    case zeOrientClockwise: return "turn clockwise to stand upright";
    case zeOrientCounter: return "turn counter-clockwise to stand upright";
    default: return "unknown";
    }
}

const char *modelWords(int model) {
    switch (model) {
    case zeModelGrey: return "grey";
    case zeModelRGB: return "RGB";
    case zeModelPhotoYCC: return "PhotoYCC";
    default: return "unknown";
    }
}

// Only a null image is reported here. One that opened with a bad status is passed on, and the
// caller learns of it from resetCheck, which returns that status.
ImagePtr openOrSay(zeFormatRegistry &registry, const char *path) {
    int status = 0;
    ImagePtr image(registry.openImage(path, "r", &status));
    if (!image) std::fprintf(stderr, "zeinfo: %s: %s\n", path, zeStatusText(status));
    return image;
}

// False means the file did not open or at least one of its images failed.
bool describe(zeFormatRegistry &registry, const char *path) {
    ImagePtr image = openOrSay(registry, path);
    if (!image) return false;
    std::printf("%s: format %s, %d image%s\n", path, image->formatName().c_str(),
                image->numImages(), image->numImages() == 1 ? "" : "s");
    bool ok = true;
    for (int i = 0; i < image->numImages(); ++i) {
        int status = image->setCurrentImg(i);
        if (status == zeStatusOk) status = image->resetCheck();
        if (status != zeStatusOk) {
            std::printf("  image %d: %s\n", i, zeStatusText(status));
            ok = false;
            // A failed image is listed with its reason and the loop goes on to the next; ok
            // remembers the failure for the exit code.
            continue;
        }
        const zeSize &s = image->size(), &p = image->pageSize();
        std::printf("  image %d: size %dx%dx%dx%d, page %dx%dx%dx%d (%zu bytes), orientation %d (%s), "
                    "data type %d, channel order %d, colour model %d (%s)\n",
                    i, s.x, s.y, s.z, s.c, p.x, p.y, p.z, p.c, image->pageBytes(),
                    image->orientation(), orientationWords(image->orientation()), image->dataType(),
                    image->channelOrder(), image->colorModel(), modelWords(image->colorModel()));
    }
    return ok;
}

int dump(zeFormatRegistry &registry, const char *indexText, const char *outPath, const char *path) {
    char *end = nullptr;
    long index = std::strtol(indexText, &end, 10);
    // The whole text must be a number: "2x" stops at the x and an empty text converts nothing, so
    // both end in the usage text before any file is opened.
    if (end == indexText || *end != '\0') return usage();
    ImagePtr image = openOrSay(registry, path);
    if (!image) return 1;
    // The range is tested while the value is still a long, because a cast could turn a large
    // number into a valid index: where long has 64 bits, 4294967296 would typically become 0.
    int status = index < 0 || index > 0x7fffffff ? int(zeStatusBadArgument) : image->setCurrentImg(int(index));
    if (status == zeStatusOk) status = image->resetCheck();
    // The header below promises a largest value of 255 and the buffer has one byte per sample, so
    // other data types are refused.
    if (status == zeStatusOk && image->dataType() != zeDataByte) status = zeStatusUnsupported;
    if (status != zeStatusOk) {
        std::fprintf(stderr, "zeinfo: %s: image %ld: %s\n", path, index, zeStatusText(status));
        return 1;
    }
    const zeSize &s = image->size();
    std::vector<uint8_t> pixels(size_t(s.x) * s.y * s.c);
    status = image->getTile(0, 0, s.x, s.y, pixels.data());
    if (status != zeStatusOk) {
        std::fprintf(stderr, "zeinfo: %s: image %ld: %s\n", path, index, zeStatusText(status));
        return 1;
    }
    // Opened only after the pixels have been read, so a bad index or an unreadable page leaves an
    // existing output file as it was.
    FILE *out = std::fopen(outPath, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "zeinfo: %s: %s\n", outPath, std::strerror(errno));
        return 1;
    }
    // PhotoYCC samples are written unconverted and labelled as such. Otherwise the channel count
    // decides: three means RGB, anything else GRAYSCALE.
    const char *tuple = image->colorModel() == zeModelPhotoYCC ? "PHOTOYCC" : s.c == 3 ? "RGB" : "GRAYSCALE";
    std::fprintf(out, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", s.x,
                 s.y, s.c, tuple);
    bool written = std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    // fclose stands first in the condition, so the file is closed even after a short write. It
    // also flushes the buffer, so a full disk may show up only here.
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "zeinfo: %s: write failed\n", outPath);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // File names that begin with a dash are therefore not accepted as the first argument.
    if (argv[1][0] == '-' && std::strcmp(argv[1], "--dump") != 0) {
        std::fprintf(stderr, "zeinfo: unknown option %s (see zeinfo --help)\n", argv[1]);
        return 2;
    }
    zeFormatRegistry registry;
    registry.loadModules();
    // Only a warning: the run goes on, and each file then fails with the status for no matching
    // format.
    if (registry.formats().empty())
        std::fprintf(stderr, "zeinfo: no format modules in %s\n", zeFormatRegistry::moduleDirs().c_str());
    if (std::strcmp(argv[1], "--dump") == 0) {
        if (argc != 5) return usage();
        return dump(registry, argv[2], argv[3], argv[4]);
    }
    bool ok = true;
    // describe stands before ok, so the remaining files are still described after one has failed.
    for (int i = 1; i < argc; ++i) ok = describe(registry, argv[i]) && ok;
    return ok ? 0 : 1;
}
