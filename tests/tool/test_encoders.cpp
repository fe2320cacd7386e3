// The lossless encoders on pictures of their own: deflate pieces joined into
// one stream, PNG filters, 16-bit samples and profiles as libpng and libtiff
// read them, and bands coded apart against rows given in any runs.
#include "lossless/deflate.h"
#include "lossless/png.h"
#include "lossless/tiff.h"
#include "output.h"
#include "outputtypes.h"
#include "webp.h"

#include "pcdwriter.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace picture;
using pcdtest::TempDir;

namespace {

// Pieces of every level and of sizes from none to several blocks, joined,
// inflate to what they hold.
TEST(Deflate, PiecesJoinIntoOneStream) {
    // The fixed seed makes each run draw the same sizes and bytes, so the trial number in a
    // failure message is enough to get the same data again.
    std::mt19937 rng(19);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        // Levels cycle from 0 to kDeflateMaxLevel as trials go on; the zlib header is written once
        // here, ahead of the pieces, and names the same level that they are coded with.
        const int level = trial % (kDeflateMaxLevel + 1);
        std::string stream = zlibHeader(level), all;
        // 1 is the Adler-32 of no bytes at all, the value a joined checksum has to start from.
        uint32_t adler = 1;
        for (int p = 0, pieces = 1 + int(rng() % 4); p < pieces; ++p) {
            // Several blocks at the quicker levels; small pieces at the slowest.
            const size_t most = level >= 10 ? 40000 : trial % 2 ? 3000 : 400000;
            // The first three trials use pieces of exactly 0, 1 and 2 bytes, so trial 0 joins
            // nothing but empty pieces; later sizes are random below most.
            const size_t n = trial < 3 ? size_t(trial) : rng() % most;
            std::string d(n, '\0');
            const int kind = int(rng() % 3);  // small alphabet, noise, runs
            // Runs are seven equal bytes each, and the value wraps at 256, so that pattern repeats
            // after 1792 bytes.
            for (size_t i = 0; i < n; ++i) d[i] = char(kind == 0 ? rng() % 4 : kind == 1 ? rng() : i / 7);
            all += d;
            const auto *bytes = reinterpret_cast<const uint8_t *>(d.data());
            // Each piece gets a checksum of its own, which is then joined to the running one by
            // the piece's length. Pieces can thus be summed apart, but must be joined in stream
            // order.
            adler = adler32Joined(adler, adler32Of(bytes, n), n);
            // The bound holds for one piece alone, so only the growth of the stream is measured,
            // without the header and earlier pieces.
            const size_t before = stream.size();
            ASSERT_TRUE(deflatePiece(bytes, n, level, stream));
            EXPECT_LE(stream.size() - before, deflatePieceBound(n));
        }
        // The trailer closes the stream and holds the checksum of all pieces together, so it can
        // only follow the last one.
        stream += zlibTrailer(adler);
        // One byte more than expected: the buffer exists even when all is empty, as in trial 0,
        // and a stream that inflates to one byte too many shows up as a wrong length.
        std::vector<uint8_t> back(all.size() + 1);
        uLongf length = back.size();
        // zlib's uncompress checks the header and the Adler-32 trailer as well as the data, so
        // Z_OK also proves the joined checksum.
        ASSERT_EQ(uncompress(back.data(), &length, reinterpret_cast<const Bytef *>(stream.data()), stream.size()),
                  Z_OK);
        ASSERT_EQ(length, all.size());
        EXPECT_EQ(std::memcmp(back.data(), all.data(), all.size()), 0);
    }
}

// A picture of stripes whose texture suits each filter in turn: flat, ramps
// across, down and both ways, and noise; 8 or 16 bits, grey or RGB.
std::vector<uint8_t> stripes(int w, int h, int channels, int bits) {
    // Seeded anew on each call, so equal arguments give equal pictures.
    std::mt19937 rng(7);
    const int bytes = bits / 8;
    std::vector<uint8_t> rows(size_t(w) * h * channels * bytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                unsigned v;
                // Each texture fills 24 rows and the five repeat after 120. Row 50 gives 50 / 24 =
                // 2, the ramp down; a picture of 130 rows ends with ten rows of the flat texture
                // again.
                switch ((y / 24) % 5) {
                case 0: v = 90u + 7u * c; break;
                case 1: v = unsigned(3 * x + c); break;
                case 2: v = unsigned(5 * y + 11 * c); break;
                case 3: v = unsigned(x * y / 9 + x + y); break;
                default: v = unsigned(rng()); break;
                }
                // Counts samples, not bytes; the 16-bit branch doubles it to get the byte offset.
                const size_t at = (size_t(y) * w + x) * channels + c;
                if (bits == 8) {
                    rows[at] = uint8_t(v);
                } else {
                    // Multiplying by 257 puts an 8-bit value in both bytes: 90 becomes 23130, or
                    // 0x5A5A. Adding x makes the low byte change along the row, so even the flat
                    // stripe is not constant in 16 bits. Larger sums wrap at 65536.
                    const uint16_t s = uint16_t(v * 257u + unsigned(x));
                    // Stores the sample in the machine's own byte order; callers that need PNG's
                    // order have to swap, or take the bytes as they are.
                    std::memcpy(&rows[at * 2], &s, 2);
                }
            }
    return rows;
}

// A band's filter is the one its texture suits: each case is a texture
// that one filter turns into far fewer distinct bytes than the others.
TEST(PngFilters, BandTakesTheFilterItsTextureSuits) {
    const int w = 256, h = 64;
    std::mt19937 rng(11);
    // Random levels that stand in for the neighbours outside the picture: column for the left of
    // the first pixel, row for what lies above the first line. The column values also make the
    // texture for the Up case.
    std::vector<int> column(w), row(h);
    for (int &v : column) v = int(rng() % 200);
    for (int &v : row) v = int(rng() % 200);
    struct Case {
        const char *texture;
        PngFilter filter;
    } cases[] = {{"random steps across, rows apart", kFilterSub},
                 {"random columns, a ramp down", kFilterUp},
                 {"the mean of left and above", kFilterAverage},
                 {"random levels on few values", kFilterNone}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.texture);
        std::vector<uint8_t> px(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const size_t at = (size_t(y) * w + x) * 3 + k;
                    // Three bytes back is the same channel of the pixel to the left, and w * 3
                    // bytes back the same channel of the pixel above. The modulo keeps the index
                    // inside the shorter tables, since x + k reaches 257 and row has 64 entries.
                    const int left = x > 0 ? px[at - 3] : column[size_t(y + k) % w];
                    const int up = y > 0 ? px[at - size_t(w) * 3] : row[size_t(x + k) % h];
                    int v = 0;
                    // The step from the left pixel is 3 or 3 + y % 7, so Sub leaves at most two
                    // values in a row after its first pixel: in row 5 they are 3 and 8. Over the
                    // whole band they stay within 3 to 9.
                    if (c.filter == kFilterSub) v = left + 3 + int(rng() % 2) * (y % 7);
                    // Each sample is 5 more than the one above it, so Up leaves the constant 5
                    // below the first row, while neighbours across differ at random.
                    if (c.filter == kFilterUp) v = column[size_t(x)] + 5 * y + k;
                    // PNG's Average filter predicts the halved sum rounded down, so the rest is 1
                    // inside the picture. With left 100 and up 51 the prediction is 75 and the
                    // sample 76.
                    if (c.filter == kFilterAverage) v = ((left + up) >> 1) + 1;
                    // Samples are 0, 64, 128 or 192. Differences of these modulo 256 are again one
                    // of the four, so None is expected here even though Sub and Up do not widen
                    // the set of values.
                    if (c.filter == kFilterNone) v = int(rng() % 4) * 64;
                    // The cast wraps sums above 255, which does no harm to the textures because
                    // PNG filters also work modulo 256.
                    px[at] = uint8_t(v);
                }
        PictureShape shape;
        shape.width = w;
        shape.height = h;
        PngCoder coder(shape);
        EXPECT_EQ(coder.chooseFilter(px.data(), h, size_t(w) * 3), c.filter);
    }
}

// Builds one PNG chunk: the length, the type, the data and the CRC, with both numbers most
// significant byte first. The type has to be four characters. A chunk without data, such as IEND,
// comes to 12 bytes.
std::string chunk(const char *type, const std::string &data) {
    std::string c;
    for (int i = 3; i >= 0; --i) c += char(data.size() >> (8 * i) & 0xff);
    c += std::string(type, 4) + data;
    // The CRC covers the type and the data but not the length, hence the start at byte 4.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), uInt(c.size() - 4));
    for (int i = 3; i >= 0; --i) c += char(crc >> (8 * i) & 0xff);
    return c;
}

// Reads h rows of a PNG into rows (libpng's byte order); false when libpng fails.
bool readRows(FILE *file, uint8_t *rows, size_t length, int h) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    // libpng reports an error by jumping back to this setjmp with a nonzero value, which skips the
    // reading and leaves ok false. Both paths then reach the one call that frees the structures.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        // No transform is set, so 16-bit samples stay most significant byte first. The file's row
        // size must equal length, or the rows would overlap or leave gaps.
        for (int y = 0; y < h; ++y) png_read_row(png, rows + length * size_t(y), nullptr);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// Gives an empty vector when the file cannot be opened or libpng fails, so a comparison with the
// rows that were written fails too.
std::vector<uint8_t> rowsOf(const std::string &path, size_t length, int h) {
    std::vector<uint8_t> rows(length * size_t(h));
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    if (!readRows(file, rows.data(), length, h)) rows.clear();
    std::fclose(file);
    return rows;
}

// Each filter, and the per-row choice, as libpng undoes it: rows filtered by
// filterRows() in a plain PNG (one zlib stream from zlib) read back as they
// were; the first row takes a filter that looks at no row above it.
TEST(PngFilters, LibpngUndoesEveryFilter) {
    TempDir dir;
    for (int bits : {8, 16})
        for (int channels : {1, 3})
            for (PngFilter f : {kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth, kFilterAdaptive}) {
                SCOPED_TRACE(testing::Message() << bits << " bits " << channels << " channels filter " << f);
                const int w = 97, h = 130;
                std::vector<uint8_t> rows = stripes(w, h, channels, bits);  // taken as PNG's byte order
                // Bytes in a row without its filter byte: 97 RGB pixels of 16 bits take 97 * 3 *
                // 16 / 8 = 582.
                const size_t length = size_t(w) * channels * bits / 8;
                std::string filtered;
                // The rows start at the top of the picture, so null is given for the row above.
                // They are packed without padding, and channels * bits / 8 is the distance in
                // bytes to the pixel on the left, 1 to 6 here.
                filterRows(rows.data(), nullptr, h, length, length, channels * bits / 8, f, filtered);
                // PNG puts one byte with the filter type ahead of each row; the lines below step
                // by length + 1 to collect those bytes.
                ASSERT_EQ(filtered.size(), (length + 1) * h);
                std::set<int> types;
                for (int y = 0; y < h; ++y) types.insert(filtered[(length + 1) * size_t(y)]);
                EXPECT_LE(filtered[0], char(kFilterSub));
                // A fixed filter may show two types, its own and the one that replaces it in the
                // first row. The per-row choice meets all five textures and must use at least
                // three.
                if (f != kFilterAdaptive) EXPECT_LE(types.size(), 2u);
                else EXPECT_GE(types.size(), 3u);
                std::string packed(compressBound(uLong(filtered.size())), '\0');
                uLongf n = packed.size();
                ASSERT_EQ(compress(reinterpret_cast<Bytef *>(&packed[0]), &n,
                                   reinterpret_cast<const Bytef *>(filtered.data()), uLong(filtered.size())),
                          Z_OK);
                // compress() leaves the true size in n; without the cut, the unused end of the
                // buffer would go into the IDAT chunk.
                packed.resize(n);
                std::string ihdr;
                for (uint32_t v : {uint32_t(w), uint32_t(h)})
                    for (int i = 3; i >= 0; --i) ihdr += char(v >> (8 * i) & 0xff);
                ihdr += char(bits);
                // Colour type 0 is grey and 2 is RGB. The three zero bytes after it are the
                // compression, filter and interlace methods, which brings IHDR to its 13 bytes.
                ihdr += char(channels == 1 ? 0 : 2);
                ihdr += std::string(3, '\0');
                const std::string path = dir.path + "/f.png";
                // The stream is a temporary that is closed at the end of this statement, so the
                // file is complete before rowsOf() opens it.
                std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << chunk("IHDR", ihdr)
                                                      << chunk("IDAT", packed) << chunk("IEND", "");
                const std::vector<uint8_t> back = rowsOf(path, length, h);
                EXPECT_TRUE(back == rows);
            }
}

// What a reader found in a file. Empty pixels mean that it could not be read, and an empty icc
// that no profile was found.
struct ReadBack {
    std::vector<uint8_t> pixels;  // native-endian samples
    std::string icc;
};

ReadBack readPngFile(const std::string &path, int bits) {
    ReadBack out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Any libpng error below lands here, so this branch has to release all that is open by then
    // and drop pixels that were only partly read.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        out.pixels.clear();
        return out;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // PNG stores 16-bit samples most significant byte first; swapping gives native samples on a
    // little-endian machine.
    if (bits == 16) png_set_swap(png);
    // Has to follow the transforms and come before png_get_rowbytes(), which reports the row size
    // after them.
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    out.pixels.resize(rowBytes * h);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.pixels.data() + y * rowBytes;
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so that chunks after the picture data are parsed as well.
    png_read_end(png, info);
    png_charp name;
    int method;
    png_bytep profile;
    png_uint_32 length;
    // The profile's memory belongs to info, so it is copied before the structures are destroyed.
    if (png_get_iCCP(png, info, &name, &method, &profile, &length)) out.icc.assign(reinterpret_cast<char *>(profile), length);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);

    return out;
}

ReadBack readTiffFile(const std::string &path) {
    ReadBack out;
    // Turns off libtiff's warnings for the whole process, not just for this file.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return out;
    uint32_t h = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    const tmsize_t line = TIFFScanlineSize(t);
    out.pixels.resize(size_t(line) * h);
    for (uint32_t r = 0; r < h; ++r)
        if (TIFFReadScanline(t, out.pixels.data() + size_t(r) * size_t(line), r, 0) < 0) out.pixels.clear();
    uint32_t n = 0;
    void *data = nullptr;
    // libtiff keeps ownership of the profile, so the copy has to be made before TIFFClose().
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &data)) out.icc.assign(static_cast<char *>(data), n);
    TIFFClose(t);
    return out;
}

// Writes rows through a sink: in runs of `run` rows (0: band by band through
// the coder, as workers do).
bool writePicture(const std::string &path, FileKind kind, const PictureShape &shape, const std::vector<uint8_t> &rows,
                  int run) {
    std::string error;
    // The true lets the sink write over a file already at path, which the encoder test needs
    // because it writes each case four times to one name.
    auto sink = openPicture(path, kind, shape, true, error);
    if (!sink) return false;
    const size_t rowBytes = shape.rowBytes();
    const PictureShape b = banded(shape);
    for (int top = 0; top < shape.height;) {
        // The last run is cut to the rows that are left: with 250 rows and runs of 7, 35 full runs
        // cover 245 rows and the last has 5.
        const int n = std::min(run > 0 ? run : b.bandRows, shape.height - top);
        const uint8_t *at = rows.data() + size_t(top) * rowBytes;
        if (run > 0) {
            if (!sink->writeRows(at, n, rowBytes)) return false;
        } else {
            std::string coded;
            // Coding and writing are separate calls, as when workers code the bands, but the coded
            // bands still have to be written from top to bottom. A band that fails to code is not
            // written.
            if (!sink->coder()->code(at, n, rowBytes, coded) ||
                !sink->writeCoded(reinterpret_cast<const uint8_t *>(coded.data()), coded.size()))
                return false;
        }
        top += n;
    }
    return sink->finish(error);
}

// 8 and 16 bits, grey and RGB, PNG at several levels and TIFF of each
// compression, RGB with a profile: read back as written, the same
// file whether rows come in odd runs or bands come coded.
TEST(Encoders, SamplesAndExtrasReadBackAsWritten) {
    TempDir dir;
    struct Case {
        FileKind kind;
        int channels, bits;
        Effort effort;
        int pngLevel;
        TiffCompression tiff;
    };
    const Case cases[] = {
        {FileKind::Png, 3, 8, Effort::Default, -1, TiffCompression::Deflate},
        {FileKind::Png, 1, 16, Effort::Fast, -1, TiffCompression::Deflate},
        {FileKind::Png, 3, 16, Effort::Default, 0, TiffCompression::Deflate},
        {FileKind::Png, 1, 8, Effort::Small, -1, TiffCompression::Deflate},
        {FileKind::Tiff, 3, 16, Effort::Default, -1, TiffCompression::Deflate},
        {FileKind::Tiff, 1, 8, Effort::Fast, -1, TiffCompression::Lzw},
        {FileKind::Tiff, 3, 16, Effort::Default, -1, TiffCompression::Lzw},
        {FileKind::Tiff, 3, 8, Effort::Default, -1, TiffCompression::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.kind == FileKind::Png ? "png " : "tiff ") << c.channels << "x"
                                        << c.bits << " level " << c.pngLevel << " tiff " << int(c.tiff));
        PictureShape shape;
        shape.width = 301;
        shape.height = 250;
        shape.channels = c.channels;
        shape.depth = c.bits;
        shape.effort = c.effort;
        shape.pngLevel = c.pngLevel;
        shape.tiffCompression = c.tiff;
        shape.bandRows = 48;  // several bands, the last one short
        // A profile for RGB (libpng keeps only profiles that fit the picture).
        if (c.channels == 3) shape.icc = srgbProfile();
        const std::vector<uint8_t> rows = stripes(shape.width, shape.height, c.channels, c.bits);
        // 16-bit PNG samples come most significant byte first.
        std::vector<uint8_t> given = rows;
        // stripes() gives native samples, so each pair of bytes is swapped for PNG. readPngFile()
        // swaps them back, which is why the result is compared with rows and not with given.
        if (c.kind == FileKind::Png && c.bits == 16)
            for (size_t i = 0; i + 1 < given.size(); i += 2) std::swap(given[i], given[i + 1]);
        const std::string path = dir.path + (c.kind == FileKind::Png ? "/x.png" : "/x.tif");
        // The file made from bands coded apart comes first and is the reference for the runs
        // below.
        ASSERT_TRUE(writePicture(path, c.kind, shape, given, 0));
        const std::string coded = tooltest::slurp(path);
        // Single rows, runs of 7 that do not line up with 48-row bands, and the whole picture at
        // once. Each writes over the same path, so the file read back below is the one from the
        // last run, already found equal to the reference.
        for (int run : {1, 7, 250}) {
            ASSERT_TRUE(writePicture(path, c.kind, shape, given, run));
            EXPECT_TRUE(tooltest::slurp(path) == coded) << "rows in runs of " << run;
        }
        ReadBack back = c.kind == FileKind::Png ? readPngFile(path, c.bits) : readTiffFile(path);
        EXPECT_TRUE(back.pixels == rows);
        // Grey cases set no profile, so for them this checks that none was added to the file.
        EXPECT_EQ(back.icc, shape.icc);
    }
}

// WebP: colour and grey pictures decode close to what was given (lossy), with
// the profile, EXIF and XMP as chunks; what WebP cannot hold is refused.
TEST(Webp, PicturesAndChunksReadBack) {
    const int w = 96, h = 64;
    for (int channels : {3, 1}) {
        SCOPED_TRACE(channels);
        std::vector<uint8_t> rows(size_t(w) * h * channels);
        for (int y = 0; y < h; ++y)  // smooth ramps: lossy coding keeps them close
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < channels; ++c) rows[(size_t(y) * w + x) * channels + c] = uint8_t(x + 2 * y + 40 * c);
        PictureShape shape;
        shape.width = w, shape.height = h, shape.channels = channels;
        shape.jpegQuality = 95;
        // The length is given because the data holds zero bytes; built from the literal alone, the
        // string would end after "MM".
        shape.metadata.exif = std::string("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14);
        shape.metadata.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
        std::string bytes, error;
        ASSERT_TRUE(encodePicture(FileKind::Webp, shape, rows.data(), size_t(w) * channels, bytes, error)) << error;
        int dw = 0, dh = 0;
        // Decodes to three channels even for a grey picture. The buffer belongs to libwebp's
        // allocator and is released with WebPFree().
        uint8_t *rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &dw, &dh);
        ASSERT_NE(rgb, nullptr);
        ASSERT_EQ(dw, w);
        ASSERT_EQ(dh, h);
        double diff = 0;
        // With one channel, c % channels is 0, so all three decoded values of a pixel are compared
        // with its single grey sample.
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < 3; ++c) diff += std::abs(int(rgb[i * 3 + c]) - int(rows[size_t(i) * channels + c % channels]));
        WebPFree(rgb);
        // The limit is on the mean over all samples. The ramps pass 255 towards the last corner,
        // where 95 + 126 + 80 = 301 wraps to 45, so single samples along that edge may be further
        // off.
        EXPECT_LT(diff / (w * h * 3), 3.0);
        WebPData data = {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
        // The 0 tells libwebp not to copy the data, so bytes must stay unchanged until
        // WebPMuxDelete().
        WebPMux *mux = WebPMuxCreate(&data, 0);
        ASSERT_NE(mux, nullptr);
        WebPData chunk;
        ASSERT_EQ(WebPMuxGetChunk(mux, "ICCP", &chunk), WEBP_MUX_OK);
        // The shape sets no profile, yet the sRGB one is expected in the file, for grey as well as
        // for colour.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(chunk.bytes), chunk.size), srgbProfile());
        ASSERT_EQ(WebPMuxGetChunk(mux, "EXIF", &chunk), WEBP_MUX_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(chunk.bytes), chunk.size), shape.metadata.exif);
        // Chunk names have four characters, so the space after XMP belongs to the name.
        ASSERT_EQ(WebPMuxGetChunk(mux, "XMP ", &chunk), WEBP_MUX_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(chunk.bytes), chunk.size), shape.metadata.xmp);
        WebPMuxDelete(mux);
    }
    PictureShape wide;
    // One pixel over the limit, and a single row high, so that the width alone is the reason to
    // refuse.
    wide.width = kWebpMaxSide + 1, wide.height = 1;
    std::vector<uint8_t> row(size_t(wide.width) * 3);
    std::string bytes, error;
    EXPECT_FALSE(encodePicture(FileKind::Webp, wide, row.data(), row.size(), bytes, error));
    EXPECT_NE(error.find("16383"), std::string::npos) << error;
    PictureShape deep;
    deep.width = deep.height = 4;
    deep.depth = 16;
    // 24 is the row size of 4 RGB pixels of 16 bits. The buffer of the wide picture is reused, as
    // it is far longer than the 96 bytes that four such rows take.
    EXPECT_FALSE(encodePicture(FileKind::Webp, deep, row.data(), 24, bytes, error));
}

// The man page's list of output types says what each row of the table says.
TEST(OutputTypes, ManPageListsEveryRow) {
    std::string man = tooltest::slurp(PCD_SOURCE_DIR "/docs/pcdtool.1");
    std::string plain;  // without the dash escapes
    // Drops a backslash only when a dash follows; other escapes stay in the text and must match as
    // they are.
    for (size_t i = 0; i < man.size(); ++i)
        if (!(man[i] == '\\' && i + 1 < man.size() && man[i + 1] == '-')) plain += man[i];
    const size_t section = plain.find("\n.SH OUTPUT TYPES\n");
    ASSERT_NE(section, std::string::npos);
    // The search for the next heading starts one character on, so it does not find this section's
    // own. If no heading follows, the length is huge and substr() stops at the end of the page.
    const std::string types = plain.substr(section, plain.find("\n.SH ", section + 1) - section);
    std::vector<std::string> served;
    for (const OutputType &t : outputTypes()) {
        SCOPED_TRACE(t.extension);
        // Rebuilds the entry's heading exactly as the page must spell it. A type ext with one
        // other name alt and media type m/t gives: .BR ext ", " alt " (m/t)". Spaces, quotes and
        // the order of the names all count.
        std::string head = ".BR " + t.extension;
        for (const std::string &n : t.otherNames) head += " \", \" " + n;
        head += " \" (" + t.mediaType + ")\"\n";
        const size_t at = types.find("\n.TP\n" + head);
        ASSERT_NE(at, std::string::npos) << head;
        // 5 is the length of the "\n.TP\n" in front of the heading, so this is the first character
        // of the entry's text.
        const size_t bodyAt = at + 5 + head.size();
        // The text ends at the next line that starts with a dot, so a macro inside an entry would
        // hide whatever follows it from the checks.
        const std::string body = types.substr(bodyAt, types.find("\n.", bodyAt) - bodyAt);
        const bool floats = t.holdsDepth(32);
        for (int d : {8, 16, 32}) {
            if (d == 32 && t.depths.size() == 1) continue;  // a float-only type says "floats"
            // Looks for the digits anywhere in the text, so an entry may not contain an 8, even
            // within a longer number, unless the type holds 8 bits; the same goes for 16 and 32.
            EXPECT_EQ(body.find(std::to_string(d)) != std::string::npos, t.holdsDepth(d)) << d << ": " << body;
        }
        EXPECT_EQ(body.find("float") != std::string::npos, floats) << body;
        EXPECT_EQ(body.find("PhotoYCC") != std::string::npos, t.photoYcc) << body;
        EXPECT_EQ(body.find("EXIF and XMP") != std::string::npos, t.metadata) << body;
        const char *channels = t.channels == 1 ? "Grey only" : t.channels == 3 ? "RGB" : "RGB or grey";
        EXPECT_EQ(body.compare(0, std::strlen(channels), channels), 0) << body;
        if (t.served) served.push_back(t.extension);
    }
    std::string offers = "The image server offers ";
    // Joins the names in table order: three of them read "a, b and c." The page must hold the
    // whole sentence on one line, since a line break would not match a space.
    for (size_t i = 0; i < served.size(); ++i)
        offers += served[i] + (i + 2 < served.size() ? ", " : i + 2 == served.size() ? " and " : ".");
    EXPECT_NE(types.find(offers), std::string::npos) << offers;
}

// Encoding and placement are apart: every type's encoder gives the same
// bytes into memory as into a placed file, and a placed file holds any
// bytes, appears only when closed with keep, and leaves nothing otherwise.
TEST(Sinks, EncodersAndPlacementAreApart) {
    TempDir dir;
    PictureShape shape;
    shape.width = 40;
    shape.height = 24;
    std::vector<uint8_t> rows(size_t(shape.width) * shape.height * 3);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7);
    for (const OutputType &t : outputTypes()) {
        // The rows are 8-bit RGB, so types without 8-bit samples and grey-only types are left out.
        if (!t.holdsDepth(8) || t.channels == 1) continue;
        SCOPED_TRACE(t.extension);
        std::string inMemory, error;
        ASSERT_TRUE(encodePicture(t.kind, shape, rows.data(), size_t(shape.width) * 3, inMemory, error)) << error;
        const std::string path = dir.path + "/x." + t.extension;
        // Opened without leave to replace, which works because each extension gives a name that is
        // not there yet.
        auto sink = openPicture(path, t.kind, shape, false, error);
        ASSERT_TRUE(sink) << error;
        EXPECT_FALSE(tooltest::exists(path)) << "placed before it is finished";
        ASSERT_TRUE(sink->writeRows(rows.data(), shape.height, size_t(shape.width) * 3));
        ASSERT_TRUE(sink->finish(error)) << error;
        EXPECT_TRUE(tooltest::slurp(path) == inMemory);
    }
    const std::string placed = dir.path + "/bytes.bin";
    {
        std::string unused;
        auto file = PlacedFile::open(placed, false, unused);
        ASSERT_TRUE(file);
        // The file goes out of scope without close(), which must discard it just as a close
        // without keep does.
        std::fputs("dropped", file->stream());
    }
    EXPECT_FALSE(tooltest::exists(placed));
    std::string error;
    // The order matters: the discarded round must leave the name free for the second, and the kept
    // file is what makes the open after the loop fail.
    for (bool keep : {false, true}) {
        auto file = PlacedFile::open(placed, false, error);
        ASSERT_TRUE(file) << error;
        std::fputs("some bytes", file->stream());
        // close() tells whether the file was placed, so it returns false for a discarded file
        // although nothing went wrong.
        EXPECT_EQ(file->close(keep, error), keep) << error;
    }
    EXPECT_EQ(tooltest::slurp(placed), "some bytes");
    EXPECT_FALSE(PlacedFile::open(placed, false, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    size_t left = 0;
    // Counts names that start with a dot. By now the directory has seen finished pictures, a
    // dropped file, a discarded one and a refused open, so a leftover from any of them shows here.
    for (const std::string &n : tooltest::listDir(dir.path)) left += n[0] == '.';
    EXPECT_EQ(left, 0u) << "a temporary file is left";
}

}  // namespace
