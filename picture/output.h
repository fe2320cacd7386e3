// Picture encoders, fed band by band, writing into a byte sink: bytes in
// memory, or a file placed safely (a temporary file beside the target,
// renamed when complete). Encoding and placement are apart: any encoder
// writes into any sink.
#ifndef PICTURE_OUTPUT_H
#define PICTURE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace picture {

enum class FileKind { Png, Tiff, Jpeg, Pnm, Pam, Exr, Webp, Unknown };

// Which kind a name or extension asks for: naming.h.

// How hard the lossless encoders work: Fast (deflate level 1), Default
// (level 4 for PNG, 5 for TIFF), Small (level 12, several times slower, a
// few percent smaller).
enum class Effort { Fast, Default, Small };
enum class TiffCompression { Deflate, Lzw, None };


// A field of EXIF as a TIFF tag, for TIFF, which keeps EXIF in directories
// of its own file rather than as a block.
struct TiffTag {
    enum class Type { Ascii, Short, Long, Undefined };
    bool exifDirectory = false;  // the EXIF directory; else the image's
    uint16_t tag = 0;
    Type type = Type::Ascii;
    std::string value;    // Ascii: the text; Undefined: the bytes (4 of them)
    uint32_t number = 0;  // Short, Long
};

// The metadata the encoders write as they write the file (empty: none): an
// EXIF block in TIFF structure (PNG eXIf, JPEG APP1 "Exif"), an XMP packet
// (PNG iTXt, JPEG APP1, TIFF XMLPacket) and the same EXIF as TIFF tags.
struct EmbeddedMetadata {
    std::string exif;
    std::string xmp;
    std::vector<TiffTag> tiffTags;
};

struct PictureShape {
    int width = 0;
    int height = 0;
    int channels = 3;       // 1 grey, 3 RGB
    int jpegQuality = 92;
    Effort effort = Effort::Default;
    int pngLevel = -1;      // deflate level 0..12 for PNG; -1: the effort's
    TiffCompression tiffCompression = TiffCompression::Deflate;
    bool photoYcc = false;  // PhotoYCC samples: only PAM and TIFF can say so
    int depth = 8;        // bits per sample: 8, 16 (PNG and PNM/PAM big-endian, TIFF
                          // native) or 32 (native float: TIFF, EXR)
    std::string icc;      // the profile to embed; empty: sRGB, marked as the
                          // 8-bit road always has (PNG sRGB chunk, a profile)
    EmbeddedMetadata metadata;  // written with the header, before the samples
    // Rows per band, the unit the lossless encoders code apart (so the file
    // depends on the picture alone); 0: bandRowsFor().
    int bandRows = 0;
    size_t rowBytes() const { return size_t(width) * channels * (depth / 8); }
};

// Bands of at most `bytes` bytes of rows and about equal heights, multiples
// of 16 rows, for a picture of rows of rowBytes each.
int bandRowsFor(int rows, size_t rowBytes, size_t bytes);
// The shape with its bandRows set (bandRowsFor() of 1 MiB when 0).
PictureShape banded(PictureShape shape);

// Codes whole bands into the bytes a sink writes (PNG: a piece of its zlib
// stream; TIFF: its strips). It touches no file and gives the same bytes in
// any process, so workers code bands while the sink writes them in order.
class BandCoder {
public:
    virtual ~BandCoder();
    // The most bytes code() appends for a band of `rows` rows.
    virtual size_t codedBound(int rows) const = 0;
    // Appends the coding of a band of count rows, rowBytes apart (a band of
    // the shape's bandRows rows, or the picture's last).
    virtual bool code(const uint8_t *rows, int count, size_t rowBytes, std::string &out) const = 0;
};

inline int sampleBytes(const PictureShape &shape) { return shape.depth / 8; }

// Where an encoder's bytes go: a buffered stream on a descriptor that can
// seek (TIFF writes its directories last and seeks back), open until
// close().
class ByteSink {
public:
    virtual ~ByteSink();
    ByteSink(const ByteSink &) = delete;
    ByteSink &operator=(const ByteSink &) = delete;
    FILE *stream() const { return file_; }
    // What messages call the bytes: the file's path ("" in memory).
    virtual const std::string &name() const;
    // Flushes and closes the stream; with keep, the bytes are then put where
    // they go, else dropped. False with the reason.
    virtual bool close(bool keep, std::string &error);

protected:
    // With buffered, stdio's buffer for the stream is one of kWriteBuffer.
    explicit ByteSink(FILE *file, bool buffered = true);
    FILE *file_;
    std::unique_ptr<char[]> buffer_;  // the stdio buffer of file_, until it is closed
};

// Bytes in memory, taken when closed: an anonymous memory file (the
// writers that need a descriptor, TIFF and EXR, have one), or with
// sequential, a memory stream (fewer calls of the system, for the writers
// that only write on).
class MemorySink : public ByteSink {
public:
    static std::unique_ptr<MemorySink> open(std::string &error, bool sequential = false);
    ~MemorySink() override;
    bool close(bool keep, std::string &error) override;
    std::string &bytes() { return bytes_; }

private:
    MemorySink(FILE *file, int readBack) : ByteSink(file), readBack_(readBack) {}
    MemorySink(FILE *file, char **stream, size_t *streamSize)
        : ByteSink(file, false), readBack_(-1), stream_(stream), streamSize_(streamSize) {}
    int readBack_;
    char **stream_ = nullptr;  // the memory stream's buffer and size, when it is one
    size_t *streamSize_ = nullptr;
    std::string bytes_;
};

// Safe placement of a file, around the bytes of any encoder: written to a
// hidden temporary file beside path, locked while it is ours, moved into
// place by close() (never over an existing file unless overwrite), removed
// when it is dropped, closing fails or the sink is destroyed first, or the
// process is interrupted (installInterruptCleanup).
class PlacedFile : public ByteSink {
public:
    static std::unique_ptr<PlacedFile> open(const std::string &path, bool overwrite, std::string &error);
    ~PlacedFile() override;
    const std::string &name() const override { return finalPath_; }
    bool close(bool keep, std::string &error) override;

private:
    PlacedFile(FILE *file, std::string temp, std::string final, bool overwrite)
        : ByteSink(file), tempPath_(std::move(temp)), finalPath_(std::move(final)), overwrite_(overwrite) {}
    std::string tempPath_;
    std::string finalPath_;
    bool overwrite_;
    bool closed_ = false;
};

// An encoder: receives whole rows, top to bottom, and writes them into its
// byte sink. finish() completes the encoding and closes the sink (a placed
// file moves into place); a sink destroyed unfinished leaves nothing.
class PictureSink {
public:
    virtual ~PictureSink();
    virtual bool writeRows(const uint8_t *rows, int count, size_t rowBytes) = 0;
    // For files whose rows are plain bytes at fixed places (PPM/PGM): the
    // descriptor and the offset of the first row, for other processes to
    // write rows with pwrite; false for encoded kinds.
    virtual bool rowsInPlace(int &fd, long long &firstRow);
    // For the lossless encoders: the coder of their bands (null for the
    // others), and the writing of one coded band, bands in order.
    virtual const BandCoder *coder() const;
    virtual bool writeCoded(const uint8_t *coded, size_t size);
    bool finish(std::string &error);
    const std::string &error() const { return error_; }

protected:
    explicit PictureSink(std::unique_ptr<ByteSink> out);
    // Completes the encoder's stream; the sink stays open.
    virtual bool complete() = 0;

    std::unique_ptr<ByteSink> out_;
    FILE *file_;  // out_'s stream
    std::string error_;
};

// Makes the encoder of an output type on its byte sink (outputtypes.h has
// one for each type).
using Encoder = std::unique_ptr<PictureSink> (*)(std::unique_ptr<ByteSink> out, const PictureShape &shape);

// A sink whose rows are coded band by band: rows given to writeRows() are
// gathered into bands and coded here; bands coded elsewhere come through
// writeCoded(). Both give the same file.
class BandedSink : public PictureSink {
public:
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override;
    const BandCoder *coder() const override { return coder_.get(); }

protected:
    BandedSink(std::unique_ptr<ByteSink> out, const PictureShape &shape, std::unique_ptr<BandCoder> coder);
    // The rows still gathered, coded; for complete().
    bool flushRows();
    PictureShape shape_;

private:
    std::unique_ptr<BandCoder> coder_;
    std::vector<uint8_t> band_;
    int gathered_ = 0;
    std::string coded_;
};

// An encoder's failure with the system's reason when it has one: a full
// disk says "No space left on device", not the library's "Write Error".
// Callers clear errno before they call the encoder.
std::string encoderFailure(const std::string &words);

// The encoders: lossless/png.cpp, lossless/tiff.cpp, here (JPEG, PPM and
// PGM, PAM), exr.h, webp.h.
std::unique_ptr<PictureSink> newPngSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);
std::unique_ptr<PictureSink> newTiffSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);
std::unique_ptr<PictureSink> newJpegSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);
std::unique_ptr<PictureSink> newPnmSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);
std::unique_ptr<PictureSink> newPamSink(std::unique_ptr<ByteSink> out, const PictureShape &shape);

// The encoder of kind on out; null (out dropped) for an unknown kind.
std::unique_ptr<PictureSink> newSink(FileKind kind, std::unique_ptr<ByteSink> out, const PictureShape &shape);

// The encoder of kind into a placed file at path; an existing file is an
// error unless overwrite.
std::unique_ptr<PictureSink> openPicture(const std::string &path, FileKind kind,
                                         const PictureShape &shape, bool overwrite,
                                         std::string &error);

// Takes count rows, rowBytes apart; false to stop.
using RowWriter = std::function<bool(const uint8_t *rows, int count, size_t rowBytes)>;

// encodePicture with the rows handed over by give, through the writer it
// is given, top to bottom in as many calls as it takes; false when give is.
bool encodePictureRows(FileKind kind, const PictureShape &shape, const std::function<bool(const RowWriter &)> &give,
                       std::string &bytes, std::string &error);

// Encodes a whole picture held in memory (rows top to bottom) into bytes, by
// the same writers; no file is made.
bool encodePicture(FileKind kind, const PictureShape &shape, const uint8_t *rows, size_t rowBytes,
                   std::string &bytes, std::string &error);

// Removes the temporary file of the picture being written when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP), then ends the process.
void installInterruptCleanup();
// What that cleanup does, for other handlers (async-signal-safe).
void removeUnfinishedPicture();
// Paths that cleanup also removes, in order, after the picture (files
// unlinked, folders removed once empty), in this process only (not in its
// children); at most four. An empty list forgets them.
void removeWhenInterrupted(const std::vector<std::string> &paths);

// An ICC profile for sRGB, for TIFF and JPEG (which have no sRGB marker).
const std::string &srgbProfile();

}  // namespace picture

#endif
