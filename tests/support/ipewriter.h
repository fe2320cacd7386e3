// Test-support writer of image pack extension trees: info.ipe, and for one
// resolution an info.ic (header, component records, file-name table,
// Huffman tables, segment pointer tables) and residual files of
// Huffman-coded segments. The residuals are computed closed-loop against a
// caller's picture (normally a pack's 64Base reference), and the reference
// of a plane with the residuals added is given per rectangle.
//
// Independent of the toolkit: the reference applies each sample's residual
// pixel by pixel, never through the toolkit's code.
#ifndef IPEWRITER_H
#define IPEWRITER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pcdwriter.h"

namespace pcdtest {

struct IpeOptions {
    uint8_t resolutionMask = 0x20;  // byte 20 of info.ipe
    std::string resolutionDir = "64base";
    int tilesAcross = 2, tilesDown = 2;     // regions per component (3 x tiles <= 16 records)
    int segWidth = 96;                      // columns per segment, component units
    int files = 3;                          // residual files the segments are spread over
    int range = 12;                         // residuals lie in -range..range (1..127)
    bool upperCaseNames = false;            // store the names in capitals (files stay lower case)
    std::string signature = "PCDTESTIPE ";  // 11 bytes
    uint16_t version = 0x0400;
    int extraBody = 0;                    // record body bytes beyond the 20 used
    uint8_t coding = 1;                   // coding byte of every record
    bool planes[3] = {true, true, true};  // components that get records
    uint32_t seed = 11;
};

// A region of one component record, in that component's units (chroma
// halves the luminance picture, rounding up).
struct IpeRegion {
    int component = 0;
    int firstRow = 0, firstCol = 0, rows = 0, width = 0;
    int segWidth = 0;
};

struct IpeTree {
    IpeOptions options;
    int width = 0, height = 0;       // luminance picture
    std::vector<IpeRegion> regions;  // in record order
    // Residual of every sample (component units, row-major; 0 where no
    // segment covers it).
    std::array<std::vector<int8_t>, 3> residual;
    std::array<int, 3> componentWidth{}, componentHeight{};
    // Files relative to the extension directory ("info.ipe", "64base/info.ic", ...).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Layout facts of info.ic, for damage tests.
    size_t recordTable = 0, nameTable = 0;
    std::vector<size_t> recordAt;      // offset of each record's length field
    std::vector<size_t> pointerTable;  // per record
    std::vector<std::string> storedNames;
    std::vector<uint8_t> &file(const std::string &relative);
};

IpeTree makeIpeTree(const Planes &base, const IpeOptions &options = {});
// Writes every file of the tree under extensionDir (made when missing).
bool writeIpeTree(const std::string &extensionDir, const IpeTree &tree);

// Plane 0..2 of base over rows [top, bottom) and columns [left, right) with
// the tree's residuals added as for that rectangle (row-major, rectangle
// sized). Chroma samples sit on even positions; an odd first row or column
// takes the sample before it, an odd last one the sample after it.
std::vector<uint8_t> extendedRect(const Planes &base, const IpeTree &tree, int plane, int top,
                                  int left, int bottom, int right);
// The whole picture with the residuals added.
Planes extendedReference(const Planes &base, const IpeTree &tree);

// Where the extension of a pack at packPath lies by default: two path
// components up from the pack, then "ipe" and the first 7 characters of
// the pack's file name. The pack must exist.
std::string ipeDirFor(const std::string &packPath);
// Writes the 64Base extension tree of a written pack (which must carry its
// 64Base reference) at its default location; the tree is kept in written
// when given.
bool writeIpeForPack(const std::string &packPath, const Pack &pack, const IpeOptions &options = {},
                     IpeTree *written = nullptr);

}  // namespace pcdtest

#endif  // IPEWRITER_H
