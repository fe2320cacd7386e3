// Options are declared as rows of each command's table below (struct Option,
// tools/options.h) and read by name with args.has / args.value.
//
// pcdtool: converts Photo CD image packs and overview packs into ordinary
// pictures, one file or a whole disc, and makes contact sheets.
#include "convert.h"
#include "disc.h"
#include "info.h"
#include "options.h"
#include "sheet.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

using namespace pcdtool;

namespace {

const char kVersion[] = "pcdtool 1.0";

// The commands' options. To add one: a row in the command's table below (or in
// a shared table such as kPictureOptions), then read it in the command's
// function with args.has("name") / args.value("name"); the help, the README's
// usage section (scripts/readme-usage) and the completion follow from it.
const std::vector<Option> kPictureOptions = {
    {"res", 0, "R", "base/16 base/4 base 4base 16base 64base, or 1..6\n"
                    "(default: the highest the pack offers; 64base adds the\n"
                    "extension residuals when the extension files are there)"},
    {"format", 0, "F", "rgb (default), ycc (PhotoYCC bytes) or gray"},
    {"stored", 0, nullptr, "keep the stored orientation (default: upright)"},
    {"transform", 0, "N", "transform code 0..7 (0 as stored, 4 quarter turn left,\n"
                          "7 quarter turn right, 3 half turn)"},
    {"rect", 0, "L,T,W,H", "only this rectangle of the delivered picture"},
    {"brightness", 0, "N", "brightness button (a signed number; also for the next four)"},
    {"red", 0, "N", "red button"},
    {"green", 0, "N", "green button"},
    {"blue", 0, "N", "blue button"},
    {"saturation", 0, "N", "saturation button"},
    {"clip-warning", 0, nullptr, "paint pixels outside the output range"},
    {"scene-balance", 0, nullptr, "apply the pack's scene balance"},
    {"lut", 0, "FILE", "custom output table: 1..512 bytes"},
    {"quality", 0, "Q", "JPEG quality 1..100 (default 92)"},
    {"png-level", 0, "L", "deflate level 0..12 for PNG (default 4)"},
    {"fast", 0, nullptr, "quickest PNG and TIFF: deflate level 1 (files about a\n"
                         "tenth larger)"},
    {"small", 0, nullptr, "smallest PNG and TIFF: deflate level 12 (about ten\n"
                          "times slower, files a few percent smaller)"},
    {"tiff-compression", 0, "C", "deflate (default, with the horizontal predictor),\n"
                                 "lzw (with the predictor) or none"},
    {"force", 0, nullptr, "overwrite existing output files"},
};
const std::vector<std::pair<const char *, const char *>> kPictureConflicts = {{"stored", "transform"},
                                                                             {"fast", "small"}};

const Command kInfo = {
    "info", "PATH... [--json]",
    "what image packs, overview packs, disc information files\nand disc folders hold",
    "",
    {{"json", 0, nullptr, "one JSON document instead of text"}},
    {}};

const Command kConvert = {
    "convert", "IN.pcd -o OUT.(png|tif|jpg|ppm|pgm) [options]",
    "one image pack to PNG, TIFF, JPEG, PPM or PGM",
    "",
    join({{{"output", 'o', "OUT", "the picture file to write"}},
          kPictureOptions,
          {{"jobs", 0, "N", "decode in N worker processes, each a band of rows\n"
                            "(default: from 4base up, one per half megapixel, at\n"
                            "most 8 and the cores; 1: one process)"}}}),
    kPictureConflicts};

const Command kDisc = {
    "disc", "DIR -o OUTDIR [options]",
    "every image pack of a disc",
    "Converts every image pack under DIR/photo_cd/images (names found ignoring case)\n"
    "into OUTDIR, in N worker processes (default: the number of cores).",
    join({{{"output", 'o', "OUTDIR", "the folder to write into (made when missing)"},
           {"type", 0, "T", "png (default), tif, jpg or ppm"}},
          kPictureOptions,
          {{"jobs", 0, "N", "convert N packs at a time (default: the cores)"}}}),
    kPictureConflicts};

const Command kContact = {
    "contact", "OVERVIEW.pcd -o SHEET.png [options]",
    "a contact sheet of an overview pack",
    "",
    {{"output", 'o', "SHEET", "the sheet to write"},
     {"cols", 0, "N", "thumbnails per row, 1..100 (default: up to 6)"},
     {"small", 0, nullptr, "96x64 thumbnails instead of 192x128"},
     {"labels", 0, nullptr, "each thumbnail's pack name under it"},
     {"force", 0, nullptr, "overwrite an existing sheet"}},
    {}};

const Command kThumbs = {
    "thumbs", "OVERVIEW.pcd -o DIR [options]",
    "each thumbnail of an overview pack as a file",
    "",
    {{"output", 'o', "DIR", "the folder to write into"},
     {"type", 0, "T", "png (default), tif, jpg or ppm"},
     {"small", 0, nullptr, "96x64 thumbnails instead of 192x128"},
     {"force", 0, nullptr, "overwrite existing files"}},
    {}};

const std::vector<const Command *> kCommands = {&kInfo, &kConvert, &kDisc, &kContact, &kThumbs};

bool parseInt(const std::string &s, long lo, long hi, int &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != 0 || errno != 0 || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

// The options shared by convert and disc.
bool convertOptions(const Parsed &args, ConvertOptions &o, std::string &error) {
    if (args.has("res") && !parseResolution(args.value("res"), o.resolution)) {
        error = "unknown resolution " + args.value("res") + " (base/16 base/4 base 4base 16base 64base)";
        return false;
    }
    std::string f = args.value("format", "rgb");
    if (f == "rgb") o.format = pcdFormatRGB;
    else if (f == "ycc") o.format = pcdFormatYCC;
    else if (f == "gray" || f == "grey") o.format = pcdFormatLuminance;
    else {
        error = "unknown format " + f + " (rgb, ycc or gray)";
        return false;
    }
    if (args.has("stored")) o.transform = 0;
    if (args.has("transform") && !parseInt(args.value("transform"), 0, 7, o.transform)) {
        error = "--transform takes a code from 0 to 7";
        return false;
    }
    if (args.has("rect")) {
        int v[4];
        std::string r = args.value("rect");
        size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            size_t comma = r.find(',', pos);
            std::string part = r.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!parseInt(part, 0, 32767, v[i]) || (i < 3 && comma == std::string::npos) ||
                (i == 3 && comma != std::string::npos)) {
                error = "--rect takes LEFT,TOP,WIDTH,HEIGHT";
                return false;
            }
            pos = comma + 1;
        }
        o.haveRect = true;
        o.rectLeft = v[0];
        o.rectTop = v[1];
        o.rectWidth = v[2];
        o.rectHeight = v[3];
    }
    const char *const buttons[] = {"brightness", "red", "green", "blue", "saturation"};
    for (int i = 0; i < 5; ++i)
        if (args.has(buttons[i])) {
            int v = 0;
            if (!parseInt(args.value(buttons[i]), -32768, 32767, v)) {
                error = std::string("--") + buttons[i] + " takes a number";
                return false;
            }
            o.buttons[i] = int16_t(v);
            o.haveButtons = true;
        }
    if (args.has("clip-warning")) o.buttons[5] = 1, o.haveButtons = true;
    if (args.has("scene-balance")) o.buttons[6] = 1, o.haveButtons = true;
    if (args.has("lut")) {
        std::ifstream in(args.value("lut"), std::ios::binary);
        o.lut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) o.lut.clear();
        if (o.lut.empty() || o.lut.size() > 512) {
            error = "--lut needs a file of 1 to 512 bytes: " + args.value("lut");
            return false;
        }
    }
    if (args.has("quality") && !parseInt(args.value("quality"), 1, 100, o.jpegQuality)) {
        error = "--quality takes 1 to 100";
        return false;
    }
    if (args.has("png-level") && !parseInt(args.value("png-level"), 0, 12, o.pngLevel)) {
        error = "--png-level takes 0 to 12";
        return false;
    }
    if (args.has("fast")) o.effort = Effort::Fast;
    if (args.has("small")) o.effort = Effort::Small;
    const std::string tiff = args.value("tiff-compression", "deflate");
    if (tiff == "deflate") o.tiffCompression = TiffCompression::Deflate;
    else if (tiff == "lzw") o.tiffCompression = TiffCompression::Lzw;
    else if (tiff == "none") o.tiffCompression = TiffCompression::None;
    else {
        error = "unknown TIFF compression " + tiff + " (deflate, lzw or none)";
        return false;
    }
    o.force = args.has("force");
    return true;
}

int cmdInfo(const Parsed &args) {
    if (args.positional.empty()) return usageError("needs a path", &kInfo);
    return runInfo(args.positional, args.has("json"));
}

int cmdConvert(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one input and -o OUT", &kConvert);
    ConvertOptions o;
    std::string error;
    if (!convertOptions(args, o, error)) return usageError(error, &kConvert);
    const std::string out = args.value("output");
    FileKind kind = kindForPath(out);
    if (kind == FileKind::Unknown)
        return usageError("unknown output type for " + out + " (use .png, .tif, .jpg, .ppm or .pgm)", &kConvert);
    if (args.has("jobs") && !parseInt(args.value("jobs"), 1, 256, o.jobs))
        return usageError("--jobs takes 1 to 256", &kConvert);
    installInterruptCleanup();
    ConvertResult result;
    if (!convertPack(args.positional[0], out, kind, o, result, error)) {
        std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %s %dx%d%s\n", out.c_str(), resolutionName(result.resolution), result.width,
                result.height,
                result.interpolated64 ? " (64base interpolated from 16base: no extension files)" : "");
    return 0;
}

int cmdDisc(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one disc folder and -o OUTDIR", &kDisc);
    ConvertOptions o;
    std::string error;
    if (!convertOptions(args, o, error)) return usageError(error, &kDisc);
    FileKind kind = FileKind::Png;
    if (args.has("type") && !kindFromName(args.value("type"), kind))
        return usageError("unknown --type " + args.value("type"), &kDisc);
    int jobs = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (args.has("jobs") && !parseInt(args.value("jobs"), 1, 256, jobs))
        return usageError("--jobs takes 1 to 256", &kDisc);
    return runDisc(args.positional[0], args.value("output"), kind, o, jobs);
}

int cmdContact(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one overview pack and -o SHEET", &kContact);
    int cols = 0;
    if (args.has("cols") && !parseInt(args.value("cols"), 1, 100, cols))
        return usageError("--cols takes 1 to 100", &kContact);
    installInterruptCleanup();
    return runContact(args.positional[0], args.value("output"), cols, args.has("small"), args.has("labels"),
                      args.has("force"));
}

int cmdThumbs(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one overview pack and -o DIR", &kThumbs);
    FileKind kind = FileKind::Png;
    if (args.has("type") && !kindFromName(args.value("type"), kind))
        return usageError("unknown --type " + args.value("type"), &kThumbs);
    installInterruptCleanup();
    return runThumbs(args.positional[0], args.value("output"), kind, args.has("small"), args.has("force"));
}

struct Entry {
    const Command *command;
    int (*run)(const Parsed &);
};
const Entry kEntries[] = {{&kInfo, cmdInfo},       {&kConvert, cmdConvert}, {&kDisc, cmdDisc},
                          {&kContact, cmdContact}, {&kThumbs, cmdThumbs}};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(overviewHelp(kCommands).c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "--version")) return std::printf("%s\n", kVersion), 0;
    const std::string name = argv[1];
    for (const Entry &e : kEntries)
        if (name == e.command->name) {
            Parsed args;
            int outcome = parseCommandLine(*e.command, argc - 1, argv + 1, args);
            if (outcome == kHelpShown) return 0;
            if (outcome != kParsed) return outcome;
            return e.run(args);
        }
    std::vector<std::string> names;
    for (const Command *c : kCommands) names.push_back(c->name);
    std::string near = closest(name, names);
    return usageError("unknown command " + name + (near.empty() ? "" : "; did you mean " + near + "?"));
}
