// pcdtool: converts Photo CD image packs and overview packs into ordinary
// pictures, one file or a whole disc, and makes contact sheets.
#include "convert.h"
#include "disc.h"
#include "info.h"
#include "infile.h"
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

const char kUsage[] =
    "usage: pcdtool COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  info PATH... [--json]          what image packs, overview packs, disc information\n"
    "                                 files and disc folders hold\n"
    "  convert IN -o OUT [options]    one image pack to PNG, TIFF, JPEG, PPM or PGM\n"
    "  disc DIR -o OUTDIR [options]   every image pack of a disc\n"
    "  contact OVERVIEW -o SHEET.png  a contact sheet of an overview pack\n"
    "  thumbs OVERVIEW -o DIR         each thumbnail of an overview pack as a file\n"
    "\n"
    "`pcdtool COMMAND --help` tells the options of a command.\n";

const char kConvertHelp[] =
    "usage: pcdtool convert IN.pcd -o OUT.(png|tif|jpg|ppm|pgm) [options]\n"
    "  --res R            base/16 base/4 base 4base 16base 64base, or 1..6\n"
    "                     (default: the highest the pack offers; 64base adds the\n"
    "                     extension residuals when the extension files are there)\n"
    "  --format F         rgb (default), ycc (PhotoYCC bytes) or gray\n"
    "  --stored           keep the stored orientation (default: upright)\n"
    "  --transform N      transform code 0..7 (0 as stored, 4 quarter turn left,\n"
    "                     7 quarter turn right, 3 half turn)\n"
    "  --rect L,T,W,H     only this rectangle of the delivered picture\n"
    "  --brightness N --red N --green N --blue N --saturation N\n"
    "                     colour buttons (signed numbers)\n"
    "  --clip-warning     paint pixels outside the output range\n"
    "  --scene-balance    apply the pack's scene balance\n"
    "  --lut FILE         custom output table: 1..512 bytes\n"
    "  --quality Q        JPEG quality 1..100 (default 92)\n"
    "  --png-level L      zlib level 0..9 for PNG\n"
    "  --jobs N           decode in N worker processes, each a band of rows\n"
    "                     (default: from 4base up, one per half megapixel, at\n"
    "                     most 8 and the cores; 1: one process)\n"
    "  --force            overwrite an existing output file\n";

const char kDiscHelp[] =
    "usage: pcdtool disc DIR -o OUTDIR [--res R] [--type png|tif|jpg|ppm] [--jobs N]\n"
    "                   [the colour and format options of convert] [--force]\n"
    "Converts every image pack under DIR/photo_cd/images (names found ignoring case)\n"
    "into OUTDIR, in N worker processes (default: the number of cores).\n";

const char kContactHelp[] =
    "usage: pcdtool contact OVERVIEW.pcd -o SHEET.png [--cols N] [--small] [--labels] [--force]\n"
    "       pcdtool thumbs OVERVIEW.pcd -o DIR [--type png|tif|jpg|ppm] [--small] [--force]\n";

struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    bool has(const std::string &name) const {
        for (auto &o : options)
            if (o.first == name) return true;
        return false;
    }
    std::string get(const std::string &name, const std::string &fallback = "") const {
        std::string v = fallback;
        for (auto &o : options)
            if (o.first == name) v = o.second;
        return v;
    }
};

// Options that take a value.
bool takesValue(const std::string &name) {
    static const char *const names[] = {"-o", "--res", "--format", "--transform", "--rect",
                                        "--brightness", "--red", "--green", "--blue",
                                        "--saturation", "--lut", "--quality", "--png-level",
                                        "--type", "--jobs", "--cols"};
    for (const char *n : names)
        if (name == n) return true;
    return false;
}

bool parseArgs(int argc, char **argv, int first, Args &args, std::string &error) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            size_t eq = a.find('=');
            if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            } else if (takesValue(a)) {
                if (i + 1 >= argc) {
                    error = a + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            args.options.push_back({name, value});
        } else {
            args.positional.push_back(a);
        }
    }
    return true;
}

bool parseInt(const std::string &s, long lo, long hi, int &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != 0 || errno != 0 || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

int usageError(const std::string &message) {
    std::fprintf(stderr, "pcdtool: %s\n(see pcdtool --help)\n", message.c_str());
    return 2;
}

// The options shared by convert and disc.
bool convertOptions(const Args &args, ConvertOptions &o, std::string &error) {
    if (args.has("--res") && !parseResolution(args.get("--res"), o.resolution)) {
        error = "unknown resolution " + args.get("--res") + " (base/16 base/4 base 4base 16base 64base)";
        return false;
    }
    std::string f = args.get("--format", "rgb");
    if (f == "rgb") o.format = pcdFormatRGB;
    else if (f == "ycc") o.format = pcdFormatYCC;
    else if (f == "gray" || f == "grey") o.format = pcdFormatLuminance;
    else {
        error = "unknown format " + f + " (rgb, ycc or gray)";
        return false;
    }
    if (args.has("--stored")) o.transform = 0;
    if (args.has("--transform") && !parseInt(args.get("--transform"), 0, 7, o.transform)) {
        error = "--transform takes a code from 0 to 7";
        return false;
    }
    if (args.has("--rect")) {
        int v[4];
        std::string r = args.get("--rect");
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
    const char *const buttons[] = {"--brightness", "--red", "--green", "--blue", "--saturation"};
    for (int i = 0; i < 5; ++i)
        if (args.has(buttons[i])) {
            int v = 0;
            if (!parseInt(args.get(buttons[i]), -32768, 32767, v)) {
                error = std::string(buttons[i]) + " takes a number";
                return false;
            }
            o.buttons[i] = int16_t(v);
            o.haveButtons = true;
        }
    if (args.has("--clip-warning")) o.buttons[5] = 1, o.haveButtons = true;
    if (args.has("--scene-balance")) o.buttons[6] = 1, o.haveButtons = true;
    if (args.has("--lut")) {
        std::string table, why;
        if (readBounded(args.get("--lut"), 512, table, why)) o.lut.assign(table.begin(), table.end());
        if (o.lut.empty()) {
            error = "--lut needs a file of 1 to 512 bytes: " + args.get("--lut");
            return false;
        }
    }
    if (args.has("--quality") && !parseInt(args.get("--quality"), 1, 100, o.jpegQuality)) {
        error = "--quality takes 1 to 100";
        return false;
    }
    if (args.has("--png-level") && !parseInt(args.get("--png-level"), 0, 9, o.pngLevel)) {
        error = "--png-level takes 0 to 9";
        return false;
    }
    o.force = args.has("--force");
    return true;
}

int cmdConvert(const Args &args) {
    if (args.has("--help")) return std::printf("%s", kConvertHelp), 0;
    if (args.positional.size() != 1 || args.get("-o").empty())
        return usageError("convert needs one input and -o OUT");
    ConvertOptions o;
    std::string error;
    if (!convertOptions(args, o, error)) return usageError(error);
    const std::string out = args.get("-o");
    FileKind kind = kindForPath(out);
    if (kind == FileKind::Unknown) return usageError("unknown output type for " + out + " (use .png, .tif, .jpg, .ppm or .pgm)");
    if (args.has("--jobs") && !parseInt(args.get("--jobs"), 1, 256, o.jobs))
        return usageError("--jobs takes 1 to 256");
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

int cmdDisc(const Args &args) {
    if (args.has("--help")) return std::printf("%s", kDiscHelp), 0;
    if (args.positional.size() != 1 || args.get("-o").empty())
        return usageError("disc needs one disc folder and -o OUTDIR");
    ConvertOptions o;
    std::string error;
    if (!convertOptions(args, o, error)) return usageError(error);
    FileKind kind = FileKind::Png;
    if (args.has("--type") && !kindFromName(args.get("--type"), kind))
        return usageError("unknown --type " + args.get("--type"));
    int jobs = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (args.has("--jobs") && !parseInt(args.get("--jobs"), 1, 256, jobs))
        return usageError("--jobs takes 1 to 256");
    return runDisc(args.positional[0], args.get("-o"), kind, o, jobs);
}

int cmdContact(const Args &args, bool thumbs) {
    if (args.has("--help")) return std::printf("%s", kContactHelp), 0;
    if (args.positional.size() != 1 || args.get("-o").empty())
        return usageError(std::string(thumbs ? "thumbs" : "contact") + " needs one overview pack and -o");
    installInterruptCleanup();
    if (thumbs) {
        FileKind kind = FileKind::Png;
        if (args.has("--type") && !kindFromName(args.get("--type"), kind))
            return usageError("unknown --type " + args.get("--type"));
        return runThumbs(args.positional[0], args.get("-o"), kind, args.has("--small"), args.has("--force"));
    }
    int cols = 0;
    if (args.has("--cols") && !parseInt(args.get("--cols"), 1, 100, cols))
        return usageError("--cols takes 1 to 100");
    return runContact(args.positional[0], args.get("-o"), cols, args.has("--small"), args.has("--labels"),
                      args.has("--force"));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::printf("%s", kUsage);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "--version")) return std::printf("%s\n", kVersion), 0;
    Args args;
    std::string error;
    if (!parseArgs(argc, argv, 2, args, error)) return usageError(error);
    std::string cmd = argv[1];
    if (cmd == "info") {
        if (args.has("--help")) return std::printf("usage: pcdtool info PATH... [--json]\n"), 0;
        if (args.positional.empty()) return usageError("info needs a path");
        return runInfo(args.positional, args.has("--json"));
    }
    if (cmd == "convert") return cmdConvert(args);
    if (cmd == "disc") return cmdDisc(args);
    if (cmd == "contact") return cmdContact(args, false);
    if (cmd == "thumbs") return cmdContact(args, true);
    return usageError("unknown command " + cmd);
}
