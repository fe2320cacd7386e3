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
    // Opens path; on failure returns the status and sets a message. With
    // extension, the pack's extension folder is that one ("-": none) instead
    // of the one the toolkit finds beside the pack.
    PCDstatus open(const std::string &path, std::string &message, const std::string &extension = "");
    PCDimage image() const { return image_; }
    // Bit r for each resolution r stored: by the pack itself, or with the
    // extension's 64Base residuals (the toolkit's rule, PCDgetStored).
    int32_t packStored() const;
    int32_t stored() const;
    int rotation() const;           // transform code that shows it upright

    // What the pack can actually deliver, checked once: the readable
    // resolutions, the default (the highest of them) and, when a stored one
    // is lost, words on what is missing (empty when nothing is).
    struct Readable {
        int32_t mask = 0;
        int best = -1;
        std::string lost;
    };
    const Readable &readable();

private:
    PCDimage image_ = nullptr;
    std::string path_;
    bool checked_ = false;
    Readable readable_;
    std::string staged_;  // extension files taken out of a disc image
};

// Words on why resolution res of an open pack cannot be decoded, naming the
// extension file at fault; status is what the request ended with.
std::string undecodableWords(PCDimage image, int res, PCDstatus status);

struct ConvertOptions {
    std::string extension;  // the pack's extension folder ("-": none); empty: found beside the pack
    int resolution = -1;   // -1: the highest the pack can deliver
    bool exactRes = false;  // refuse a resolution the pack does not store (else its best, with a note)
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
    bool sayNote = true;  // convertPack says the result's note on standard error
};

struct ConvertResult {
    int resolution = 0;
    int width = 0, height = 0;
    bool interpolated64 = false;  // 64Base made without extension residuals
    int workers = 1;              // processes that decoded it
    // A note on what was given instead of what was asked or stored (its
    // best for a resolution the pack lacks or cannot decode); empty: none.
    std::string note;
    bool degraded = false;  // a stored resolution could not be decoded
};

// Resolution names: base/16 base/4 base 4base 16base 64base, or 1..6 (the
// toolkit's PCDresolutionIndex and PCDresolutionName).
bool parseResolution(const std::string &text, int &resolution);
const char *resolutionName(int resolution);

// The resolution a conversion of the open pack at in gives: the one asked
// for when the pack stores it (64Base also as 16Base enlarged when there
// are no extension files), else the best the pack can actually deliver
// with a note saying why (degraded: a stored resolution is lost); false
// with a message naming the file when nothing can be given, or when
// opt.exactRes refuses a resolution the pack does not store.
bool chooseResolution(PackFile &pack, const std::string &in, const ConvertOptions &opt, int &res,
                      std::string &note, bool &degraded, std::string &message);

// Receives decoded rows: count rows of width x channels bytes, rowBytes
// apart, the first being row top of the delivered picture (0 = its first row).
using RowSink = std::function<bool(const uint8_t *rows, int top, int count, size_t rowBytes,
                                   std::string &message)>;

// Decodes the picture (the options' rectangle when set) in this process, band
// by band into put; false with a message naming the file on failure.
bool decodeRows(const std::string &in, const ConvertOptions &opt, const RowSink &put,
                ConvertResult &result, std::string &message);

// decodeRows with the rows in bands on up to `threads` threads, each on its
// own handle of the pack (threadsFor decides how many are worth it): put is
// called from several threads at once, each with rows of its own. The
// pixels are those decodeRows gives; the message is the first band's that
// failed.
bool decodeRowsOnThreads(const std::string &in, const ConvertOptions &opt, int threads, const RowSink &put,
                         ConvertResult &result, std::string &message);

// An image pack opened once for rectangle after rectangle (one call at a
// time on it): each decode sets the toolkit up anew and gives the pixels
// decodeRows gives for the same options. The colour buttons and output
// table, which the handle would keep, are not taken.
class PackDecoder {
public:
    // Opens in, with extension as ConvertOptions::extension says; false
    // with a message naming the file.
    bool open(const std::string &in, const std::string &extension, std::string &message);
    // decodeRows of opt on this pack, in bands of at most bandBytes of the
    // toolkit's rows (0: the default).
    bool decode(const ConvertOptions &opt, const RowSink &put, ConvertResult &result, std::string &message,
                size_t bandBytes = 0);
    const std::string &path() const { return in_; }

private:
    std::string in_;
    std::unique_ptr<PackFile> pack_;
};

// Why the archival options cannot make this kind of file; empty when they can.
std::string archivalConflict(const ConvertOptions &options, FileKind kind);

// Converts one pack, in options.jobs worker processes (0: chosen from the
// picture and the cores; 1: this process only); false with a message naming
// the file on failure, and no file left behind.
bool convertPack(const std::string &in, const std::string &out, FileKind kind,
                 const ConvertOptions &options, ConvertResult &result, std::string &message);

}  // namespace picture

#endif
