// Options are declared as rows of each command's table below (struct Option,
// tools/options.h) and read by name with args.has / args.value.
//
// pcdtool: converts Photo CD image packs and overview packs into ordinary
// pictures, one file or a whole disc, and makes contact sheets.
#include "batch.h"
#include "convert.h"
#include "cores.h"
#include "disc.h"
#include "info.h"
#include "infile.h"
#include "messages.h"
#include "metadata.h"
#include "naming.h"
#include "options.h"
#include "pipes.h"
#include "sheet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace picture;
using namespace pcdtool;

namespace {

// The commands' options. To add one: a row in the command's table below (or in
// a shared table such as kPictureOptions), then read it in the command's
// function with args.has("name") / args.value("name"); the help and the
// completion follow from it (give its values as the row's choices when they
// are few), and a test holds the man page to it.
// Words about the output types, from their table (outputtypes.h).
std::string typeWords(bool (*keep)(const OutputType &), std::string (*word)(const OutputType &)) {
    // Both arguments are plain function pointers, so lambdas passed here cannot capture anything.
    std::vector<std::string> words;
    for (const OutputType &t : outputTypes())
        if (keep(t)) words.push_back(word(t));
    return orList(words);
}
std::string nameOf(const OutputType &t) { return t.extension; }
// The names for use, "png" marked as the default.
std::string typesWithPng(TypeUse use) {
    std::vector<std::string> names = outputTypeList(use);
    for (std::string &n : names)
        if (n == "png") n += " (default)";
    return orList(names);
}
// Joins with single spaces, the form in which an option row gives its choices.
std::string spaced(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}
std::string joinedBy(const std::vector<std::string> &words, const char *between) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : between) + w;
    return s;
}
// One constant for the command's row, for the dispatch and for --values, so that the three cannot
// drift apart.
constexpr char kServeName[] = "serve";

// The commands' tables, made the first time a command, the help or the
// completion asks for them (not for --version).
struct Tables {
    // Members are made in the order of declaration, and the rows below keep c_str() pointers into
    // these strings. A string must therefore stand above the table that uses it, and the object
    // must not be copied or moved; tables() hands out a reference to one static object for that
    // reason.
    const std::string kDepthHelp = "bits per sample: 8, 16 (" + typesHoldingDepth(16) + ") or\n32 (floats of linear light: " +
                                   typesHoldingDepth(32) + "; exr always holds\nhalf floats of linear light)";
    const std::string kStripHelp =
        "no EXIF or XMP in " + typeWords([](const OutputType &t) { return t.metadata; }, nameOf) +
        " (default: the pack's\ninformation)";
    const std::string kConvertSynopsis = "IN.pcd -o OUT.(" + joinedBy(outputTypeList(), "|") + ") [options]\n"
                                         "       pcdtool convert IN.pcd... -o DIR [--name TEMPLATE] [options]";
    // The first function chooses the rows of the type table and the second gives the words for
    // each, so a type added there shows up in this summary.
    const std::string kConvertSummary =
        "image packs to " + typeWords([](const OutputType &t) { return t.kind != FileKind::Unknown; },
                                      [](const OutputType &t) { return t.title; });
    const std::string kConvertTypeHelp = outputTypeNames() + "\n(default: for one output file its extension, needed with\n"
                                         "-o -; for a folder png)";
    const std::string kDiscTypeHelp = typesWithPng(TypeUse::Any);
    const std::string kContactTypeHelp = outputTypeNames(TypeUse::Thumbnail) + " (default: the extension)";
    const std::string kThumbsTypeHelp = typesWithPng(TypeUse::Thumbnail);
    const std::string kAllTypes = spaced(outputTypeList());
    const std::string kThumbnailTypes = spaced(outputTypeList(TypeUse::Thumbnail));

    // A row gives the long name, the short letter or 0, the word for the value or nullptr for a
    // plain flag, the help and, where the values are few, the choices separated by spaces. convert
    // and disc share these rows, and convertOptions reads them.
    const std::vector<Option> kPictureOptions = {
        {"res", 0, "R", "base/16 base/4 base 4base 16base 64base, or 1..6\n"
                        "(default: the best the pack can deliver: 64base with the\n"
                        "extension files, else the highest that decodes, with a\n"
                        "note when a stored one is lost)",
         "base/16 base/4 base 4base 16base 64base"},
        {"format", 0, "F", "rgb (default), ycc (PhotoYCC bytes) or gray", "rgb ycc gray"},
        {"stored", 0, nullptr, "keep the stored orientation (default: upright)"},
        {"transform", 0, "N", "transform code 0..7 (0 as stored, 4 quarter turn left,\n"
                              "7 quarter turn right, 3 half turn)",
         "0 1 2 3 4 5 6 7"},
        {"rect", 0, "L,T,W,H", "only this rectangle of the delivered picture"},
        {"brightness", 0, "N", "brightness button, -32768..32767: each 10 multiplies the\n"
                               "gain by 1.16; useful from about -200 (all but black) to\n"
                               "200 (all but white); from about 300 on the tables hold\n"
                               "their largest gain and nothing changes"},
        {"red", 0, "N", "red button: each 10 raises red by 3 % and lowers green\n"
                        "and blue by 2 %; useful within about -300..300 (at 1000\n"
                        "red is white or black)"},
        {"green", 0, "N", "green button, as --red for green"},
        {"blue", 0, "N", "blue button, as --red for blue"},
        {"saturation", 0, "N", "saturation button: the colour scaled by 1 + N / 200;\n"
                               "-200 grey, useful up to about 400 (beyond, colours\n"
                               "clip)"},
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
                                     "lzw (with the predictor) or none",
         "deflate lzw none"},
        {"colorspace", 0, "S", "the archival road: srgb, linear (709 primaries), adobergb,\n"
                               "prophoto (ROMM RGB) or rec2020, computed in floating point\n"
                               "from the PhotoYCC samples, its profile embedded (without\n"
                               "--colorspace, --depth, --highlights and --rendering: the\n"
                               "toolkit's 8-bit sRGB table)",
         "srgb linear adobergb prophoto rec2020"},
        {"depth", 0, "D", kDepthHelp.c_str(), "8 16 32"},
        {"highlights", 0, "H", "clip (default) or compress: light L above 0.8 becomes\n"
                               "0.8 + d / (1 + d / 0.24), d = L - 0.8, reaching 1 at the\n"
                               "encoding's brightest (L = 2.0); applied to the largest of\n"
                               "R, G, B, the other two scaled alike (display rendering: the\n"
                               "same roll-off on the 8-bit table's sums above 255, so that\n"
                               "the brightest neutral is the first white)",
         "clip compress"},
        {"rendering", 0, "R", "display (default) or scene, on the archival road. display:\n"
                              "the 8-bit table's picture (its tone curve and highlight\n"
                              "roll-off) with more bits, and in the other spaces from it;\n"
                              "for viewing, printing and masters that should look like the\n"
                              "8-bit file. scene: the scene's light by the published\n"
                              "encoding, inverted, in the space's transfer curve; for\n"
                              "grading and compositing. Linear light, float TIFF and EXR\n"
                              "are always scene-referred",
         "display scene"},
        {"strip", 0, nullptr, kStripHelp.c_str()},
        {"force", 0, nullptr, "overwrite existing output files"},
    };
    // These rows are about many outputs in a folder. A single convert accepts them too, but
    // convertOne refuses --name, while --skip-existing and --exact-res still count there.
    const std::vector<Option> kBatchOptions = {
        {"name", 0, "TEMPLATE", "output names in a folder: {name} the pack's name, {n}\n"
                                "its number in the batch, {res} the resolution (base_4),\n"
                                "{disc} its disc's folder (below), {serial} the disc's\n"
                                "serial (default {name}; the extension is added)"},
        {"skip-existing", 0, nullptr, "keep outputs already there and count them as skipped"},
        {"exact-res", 0, nullptr, "refuse a pack that stores less than --res (default: its\n"
                                  "best, with a note)"},
    };
    // contact and thumbs take kTalkOptions[0] alone, so quiet has to stay the first row.
    const std::vector<Option> kTalkOptions = {
        {"quiet", 'q', nullptr, "only failures"},
        {"verbose", 'v', nullptr, "a line for each file, with its time and size"},
    };
    // Pairs of options that contradict each other. convertOptions does not compare them: given
    // both, the transform code would replace stored, and small would replace fast.
    const std::vector<std::pair<const char *, const char *>> kPictureConflicts = {
        {"stored", "transform"}, {"quiet", "verbose"}, {"skip-existing", "force"}, {"fast", "small"}};

    // A command's fields are its name, its synopsis, a summary, longer notes, the option rows and
    // the conflicting pairs.
    const Command kInfo = {
        "info", "PATH... [--json] [-r]",
        "what image packs, overview packs, disc information files\nand disc folders hold",
        "PATH is a file, a disc (a folder or an image), or any folder disc takes\n"
        "(an images folder, a folder of *.pcd files: each of its Photo CD files);\n"
        "- reads one file from standard input (at most 64 MiB).",
        {{"json", 0, nullptr, "one JSON document instead of text"},
         {"recursive", 'r', nullptr, "a folder's Photo CD files and those of the folders\nbelow it, as disc -r finds them"}},
        {}};

    // --jobs has two meanings here: with one output file it goes into ConvertOptions and divides
    // one picture, with a folder it goes into BatchSettings and counts packs converted at a time.
    const Command kConvert = {
        "convert", kConvertSynopsis.c_str(),
        kConvertSummary.c_str(),
        "One input and -o FILE: that file (- for standard output, with --type).\n"
        "IN may lie inside a disc image: disc.iso/PHOTO_CD/IMAGES/IMG0012.PCD.\n"
        "Many inputs, or -o a folder (one that exists, or DIR/): one file each in\n"
        "that folder. The folder of an output is made when missing. IN - reads one\n"
        "pack from standard input (at most 64 MiB, the largest pack there can be).\n"
        "\n"
        "An archive master keeps all the pack holds: a 16-bit tif (or png) in a wide\n"
        "space with the highlights compressed, at the default (highest) resolution:\n"
        "  pcdtool convert IN.pcd -o master.tif --depth 16 --colorspace prophoto \\\n"
        "      --highlights compress\n"
        "To share: the default 8-bit sRGB, jpg (or webp) to send, png to keep it exact.",
        join({{{"output", 'o', "OUT", "the picture file or folder to write"},
               {"type", 0, "T", kConvertTypeHelp.c_str(), kAllTypes.c_str()}},
              kPictureOptions,
              kBatchOptions,
              {{"jobs", 0, "N", "worker processes: for one input, each decodes a band of\n"
                                "rows (default: from 4base up, one per quarter megapixel,\n"
                                "at most 16 and the cores; 1: one process); for many, packs\n"
                                "converted at a time (default: the cores)"}},
              kTalkOptions}),
        kPictureConflicts};

    // Uses the same shared rows as convert, so both commands can be read by convertOptions and
    // batchSettings. --recursive and the single folder argument are what findPacks needs.
    const Command kDisc = {
        "disc", "DIR -o OUTDIR [options]",
        "every image pack of a disc or a folder",
        "DIR is a disc (its photo_cd/images folder, names found ignoring case and\n"
        "a ;1 version), a disc image (ISO 9660, a raw image's .cue or .toc), an\n"
        "images folder or any folder of *.pcd files; -r adds the folders and the\n"
        "disc images below it. Information files and overview packs are left out.\n"
        "Each pack becomes one file in OUTDIR (made when missing), converted in N\n"
        "worker processes. Packs of several discs go into a folder for each disc,\n"
        "named by its serial (by its folder's name without an information file or\n"
        "when two share a serial), unless --name names the disc. Names that would\n"
        "fall on one file are kept apart with -2, -3, ... (the message says which).",
        join({{{"output", 'o', "OUTDIR", "the folder to write into"},
               {"recursive", 'r', nullptr, "also the packs in the folders below DIR"},
               {"type", 0, "T", kDiscTypeHelp.c_str(), kAllTypes.c_str()}},
              kBatchOptions,
              kPictureOptions,
              {{"jobs", 0, "N", "convert N packs at a time (default: the cores)"}},
              kTalkOptions}),
        kPictureConflicts};

    // --small means the thumbnail size here and in thumbs, not the deflate effort it stands for in
    // convert and disc. The choices for --type are limited to the types that can hold thumbnails.
    const Command kContact = {
        "contact", "OVERVIEW.pcd -o SHEET.png [options]",
        "a contact sheet of an overview pack",
        "The sheet's folder is made when missing.",
        join({{{"output", 'o', "SHEET", "the sheet to write (its extension gives the type)"},
               {"type", 0, "T", kContactTypeHelp.c_str(), kThumbnailTypes.c_str()},
               {"cols", 0, "N", "thumbnails per row, 1..100 (default: up to 6)"},
               {"small", 0, nullptr, "96x64 thumbnails instead of 192x128"},
               {"labels", 0, nullptr, "each thumbnail's pack name under it"},
               {"force", 0, nullptr, "overwrite an existing sheet"},
               kTalkOptions[0]}}),
        {}};

    const Command kThumbs = {
        "thumbs", "OVERVIEW.pcd -o DIR [options]",
        "each thumbnail of an overview pack as a file",
        "DIR is made when missing.",
        join({{{"output", 'o', "DIR", "the folder to write into"},
               {"type", 0, "T", kThumbsTypeHelp.c_str(), kThumbnailTypes.c_str()},
               {"small", 0, nullptr, "96x64 thumbnails instead of 192x128"},
               {"force", 0, nullptr, "overwrite existing files"},
               kTalkOptions[0]}}),
        {}};

    // Run by the server program beside this one (its own options and help), so
    // that only `serve` loads the HTTP stack.
    const Command kServe = {kServeName, "DIR [options]",
                            "every image pack under DIR over HTTP (IIIF) with a viewer page", "", {}, {}};

    // The pointers lead to members of this same object. serve is listed so that the help and the
    // suggestion for a mistyped name know it, although kEntries has no function for it.
    const std::vector<const Command *> kCommands = {&kInfo, &kConvert, &kDisc, &kContact, &kThumbs, &kServe};
};
const Tables &tables() {
    static const Tables t;
    return t;
}


// The options shared by convert and disc.
bool convertOptions(const Parsed &args, ConvertOptions &o, std::string &error) {
    o.exactRes = args.has("exact-res");
    // Without --res the resolution stays -1, which asks for the highest the pack offers.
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
    // Code 0 is the stored orientation. Without either option transform stays -1, and the picture
    // is turned upright.
    if (args.has("stored")) o.transform = 0;
    if (args.has("transform") && !parseInt(args.value("transform"), 0, 7, o.transform)) {
        error = "--transform takes a code from 0 to 7";
        return false;
    }
    if (args.has("rect")) {
        int v[4];
        std::string r = args.value("rect");
        size_t pos = 0;
        // Reads four whole numbers from 0 to 32767. The first three must be followed by a comma
        // and the last must not: "10,20,640" fails at the third number and "10,20,640,480,5" at
        // the fourth. Whether the rectangle lies inside the picture is not known yet, since no
        // pack is open.
        for (int i = 0; i < 4; ++i) {
            size_t comma = r.find(',', pos);
            std::string part = r.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!parseInt(part, 0, 32767, v[i]) || (i < 3 && comma == std::string::npos) ||
                (i == 3 && comma != std::string::npos)) {
                error = "--rect takes LEFT,TOP,WIDTH,HEIGHT";
                return false;
            }
            // After the fourth number comma is npos and the sum wraps to 0; the loop ends there,
            // so pos is not read again.
            pos = comma + 1;
        }
        o.haveRect = true;
        o.rectLeft = v[0];
        o.rectTop = v[1];
        o.rectWidth = v[2];
        o.rectHeight = v[3];
    }
    // The order is that of the toolkit's button array: the index of a name here is the index in
    // o.buttons. The two switches set further down take places 5 and 6.
    const char *const buttons[] = {"brightness", "red", "green", "blue", "saturation"};
    for (int i = 0; i < 5; ++i)
        if (args.has(buttons[i])) {
            int v = 0;
            if (!parseInt(args.value(buttons[i]), -32768, 32767, v)) {
                error = std::string("--") + buttons[i] + " takes a number";
                return false;
            }
            o.buttons[i] = int16_t(v);
            // Noted apart from the values, so that a button given as 0 still counts as given.
            o.haveButtons = true;
        }
    if (args.has("clip-warning")) o.buttons[5] = 1, o.haveButtons = true;
    if (args.has("scene-balance")) o.buttons[6] = 1, o.haveButtons = true;
    if (args.has("lut")) {
        std::string table, why;
        // A file that cannot be read, one that readBounded refuses and an empty one all leave
        // o.lut empty, and one message answers them. An empty table has to be an error, because
        // ConvertOptions starts with an empty one when no --lut is given.
        if (readBounded(args.value("lut"), 512, table, why)) o.lut.assign(table.begin(), table.end());
        if (o.lut.empty()) {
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
    // The choice is checked even when the output is no TIFF, so a misspelt value is refused for
    // any output type.
    const std::string tiff = args.value("tiff-compression", "deflate");
    if (tiff == "deflate") o.tiffCompression = TiffCompression::Deflate;
    else if (tiff == "lzw") o.tiffCompression = TiffCompression::Lzw;
    else if (tiff == "none") o.tiffCompression = TiffCompression::None;
    else {
        error = "unknown TIFF compression " + tiff + " (deflate, lzw or none)";
        return false;
    }
    ArchivalOptions &a = o.archival;
    if (args.has("colorspace") && !colorSpaceFromName(args.value("colorspace"), a.space)) {
        error = "unknown colour space " + args.value("colorspace") + " (srgb, linear, adobergb, prophoto, rec2020)";
        return false;
    }
    // The range leaves 8 to 32, the remainder test leaves 8, 16, 24 and 32, and 24 is taken out by
    // name. --depth 12 fails the second test.
    if (args.has("depth") && (!parseInt(args.value("depth"), 8, 32, a.depth) || a.depth % 8 || a.depth == 24)) {
        error = "--depth takes 8, 16 or 32";
        return false;
    }
    const std::string h = args.value("highlights", "clip");
    if (h != "clip" && h != "compress") {
        error = "--highlights takes clip or compress";
        return false;
    }
    a.highlights = h == "compress" ? Highlights::Compress : Highlights::Clip;
    if (!renderingFromName(args.value("rendering", "display"), a.rendering)) {
        error = "--rendering takes display or scene";
        return false;
    }
    // Giving one of the four options is enough, even with its default value: --depth 8 alone
    // leaves the toolkit's 8-bit table for the floating point computation.
    a.on = args.has("colorspace") || args.has("depth") || args.has("highlights") || args.has("rendering");
    o.strip = args.has("strip");
    o.force = args.has("force");
    return true;
}

// The archival options for an output type: exr holds scene-linear floats,
// the archival road's, unless other options say otherwise; false with the
// reason when the type cannot take them.
bool archivalFits(const Parsed &args, const OutputType &type, ConvertOptions &o, std::string &error) {
    // EXR turns the archival road on by itself. Defaults are filled in only where the user gave
    // nothing, so an explicit --depth 8 stays and is put before archivalConflict.
    if (type.kind == FileKind::Exr) {
        o.archival.on = true;
        if (!args.has("colorspace")) o.archival.space = ColorSpace::Linear;
        if (!args.has("depth")) o.archival.depth = 32;
    }
    error = archivalConflict(o, type.kind);
    // Display is the default rendering, so the setting alone does not show that the user asked for
    // it; args.has tells the two apart. Without that test a plain --colorspace linear would be
    // refused.
    if (error.empty() && args.has("rendering") && o.archival.rendering == Rendering::Display &&
        renderingOf(o.archival) == Rendering::Scene)
        error = "linear light, float TIFF and EXR are scene-referred: --rendering display does not apply";
    return error.empty();
}

// Quiet wins if both are present.
Verbosity verbosityOf(const Parsed &args) {
    return args.has("quiet") ? Verbosity::Quiet : args.has("verbose") ? Verbosity::Verbose : Verbosity::Normal;
}

// stat follows symbolic links, so a link to a folder counts as one; a path that does not exist
// does not.
bool isFolder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The type of one output file: --type, else its extension; the two must agree.
bool singleOutputType(const Parsed &args, const std::string &out, OutputType &type, std::string &error) {
    OutputType named;
    // Standard output has no extension, so named is left unset for "-" and must be read only when
    // hasExtension is true.
    const bool hasExtension = out != "-" && outputTypeOfPath(out, named);
    if (args.has("type")) {
        if (!outputTypeNamed(args.value("type"), type)) {
            error = "unknown --type " + args.value("type") + " (" + outputTypeNames() + ")";
            return false;
        }
        // The extensions compared are those of two rows of the type table, not the letters of the
        // path, so different spellings that lead to the same row agree.
        if (out != "-" && (!hasExtension || named.extension != type.extension)) {
            error = shown(out) + " does not end in ." + type.extension + " (--type " + args.value("type") + ")";
            return false;
        }
        return true;
    }
    // Without --type the extension is the sole source of the type, and "-" has none.
    if (out == "-") {
        error = "-o - needs --type (" + std::string(outputTypeNames()) + ")";
        return false;
    }
    if (!hasExtension) {
        error = "unknown output type for " + shown(out) + " (use " + outputTypeNames() + ")";
        return false;
    }
    type = named;
    return true;
}

// The settings of a batch (convert into a folder, disc).
bool batchSettings(const Parsed &args, const ConvertOptions &o, int defaultJobs, BatchSettings &b,
                   std::string &error) {
    // A folder gives no extension to go by, hence the fixed default of png.
    if (!outputTypeNamed(args.value("type", "png"), b.type)) {
        error = "unknown --type " + args.value("type") + " (" + outputTypeNames() + ")";
        return false;
    }
    // The type is checked against the sample format here, before a pack is opened, so that a bad
    // combination fails once and not for each pack.
    if (!typeHolds(b.type, o.format, error)) return false;
    b.namePattern = args.value("name", "{name}");
    if (!validNamePattern(b.namePattern, error)) return false;
    // The caller's number holds unless --jobs is given; convert and disc both pass the usable
    // cores. Values from 1 to 256 are accepted, so 0 cannot be asked for here.
    b.jobs = defaultJobs;
    if (args.has("jobs") && !parseInt(args.value("jobs"), 1, 256, b.jobs)) {
        error = "--jobs takes 1 to 256";
        return false;
    }
    b.skipExisting = args.has("skip-existing");
    b.exactRes = args.has("exact-res");
    b.verbosity = verbosityOf(args);
    return true;
}

// Works in two passes. The first replaces "-" by a scratch file, the second expands folders into
// their files, and the result is described in one call, so that --json yields a single document.
// Trouble with one path is collected and the others are still described; the exit code is then 1.
int cmdInfo(const Parsed &args) {
    if (args.positional.empty()) return usageError("needs a path", &tables().kInfo);
    const bool json = args.has("json"), recursive = args.has("recursive");
    // labels runs parallel to paths. An empty label means that the path stands for itself;
    // otherwise the label is what the user typed.
    std::vector<std::string> errors, paths = args.positional, labels(paths.size());
    // - is standard input: one pack, overview pack or information file.
    Scratch scratch;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] != "-") continue;
        // The count is taken before the first "-" is replaced below, so a second one is still
        // seen. Standard input can be read to its end just once.
        if (std::count(paths.begin(), paths.end(), "-") > 1)
            return usageError("- (standard input) can be given once", &tables().kInfo);
        std::string error;
        installInterruptCleanup();
        if (!scratch.make(error) || !standardInputTo(scratch.path("in.pcd"), error))
            return std::fprintf(stderr, "pcdtool: %s\n", error.c_str()), 1;
        paths[i] = scratch.path("in.pcd");
        // The label keeps the scratch file's path out of the output, and it also exempts this
        // entry from the folder tests below.
        labels[i] = "-";
    }
    // Folders disc takes that are no disc (an images folder, a folder of
    // loose packs, by the same rule): their Photo CD files, each as a file.
    std::vector<std::string> files, fileLabels;
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool folder = labels[i].empty() && (isFolder(paths[i]) || isDiscFolder(paths[i]));
        // Without -r a disc stays one entry and is described as a disc. With -r it is expanded
        // like other folders, so its files are described one by one.
        if (!folder || (!recursive && detectKind(paths[i]) == PcdKind::Disc)) {
            files.push_back(paths[i]);
            fileLabels.push_back(labels[i]);
            continue;
        }
        std::vector<std::string> packs, refused, leftOut;
        std::string error;
        // The packs found so far and the refused messages are still used after an error; the loop
        // goes on to the next path.
        if (!findPacks(paths[i], recursive, packs, refused, leftOut, error)) errors.push_back(error);
        errors.insert(errors.end(), refused.begin(), refused.end());
        // Information files and overview packs are what disc leaves out, but info describes them
        // too. The cut is made at the last ": ", so a path that holds ": " itself stays whole: "a:
        // b/x.pcd: words" gives "a: b/x.pcd".
        for (const std::string &l : leftOut) packs.push_back(l.substr(0, l.rfind(": ")));  // "PATH: what it is"
        std::sort(packs.begin(), packs.end());
        files.insert(files.end(), packs.begin(), packs.end());
        // Adds empty labels for the files just added, which keeps both lists the same length.
        fileLabels.resize(files.size());
    }
    const std::string out = describeAll(files, json, errors, fileLabels);
    putOut(out);
    // With --json the errors have gone to describeAll with the files, and repeating them here
    // would report them twice.
    if (!json)
        for (const std::string &m : errors) std::fprintf(stderr, "pcdtool: %s\n", shown(m).c_str());
    return errors.empty() ? 0 : 1;
}

// One pack into one file, standard output or standard input included.
int convertOne(const Parsed &args, const ConvertOptions &o, std::string in, const std::string &out) {
    std::string error;
    OutputType type;
    // A copy, because archivalFits fills in defaults that depend on the output type and the
    // caller's options are const.
    ConvertOptions mine = o;
    if (!singleOutputType(args, out, type, error) || !typeHolds(type, o.format, error) ||
        !archivalFits(args, type, mine, error))
        return usageError(error, &tables().kConvert);
    // A name template applies to files in a folder; here the output's name is given in full.
    if (args.has("name")) return usageError("--name needs -o DIR", &tables().kConvert);
    const Verbosity talk = verbosityOf(args);
    struct stat st;
    // lstat also sees a dangling link as present, so such a name is left alone. The test comes
    // before standard input is read or a folder made, so a skipped run leaves nothing behind.
    if (args.has("skip-existing") && out != "-" && lstat(out.c_str(), &st) == 0) {
        if (talk != Verbosity::Quiet) std::fprintf(stderr, "%s exists: skipped\n", shown(out).c_str());
        return 0;
    }
    // Set up before the first file or folder is made, so that an interrupt from here on runs the
    // cleanup.
    installInterruptCleanup();
    Scratch scratch;
    // PackFile opens a path and the picture writers rename a finished file, so a stream at either
    // end goes through a scratch folder. One folder serves both when input and output are "-".
    if ((in == "-" || out == "-") && !scratch.make(error)) return std::fprintf(stderr, "pcdtool: %s\n", error.c_str()), 1;
    if (in == "-") {
        in = scratch.path("in.pcd");
        if (!standardInputTo(in, error)) return std::fprintf(stderr, "pcdtool: %s\n", error.c_str()), 1;
    }
    const std::string file = out == "-" ? scratch.path("out") : out;
    if (out == "-") mine.force = true;  // the scratch folder is this run's own
    std::string folder;
    bool madeFolder = false;
    // madeFolder records whether this run made the folder; only then may a failure below take it
    // away again.
    if (out != "-" && !makeFolderOf(out, folder, madeFolder, error))
        return std::fprintf(stderr, "pcdtool: %s\n", error.c_str()), 1;
    // The clock starts after standard input has been read, so waiting for the sender is not
    // counted.
    const auto start = std::chrono::steady_clock::now();
    ConvertResult result;
    std::vector<std::string> said;  // the library's and the toolkit's lines
    bool converted = false;
    {
        // While lines exists it gathers what the library says, so its text is copied into error
        // and said before the block ends. On failure the lines are folded into the one error
        // message instead of being printed separately.
        Collected lines;
        converted = convertPack(in, file, type.kind, mine, result, error);
        if (!converted) error = lines.folded(error);
        said = lines.lines();
    }
    if (!converted) {
        std::fprintf(stderr, "pcdtool: %s\n", shown(error).c_str());
        // rmdir removes an empty folder and refuses one with content, so files that something else
        // put there meanwhile are kept.
        if (madeFolder) rmdir(folder.c_str());
        return 1;
    }
    if (talk != Verbosity::Quiet)
        for (const std::string &l : said) std::fprintf(stderr, "pcdtool: %s\n", l.c_str());
    // The picture is sent after it is complete in the scratch folder, so a failed conversion puts
    // nothing on standard output.
    if (out == "-" && !fileToStandardOutput(file, error)) {
        std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
        return 1;
    }
    if (talk == Verbosity::Quiet) return 0;
    std::string line = shown(out == "-" ? "standard output" : out) + ": " + resolutionName(result.resolution) + " " +
                       std::to_string(result.width) + "x" + std::to_string(result.height);
    if (result.interpolated64) line += " (64base interpolated from 16base: no extension files)";
    // The size is read from the file that was written, which for "-" is the scratch copy. A
    // megabyte is 1,000,000 bytes here: 2,500,000 bytes print as 2.5 MB. If stat fails the line
    // goes out without these details.
    if (talk == Verbosity::Verbose && stat(file.c_str(), &st) == 0) {
        char b[64];
        std::snprintf(b, sizeof b, ", %.1f MB, %.2f s, %d worker%s", double(st.st_size) / 1e6,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                      result.workers, result.workers == 1 ? "" : "s");
        line += b;
    }
    // When standard output carries the picture, the report has to go to standard error, or it
    // would end up inside the picture's bytes.
    std::fprintf(out == "-" ? stderr : stdout, "%s\n", line.c_str());
    return 0;
}

// One input with a file or "-" as output goes to convertOne; several inputs, or a folder as
// output, go to runBatch. Options that both share are read first, so a wrong value is reported
// alike on both ways.
int cmdConvert(const Parsed &args) {
    const std::vector<std::string> &inputs = args.positional;
    const std::string out = args.value("output");
    if (inputs.empty() || out.empty()) return usageError("needs an input and -o OUT", &tables().kConvert);
    ConvertOptions o;
    std::string error;
    if (!convertOptions(args, o, error)) return usageError(error, &tables().kConvert);
    // -o DIR/ names a folder, made when missing, as an existing folder does.
    if (inputs.size() == 1 && !(out != "-" && (isFolder(out) || namesFolder(out)))) {
        // o.jobs stays 0 without the option, which leaves the number of workers to convertPack.
        if (args.has("jobs") && !parseInt(args.value("jobs"), 1, 256, o.jobs))
            return usageError("--jobs takes 1 to 256", &tables().kConvert);
        return convertOne(args, o, inputs[0], out);
    }
    // A single input with "-" has been handled above, so "-" here means that several pictures
    // would share one stream.
    if (out == "-") return usageError("-o - takes one input", &tables().kConvert);
    for (const std::string &in : inputs)
        if (in == "-") return usageError("- (standard input) is one input alone", &tables().kConvert);
    // A folder's *.pcd holds its information file and overview pack too.
    std::vector<std::string> leftOut;
    // A shell pattern such as *.pcd brings in files that are no image packs. They are dropped
    // without failing the run and named with --verbose; if nothing remains it is a usage error.
    const std::vector<std::string> packs = picturePacks(inputs, &leftOut);
    if (args.has("verbose"))
        for (const std::string &l : leftOut) std::fprintf(stderr, "left out %s\n", shown(l).c_str());
    if (packs.empty()) return usageError("no image pack among the inputs", &tables().kConvert);
    BatchSettings b;
    // batchSettings has to run first, because it sets b.type, which archivalFits then checks.
    if (!batchSettings(args, o, usableCores(), b, error) || !archivalFits(args, b.type, o, error))
        return usageError(error, &tables().kConvert);
    installInterruptCleanup();
    return runBatch(packs, out, o, b);
}

int cmdDisc(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one folder and -o OUTDIR", &tables().kDisc);
    ConvertOptions o;
    BatchSettings b;
    std::string error;
    // The three calls depend on their order: o is filled by the first, b.type by the second from
    // o.format, and the third adjusts o to that type. The first failure stops the chain, so error
    // holds its message.
    if (!convertOptions(args, o, error) || !batchSettings(args, o, usableCores(), b, error) ||
        !archivalFits(args, b.type, o, error))
        return usageError(error, &tables().kDisc);
    // Set for disc and not for convert into a folder; it asks runBatch to keep the packs of
    // several discs in separate folders.
    b.discFolders = true;
    std::vector<std::string> packs, refused, leftOut;
    if (!findPacks(args.positional[0], args.has("recursive"), packs, refused, leftOut, error)) {
        std::fprintf(stderr, "pcdtool: %s\n", shown(error).c_str());
        return 2;
    }
    if (args.has("verbose"))
        for (const std::string &l : leftOut) std::fprintf(stderr, "left out %s\n", shown(l).c_str());
    for (const std::string &r : refused) std::fprintf(stderr, "pcdtool: %s\n", shown(r).c_str());
    // findPacks also succeeds when it has found nothing but refused entries. Their messages are
    // out by now, and no batch is started.
    if (packs.empty()) return 1;
    int code = runBatch(packs, args.value("output"), o, b);
    // Refused entries turn a successful batch into exit code 1, so that a script notices packs
    // that were not converted. A failure code from runBatch itself is passed on unchanged.
    return code == 0 && !refused.empty() ? 1 : code;
}

std::string thumbnailTypeError(const OutputType &type) {
    return "thumbnails are 8-bit colour pictures, which " + type.extension + " does not hold (" +
           outputTypeNames(TypeUse::Thumbnail) + ")";
}

int cmdContact(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one overview pack and -o SHEET", &tables().kContact);
    std::string error;
    OutputType type;
    // Checked in stages: the type must be known, it must hold RGB samples, and then it must suit
    // thumbnails, which have a narrower list of types.
    if (!singleOutputType(args, args.value("output"), type, error) || !typeHolds(type, pcdFormatRGB, error))
        return usageError(error, &tables().kContact);
    if (!type.fits(TypeUse::Thumbnail)) return usageError(thumbnailTypeError(type), &tables().kContact);
    // Reached with --type given, as in --type png -o -; without it singleOutputType has already
    // refused the "-".
    if (args.value("output") == "-") return usageError("-o - is for convert", &tables().kContact);
    // 0 means that no number was asked for; the option itself starts at 1, so the two cannot be
    // confused.
    int cols = 0;
    if (args.has("cols") && !parseInt(args.value("cols"), 1, 100, cols))
        return usageError("--cols takes 1 to 100", &tables().kContact);
    installInterruptCleanup();
    std::string folder;
    bool madeFolder = false;
    if (!makeFolderOf(args.value("output"), folder, madeFolder, error))
        return std::fprintf(stderr, "pcdtool: %s\n", error.c_str()), 2;
    const int code = runContact(args.positional[0], args.value("output"), type.kind, cols, args.has("small"),
                                args.has("labels"), args.has("force"), args.has("quiet"));
    // As in convertOne, a folder made for this sheet does not stay behind empty when the sheet
    // fails.
    if (code != 0 && madeFolder) rmdir(folder.c_str());
    return code;
}

int cmdThumbs(const Parsed &args) {
    if (args.positional.size() != 1 || args.value("output").empty())
        return usageError("needs one overview pack and -o DIR", &tables().kThumbs);
    OutputType type;
    std::string error;
    // Each thumbnail becomes a file in a folder, so the type comes from --type or the default png
    // and not from an extension.
    if (!outputTypeNamed(args.value("type", "png"), type))
        return usageError("unknown --type " + args.value("type") + " (" + outputTypeNames() + ")", &tables().kThumbs);
    if (!typeHolds(type, pcdFormatRGB, error)) return usageError(error, &tables().kThumbs);
    if (!type.fits(TypeUse::Thumbnail)) return usageError(thumbnailTypeError(type), &tables().kThumbs);
    installInterruptCleanup();
    return runThumbs(args.positional[0], args.value("output"), type, args.has("small"), args.has("force"),
                     args.has("quiet"));
}


// `pcdtool serve`: the server's program, where it was built or installed
// relative to this one, runs in this process's place with the arguments.
int runServer(int argc, char **argv) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    // readlink adds no closing 0, so the length it returns is used. A result that fills the buffer
    // may have been cut short and is treated like a failure, which leaves the string empty.
    std::string server = n > 0 && size_t(n) < sizeof self ? std::string(self, size_t(n)) : std::string();
    // Replaces the program's own file name and keeps its folder: "/usr/bin/pcdtool" contributes
    // "/usr/bin/". With an empty string rfind gives npos, npos + 1 is 0, and the relative server
    // path remains alone.
    server = server.substr(0, server.rfind('/') + 1) + PCDTOOL_SERVER_PATH;
    // The vector holds pointers into server and argv and copies no text, so server must not change
    // before execv.
    std::vector<char *> args{&server[0]};
    // argv[0] is the word serve here, and the server's path takes its place. "pcdtool serve DIR"
    // arrives as {"serve", "DIR"} and starts the server with its path and "DIR".
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    // execv does not return when it succeeds, so the lines after it are the failure case. errno
    // still holds the reason.
    execv(server.c_str(), args.data());
    std::fprintf(stderr, "pcdtool: cannot start the server %s: %s\n", shown(server).c_str(), std::strerror(errno));
    return 1;
}

// The command is a pointer to a member of Tables, not to a Command, so that kEntries can be a
// plain constant while the tables themselves are built on first use.
struct Entry {
    const Command Tables::*command;
    int (*run)(const Parsed &);
};
const Entry kEntries[] = {{&Tables::kInfo, cmdInfo},       {&Tables::kConvert, cmdConvert}, {&Tables::kDisc, cmdDisc},
                          {&Tables::kContact, cmdContact}, {&Tables::kThumbs, cmdThumbs}};

int runCommandLine(int argc, char **argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        // Called without arguments it is a usage error: the help goes to standard error with exit
        // code 2. Help that was asked for goes to standard output with 0.
        if (argc < 2) std::fputs(overviewHelp(tables().kCommands).c_str(), stderr);
        else putOut(overviewHelp(tables().kCommands));
        return argc < 2 ? 2 : 0;
    }
    // Answered before tables() is called for the first time, so this path does not build the
    // tables.
    if (!std::strcmp(argv[1], "--version")) return std::printf("%s\n", kToolVersion), 0;
    // For the completion: the values of each option that has few.
    if (!std::strcmp(argv[1], "--values") && argc == 3) {
        if (std::string(argv[2]) == kServeName) {  // the server's program holds its options
            // execv wants pointers to writable characters, which a string literal does not give,
            // hence the array. runServer replaces the first entry of forward, so the server
            // receives --values as its one argument.
            char values[] = "--values";
            char *forward[] = {argv[2], values};
            return runServer(2, forward);
        }
        for (const Command *c : tables().kCommands)
            if (c->name == std::string(argv[2])) return putOut(choicesOf(*c)), 0;
        // An unknown command prints nothing here, so that no message lands in the middle of a
        // shell's completion; the exit code alone tells.
        return 2;
    }
    const std::string name = argv[1];
    // Passed on before any parsing, because this program has no rows for the server's options and
    // would refuse them.
    if (name == kServeName) return runServer(argc - 1, argv + 1);
    for (const Entry &e : kEntries)
        if (name == (tables().*e.command).name) {
            Parsed args;
            // The shift by one puts the command's name where a program's name usually stands, so
            // its options start at index 1.
            int outcome = parseCommandLine(tables().*e.command, argc - 1, argv + 1, args);
            // Help that was shown is a success. Any other outcome than kParsed is itself the exit
            // code, and args must not be used then.
            if (outcome == kHelpShown) return 0;
            if (outcome != kParsed) return outcome;
            return e.run(args);
        }
    std::vector<std::string> names;
    // The names come from kCommands and not from kEntries, so that a misspelt serve gets a
    // suggestion too.
    for (const Command *c : tables().kCommands) names.push_back(c->name);
    std::string near = closest(name, names);
    return usageError("unknown command " + name + (near.empty() ? "" : "; did you mean " + near + "?"));
}

}  // namespace

int main(int argc, char **argv) {
    // What the library and the toolkit say where no command gathers it.
    setDefaultListener([](const std::string &line) { std::fprintf(stderr, "pcdtool: %s\n", line.c_str()); });
    // The command's exit code goes through finishStandardOutput after its last output, and what
    // that returns is the code of the process.
    return finishStandardOutput(runCommandLine(argc, argv), "pcdtool");
}
