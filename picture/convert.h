// Decoding an image pack band by band into a picture file.
#ifndef PICTURE_CONVERT_H
#define PICTURE_CONVERT_H

#include "archival.h"
#include "output.h"
#include "pcdtoolkit.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace picture {

// A toolkit failure in words, with the status in brackets.
std::string statusWords(PCDstatus status);

// Owns an open image pack.
class PackFile {
public:
    PackFile() = default;
    ~PackFile();
    PackFile(const PackFile &) = delete;
    PackFile &operator=(const PackFile &) = delete;
    // Opens path; on failure returns the status and sets a message.
    PCDstatus open(const std::string &path, std::string &message);
    PCDimage image() const { return image_; }
    int highest() const;            // highest stored resolution (3..5)
    int32_t mask() const;           // resolutions offered (bit i: index i)
    int rotation() const;           // transform code that shows it upright

private:
    PCDimage image_ = nullptr;
};

struct ConvertOptions {
    int resolution = -1;   // -1: the highest the pack offers
    int format = pcdFormatRGB;
    int transform = -1;    // -1: upright
    bool haveRect = false;
    int rectLeft = 0, rectTop = 0, rectWidth = 0, rectHeight = 0;  // delivered
    bool haveButtons = false;
    int16_t buttons[pcdColorButtonCount] = {};
    std::vector<uint8_t> lut;  // custom output table, 1..512 entries
    int jpegQuality = 92;
    int pngLevel = -1;
    Effort effort = Effort::Default;
    TiffCompression tiffCompression = TiffCompression::Deflate;
    bool force = false;
    int jobs = 0;  // worker processes; 0: chosen from the picture size and the cores
    ArchivalOptions archival;
    bool strip = false;  // no metadata
};

struct ConvertResult {
    int resolution = 0;
    int width = 0, height = 0;
    bool interpolated64 = false;  // 64Base made without extension residuals
    int workers = 1;              // processes that decoded it
};

// Resolution names: base/16 base/4 base 4base 16base 64base, or 1..6.
bool parseResolution(const std::string &text, int &resolution);
const char *resolutionName(int resolution);

// Receives decoded rows: count rows of width x channels bytes, rowBytes
// apart, the first being row top of the delivered picture (0 = its first row).
using RowSink = std::function<bool(const uint8_t *rows, int top, int count, size_t rowBytes,
                                   std::string &message)>;

// Decodes the picture (the options' rectangle when set) in this process, band
// by band into put; false with a message naming the file on failure.
bool decodeRows(const std::string &in, const ConvertOptions &opt, const RowSink &put,
                ConvertResult &result, std::string &message);

// Why the archival options cannot make this kind of file; empty when they can.
std::string archivalConflict(const ConvertOptions &options, FileKind kind);

// Converts one pack, in options.jobs worker processes (0: chosen from the
// picture and the cores; 1: this process only); false with a message naming
// the file on failure, and no file left behind.
bool convertPack(const std::string &in, const std::string &out, FileKind kind,
                 const ConvertOptions &options, ConvertResult &result, std::string &message);

}  // namespace picture

#endif
