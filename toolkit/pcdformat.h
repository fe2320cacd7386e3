// The format's numbers: where the parts of image and overview packs lie and
// the sizes the readers work with. Numbers only, so that the tests' pack
// writer and the fuzz targets' mini packs build packs from the same ones.
#ifndef PCDFORMAT_H
#define PCDFORMAT_H

#include <cstdint>

// ------------------------------------------------------------ Image packs

// Packs are read in sectors; sector n starts at byte n * kSectorBytes.
constexpr int32_t kSectorBytes = 2048;
// Sector 1 holds the image pack information; its fields by byte offset.
constexpr int32_t kIpiOffset = kSectorBytes;
constexpr int kIpiVersion = 7;        // big-endian version number
constexpr int kIpiAttributes = 1538;  // bits 0-1 rotation, bits 2-3 highest resolution - 3
constexpr int kIpi16BaseStart = 1539;  // first sector of 16Base as stored (interleaved)
constexpr int kIpi16BaseEnd = 1541;    // its last sector; 0: no 16Base
constexpr int kIpiInterleave = 1545;   // low nibble the pack's sectors per group, high the others'

// Base planes: runs of row pairs, each 2w luminance bytes then w/2 C1 and
// w/2 C2 samples. Base/16 starts at sector 4, Base/4 at 23, Base at 96.
constexpr int32_t kBase16FirstByte = 4 * kSectorBytes;
constexpr int32_t kBase4FirstByte = 23 * kSectorBytes;
constexpr int32_t kBase16Width = 192;
constexpr int32_t kBase4Width = 384;
constexpr int32_t kBaseFirstByte = 96 * kSectorBytes;
constexpr int32_t kBaseWidth = 768;
constexpr int32_t kBasePairBytes = 3 * kBaseWidth;
// The last row each plane delivers (its height less one); resolution 0
// delivers one row per Base/16 pair, so its last row is Base/16's last pair.
constexpr int16_t kSmallLastRow = 63;
constexpr int16_t kBase16LastRow = 127;
constexpr int16_t kBase4LastRow = 255;
constexpr int16_t kBaseLastRow = 511;
// The last Base column and chroma column: they stand in for the missing
// next ones beyond the picture's right edge.
constexpr int32_t kBaseLastColumn = kBaseWidth - 1;            // 767
constexpr int32_t kBaseLastChromaColumn = kBaseWidth / 2 - 1;  // 383

// The 4Base section follows the Base plane: its line pointer table in its
// fourth sector, its table in the fifth, then the coded lines.
constexpr int32_t k4BaseFirstSector = 384;
constexpr int32_t k4BaseLptSector = k4BaseFirstSector + 3;  // 387
constexpr int32_t k4BaseTableSector = k4BaseFirstSector + 4;  // 388
constexpr int32_t k4BaseFirstByte = k4BaseFirstSector * kSectorBytes;  // the section's first byte
constexpr int32_t k4BaseLptOffset = k4BaseLptSector * kSectorBytes;
constexpr int32_t k4BaseTableOffset = k4BaseTableSector * kSectorBytes;
constexpr int32_t k4BaseLptEntries = 256;  // one per four 4Base rows
constexpr int32_t k4BaseLines = 1024;      // coded lines, one per 4Base row
constexpr int32_t k4BaseLine = 1536;       // samples per coded line

// The 16Base section starts at the sector the information names: its line
// pointer table and its three tables (luminance, C1, C2) lie this many
// sectors in.
constexpr int32_t k16BaseLptSector = 10;
constexpr int32_t k16BaseTableSector = 12;
// Entry 2k: the luminance line of row 2k; entry 2k + 1: chroma lines 2k.
constexpr int32_t k16BaseLptEntries = 2048;
// Line numbers of both kinds stay below this (one luminance line per row).
constexpr int32_t k16BaseLines = 2048;
constexpr int32_t k16BaseLumaLine = 3072;    // samples per luminance line
constexpr int32_t k16BaseChromaLine = 1536;  // samples per chroma line
// A 16Base luminance line whose decoded part ends before this column has
// the rest passed over by the byte search for the next sync; one that ends
// later is left to the bit search.
constexpr int32_t k16BasePreSearchBefore = 3008;

// --------------------------------------------------------- Overview packs

// A 12-byte header (signature, version, count), the attribute bytes of up
// to 2036 images in the rest of the first sector, then from sector 5 one
// stored thumbnail per image, laid out as a Base/16 plane.
constexpr int32_t kOverviewHeaderBytes = 12;
constexpr int32_t kOverviewAttributeBytes = kSectorBytes - kOverviewHeaderBytes;  // 2036
constexpr int16_t kOverviewMaxImages = 2036;  // one attribute byte each
constexpr int32_t kOverviewFirstThumbnail = 5 * kSectorBytes;  // 10240

// ------------------------------------------------ Thumbnails and Base/16

// Base/16 and the stored thumbnails: 128 rows of 192, 64 row pairs of
// 576 bytes.
constexpr int32_t kThumbWidth = kBase16Width;
constexpr int32_t kThumbPairBytes = 3 * kThumbWidth;  // 576
constexpr int32_t kThumbBytes = 64 * kThumbPairBytes;  // 36864

#endif  // PCDFORMAT_H
