// Decoding an image pack band by band into a picture file.
#ifndef PCDTOOL_CONVERT_H
#define PCDTOOL_CONVERT_H

#include "output.h"
#include "pcdtoolkit.h"

#include <memory>
#include <string>
#include <vector>

namespace pcdtool {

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
};

struct ConvertResult {
    int resolution = 0;
    int width = 0, height = 0;
    bool interpolated64 = false;  // 64Base made without extension residuals
};

// Resolution names: base/16 base/4 base 4base 16base 64base, or 1..6.
bool parseResolution(const std::string &text, int &resolution);
const char *resolutionName(int resolution);

// Converts one pack, in options.jobs worker processes (0: chosen from the
// picture and the cores; 1: this process only); false with a message naming
// the file on failure, and no file left behind.
bool convertPack(const std::string &in, const std::string &out, FileKind kind,
                 const ConvertOptions &options, ConvertResult &result, std::string &message);

}  // namespace pcdtool

#endif
