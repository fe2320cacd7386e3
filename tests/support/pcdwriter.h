// Test-support writer: makes image packs and overview packs and disc
// information files from synthetic or caller-supplied pictures, and the
// reference reconstruction a correct decoder must deliver for them.
//
// The reference is independent of the toolkit: it never calls the toolkit's
// kernels, it rebuilds whole planes with the format's arithmetic rules.
#ifndef PCDWRITER_H
#define PCDWRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pcdtest {

// A PhotoYCC picture, one byte per sample; all three planes are width x height
// (chroma at full resolution, as a decoder delivers it).
struct Planes {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, c1, c2;

    Planes() = default;
    Planes(int w, int h) : width(w), height(h), y(size_t(w) * h), c1(size_t(w) * h), c2(size_t(w) * h) {}
    uint8_t &at(int plane, int row, int col) {
        return (plane == 0 ? y : plane == 1 ? c1 : c2)[size_t(row) * width + col];
    }
    uint8_t at(int plane, int row, int col) const {
        return (plane == 0 ? y : plane == 1 ? c1 : c2)[size_t(row) * width + col];
    }
};

// Width and height of a resolution index 0..6 (landscape).
inline int resWidth(int res) { return 3 << (res + 5); }
inline int resHeight(int res) { return 1 << (res + 6); }

// Descriptive fields of the Image Pack Information sector (stored as given,
// padded with blanks or zeros to their widths).
struct ImageInfoFields {
    uint16_t version = 0x0100;  // format version (bytes 7-8); >= 5 to open
    std::array<uint8_t, 2> softwareVersion{1, 0};
    std::array<uint8_t, 2> magnification{0, 1};
    uint32_t scanTime = 0x2A000000;
    uint32_t modificationTime = 0x2A000100;
    uint8_t medium = 0;
    std::string productType = "PCDTEST";
    std::string scannerVendor = "SYNTHETIC";
    std::string scannerProduct = "WRITER";
    std::string scannerFirmwareRevision = "1.0";
    std::string scannerFirmwareDate = "20261220";
    std::string scannerSerialNumber = "0001";
    std::array<uint8_t, 2> scannerPixelSize{0, 12};
    std::string workstationMaker = "PCDTEST";
    uint8_t finisherCharacterSet = 1;
    std::array<uint8_t, 32> finisherEscapes{};
    std::string finisherName = "TEST LAB";
    bool sceneBalance = false;               // write "SBA" and the values
    std::array<uint8_t, 2> sbaRevision{0, 1};
    uint8_t sbaCommand = 0;
    std::array<int16_t, 3> sbaValues{0, 0, 0};
    uint8_t rightsStatus = 0;
    std::string rightsFileName = "";         // up to 30 characters
};

struct PackOptions {
    int highest = 5;          // highest stored resolution: 3 Base, 4 4Base, 5 16Base
    int rotation = 0;         // stored rotation bits 0..3
    int interleaveImage = 0;  // image sectors per group (0 with other 0: none)
    int interleaveOther = 0;  // other sectors per group
    bool byteAligned = false; // start every coded line on a byte
    int syncOnes = 23;        // one bits in every sync (23 or more)
    bool fullTables = false;  // force full 256-entry tables with 16-bit codes
    int start16Base = 0;      // file sector of the 16Base section; 0: right after 4Base
    uint32_t seed = 1;        // synthetic scene
    const Planes *source = nullptr;  // caller's picture at the highest stored resolution
    bool with64Base = true;   // also fill reference[6] (16Base packs; 75 MB)
    int attributeExtra = 0;   // bits 4-7 of the attribute byte (not read by decoders)
    ImageInfoFields info;
};

// Where one coded residual line lies in the file: bit offsets from the
// start of the file, most significant bit of each byte first.
struct LineLocation {
    int type = 0;          // 0 luminance, 2 chroma 1, 3 chroma 2
    int row = 0;           // header row number
    uint64_t syncBit = 0;  // first one bit of the sync
    uint64_t headerBit = 0;  // first header bit (after the sync's zero)
    uint64_t endBit = 0;   // one past the line's last code bit
};

// A written image pack and what a decoder must deliver for it.
struct Pack {
    PackOptions options;
    std::vector<uint8_t> bytes;  // the whole file (image sectors only)
    // Stored orientation, resolutions 1..5 as reconstructed by the reference;
    // 6 is 16Base interpolated (no extension residuals). Resolutions above
    // the pack's highest stay empty (0 x 0), as do 0 and, without
    // with64Base, 6 (delivered() then computes it).
    std::array<Planes, 7> reference;
    // Section facts for tests (file sectors, interleave removed).
    int start16BaseFile = 0;
    std::vector<uint16_t> lpt4Base;   // as stored (interleaved numbering, relative)
    std::vector<uint16_t> lpt16Base;
    // 4Base as delivered with Use16CResidOn4Base set (16Base packs only):
    // the 4Base chroma with the 16Base chroma residuals added.
    Planes reference4With16C;
    int end16BaseFile = 0;            // last file sector of the 16Base section
    // Stored Huffman tables (count byte and entries): 4Base, 16Base Y, C1, C2.
    std::array<std::vector<uint8_t>, 4> storedTables;
    // Every coded line in stream order, and the closing line of each section.
    std::vector<LineLocation> lines4Base, lines16Base;
    LineLocation closing4Base, closing16Base;
};

// Throws std::invalid_argument for options out of range or a source of the
// wrong size. Lines are bit-packed with no padding; each section ends with a
// closing sync whose header names the row after the last (1024, 2048).
Pack makeImagePack(const PackOptions &options);

// The picture of resolution res (1..6) delivered in a transform 0..7
// and pixel format 10, 11 or 12, pixel-interleaved (1 or 3 bytes per pixel).
// RGB uses the reference colour conversion with default settings.
// Throws std::invalid_argument for a resolution the pack does not hold.
std::vector<uint8_t> delivered(const Pack &pack, int res, int format, int transform);
// Turns a stored-orientation plane set into a transform's orientation.
Planes turned(const Planes &stored, int transform);
// The 2x rule over whole planes (twice the size; the last row and column
// stand in beyond the edges): 16Base to 64Base, for instance.
Planes interpolated2x(const Planes &lower);
// The synthetic scene of a seed at any size (chroma full resolution).
Planes syntheticScene(int width, int height, uint32_t seed);

// Overview packs: n thumbnails (192x128) with per-thumbnail rotation.
struct OverviewOptions {
    int count = 3;
    std::vector<int> rotations;  // per thumbnail, 0..3 (missing: 0)
    uint16_t version = 0x0100;
    uint32_t seed = 7;
    // Thumbnail i as stored (36864 bytes, the Base/16 layout: a pack's bytes
    // 8192..45055); missing or empty: a synthetic scene.
    std::vector<std::vector<uint8_t>> stored;
};
struct Overview {
    std::vector<uint8_t> bytes;
    // 192x128 stored orientation, chroma brought to full size the way the
    // base-plane reader does it (expansion, vertical interpolation).
    std::vector<Planes> thumbnails;
    std::vector<std::vector<uint8_t>> stored;  // each thumbnail's 36864 stored bytes
};
Overview makeOverviewPack(const OverviewOptions &options);

// Disc information file ("PHOTO_CD").
struct DiscInfoFields {
    uint8_t versionHigh = 1, versionLow = 0;
    std::string serialNumber = "PCDTEST00001";
    uint32_t creationTime = 0x2A000000;
    uint32_t modificationTime = 0x2A000200;
    uint16_t imageCount = 3;
    std::array<uint8_t, 6> extra{0, 0, 0, 0, 0, 0};
};
std::vector<uint8_t> makeDiscInfo(const DiscInfoFields &fields);

// Damage helpers.
void truncateAt(std::vector<uint8_t> &file, size_t length);
void overwrite(std::vector<uint8_t> &file, size_t offset, const std::vector<uint8_t> &bytes);
// Clears the middle of a line's sync, so that no sync is left there.
void breakLineSync(std::vector<uint8_t> &file, const LineLocation &line);
// Rewrites a line's header with another type (0..3) and row (0..4095).
void setLineHeader(std::vector<uint8_t> &file, const LineLocation &line, int type, int row);

// Files and folders.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
// A fresh folder under the system's temporary folder; removed by the
// TempDir destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

}  // namespace pcdtest

#endif  // PCDWRITER_H
