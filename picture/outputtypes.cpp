// The rows of the output types.
#include "outputtypes.h"

#include "exr.h"
#include "pcdtoolkit.h"
#include "webp.h"

#include <algorithm>
#include <cctype>

namespace picture {

namespace {

// Builds the table of output types, one row for each name a picture can be written under, and
// answers questions about it. The table is made once, on the first call of outputTypes(), and
// every lookup, list and check below walks it in row order. That order therefore decides how names
// are listed in messages and which row wins when two share a kind. Names and paths are turned into
// rows by outputTypeNamed() and outputTypeOfPath(), while typeHolds() checks a chosen row against
// a toolkit format.
std::vector<OutputType> makeRows() {
    std::vector<OutputType> rows;
    // traits: words of "metadata big-endian served photoycc scene-linear".
    auto row = [&](FileKind kind, const char *extension, std::vector<std::string> otherNames, const char *title,
                   int channels, std::vector<int> depths, const char *mediaType, Encoder encoder,
                   const std::string &traits) {
        OutputType t;
        t.kind = kind;
        t.extension = extension;
        t.otherNames = std::move(otherNames);
        t.title = title;
        t.channels = channels;
        t.depths = std::move(depths);
        t.mediaType = mediaType;
        t.encoder = encoder;
        // The added spaces let has() match whole words, the first and last included. A word that
        // no has() call asks for sets nothing.
        const std::string words = " " + traits + " ";
        auto has = [&](const char *w) { return words.find(std::string(" ") + w + " ") != std::string::npos; };
        t.metadata = has("metadata");
        t.bigEndian = has("big-endian");
        t.served = has("served");
        t.photoYcc = has("photoycc");
        t.sceneLinear = has("scene-linear");
        rows.push_back(t);
    };
    // kind, name, other names, title, channels (0: colour or grey), depths, media type, encoder, traits
    row(FileKind::Png, "png", {}, "PNG", 0, {8, 16}, "image/png", newPngSink, "metadata big-endian served");
    row(FileKind::Tiff, "tif", {"tiff"}, "TIFF", 0, {8, 16, 32}, "image/tiff", newTiffSink, "metadata served photoycc");
    row(FileKind::Jpeg, "jpg", {"jpeg"}, "JPEG", 0, {8}, "image/jpeg", newJpegSink, "metadata served");
    // PPM and PGM share a kind, so outputTypeOf(FileKind::Pnm) returns this row, the first; PGM is
    // reached by name only.
    row(FileKind::Pnm, "ppm", {}, "PPM", 3, {8, 16}, "image/x-portable-pixmap", newPnmSink, "big-endian");
    row(FileKind::Pnm, "pgm", {}, "PGM", 1, {8, 16}, "image/x-portable-graymap", newPnmSink, "big-endian");
    row(FileKind::Pam, "pam", {}, "PAM", 0, {8, 16}, "image/x-portable-arbitrarymap", newPamSink,
        "big-endian photoycc");
    row(FileKind::Exr, "exr", {}, "EXR", 3, {32}, "image/x-exr", newExrSink, "scene-linear");
    row(FileKind::Webp, "webp", {}, "WebP", 0, {8}, "image/webp", newWebpSink, "metadata served");
    return rows;
}

std::string lower(std::string s) {
    // The cast matters because tolower() is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Colour types that hold depth bits on the road that makes them.
std::vector<const OutputType *> holdingDepth(int depth) {
    // The pointers lead into the static table, so they stay valid after the return. For depth 16
    // the rows are png, tif, ppm and pam; pgm is left out as grey only.
    std::vector<const OutputType *> out;
    for (const OutputType &t : outputTypes())
        if (t.channels != 1 && t.holdsDepth(depth)) out.push_back(&t);
    return out;
}

}  // namespace

std::string orList(const std::vector<std::string> &words) {
    std::string s;
    // The first word is tested before the last, so a single word gets no " or ". Two give "a or
    // b", three "a, b or c", none an empty string.
    for (size_t i = 0; i < words.size(); ++i)
        s += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return s;
}

bool OutputType::holdsDepth(int depth) const {
    return std::find(depths.begin(), depths.end(), depth) != depths.end();
}

bool OutputType::fits(TypeUse use) const {
    switch (use) {
    case TypeUse::Any: return kind != FileKind::Unknown;
    // Leaves out pgm for its channels and exr for holding 32 bits only.
    case TypeUse::Thumbnail: return channels != 1 && holdsDepth(8);
    case TypeUse::Served: return served;
    }
    return false;
}

const std::vector<OutputType> &outputTypes() {
    static const std::vector<OutputType> rows = makeRows();
    return rows;
}

const OutputType &outputTypeOf(FileKind kind) {
    // Static because a reference to it is returned. Its kind is Unknown and its encoder null, so
    // check before calling the encoder.
    static const OutputType unknown;
    for (const OutputType &t : outputTypes())
        if (t.kind == kind) return t;
    return unknown;
}

bool outputTypeNamed(const std::string &name, OutputType &type) {
    // Only the name asked for is lowered, so names in the table must be lower case. On false, type
    // is left as it was.
    const std::string n = lower(name);
    for (const OutputType &t : outputTypes())
        if (n == t.extension || std::find(t.otherNames.begin(), t.otherNames.end(), n) != t.otherNames.end()) {
            type = t;
            return true;
        }
    return false;
}

bool outputTypeOfPath(const std::string &path, OutputType &type) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: in "a.b/c" the dot is at 1 and the slash at
    // 3, so there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return outputTypeNamed(path.substr(dot + 1), type);
}

std::vector<std::string> outputTypeList(TypeUse use) {
    std::vector<std::string> names;
    for (const OutputType &t : outputTypes())
        if (t.fits(use)) names.push_back(t.extension);
    return names;
}

std::string outputTypeNames(TypeUse use) { return orList(outputTypeList(use)); }

std::string typesHoldingDepth(int depth) {
    std::vector<std::string> names;
    for (const OutputType *t : holdingDepth(depth)) names.push_back(t->extension);
    return orList(names);
}

std::string titlesHoldingDepth(int depth) {
    std::vector<std::string> names;
    for (const OutputType *t : holdingDepth(depth))
        if (std::find(names.begin(), names.end(), t->title) == names.end()) names.push_back(t->title);
    return orList(names);
}

bool typeHolds(const OutputType &type, int format, std::string &error) {
    // Every format but luminance counts as three channels, PhotoYCC included.
    const int channels = format == pcdFormatLuminance ? 1 : 3;
    // Comes before the channel check because ppm would pass that one with PhotoYCC, having three
    // channels.
    if (format == pcdFormatYCC && !type.photoYcc) {
        std::vector<std::string> ycc;
        for (const OutputType &t : outputTypes())
            if (t.photoYcc) ycc.push_back(t.extension);
        error = type.extension + " cannot say that it holds PhotoYCC: use " + orList(ycc) + " with --format ycc";
        return false;
    }
    // Zero channels accepts either. Grey for ppm compares 3 with 1 and fails. error is written
    // only on failure.
    if (type.channels != 0 && type.channels != channels) {
        error = type.extension + (type.channels == 1 ? " holds grey pictures: add --format gray or use ppm"
                                                     : " holds colour pictures: use pgm for --format gray");
        return false;
    }
    return true;
}

}  // namespace picture
