// Image pack extension: records of the extension state and the file-internal
// steps of reading an index and adding its residuals.
#ifndef PCDIPE_H
#define PCDIPE_H

#include <cstdint>

#include "pcdpriv.h"

constexpr int kIpeMaxRecords = 16;       // component records held per index
constexpr int kIpePathBytes = 256;       // ipeDir, resDir, S_ipe_path: 255 characters and a NUL
constexpr int kIpeBodyBytes = 2048;      // the longest component record body accepted
constexpr int kIpeUsedBody = 20;         // body bytes a Huffman-coded record needs
constexpr int kIpeNameBytes = 13;        // residual file name: 12 characters and a NUL
constexpr int32_t kIpeReadBytes = 8192;  // residual files are read this much at a time

// One component record in memory. For chroma (components 1 and 2) firstRow
// and firstCol are already in chroma units.
struct PCDicrd {
    uint8_t component;  // 0 luminance, 1 chroma 1, 2 chroma 2
    uint8_t coding;     // 1 Huffman-coded segments
    int16_t width;      // region columns, component units
    int16_t rows;       // region rows, component units
    int16_t firstRow;
    int16_t firstCol;
    int16_t segWidth;        // columns per segment
    int16_t recordIndex;     // position in the file, 0..15
    uint32_t tableOffset;    // stored Huffman table in info.ic
    uint32_t pointerOffset;  // segment pointer table in info.ic
};

// The extension state of an image, reached through its ipeState handle.
struct PCDipeRec {
    int16_t resolutionMask;  // 0x20 64Base, 0x40 256Base, 0x80 1024Base
    char ipeDir[kIpePathBytes];
    char resDir[kIpePathBytes];
    // Descriptors of the two folders (0: none), through which every file is
    // found, so that a path too long for ipeDir and resDir still works; those
    // two stay empty then.
    int32_t ipeFolder;
    int32_t resFolder;
    int16_t icFile;  // descriptor of the open info.ic; 0: none
    int16_t icrdCount;
    uint32_t nameOffset;  // first file-name entry
    uint32_t icrdOffset;  // first component record
    PCDicrd icrd[kIpeMaxRecords];
    uint8_t *decodeTables[kIpeMaxRecords];  // 65536 (length, value) pairs each
    // Bounds for checking offsets and indexes taken from the index.
    uint16_t nameCount;  // entries of the file-name table
    int64_t icLength;    // bytes of info.ic
};

inline PCDipeRec *ipeRec(Handle ipeState) { return reinterpret_cast<PCDipeRec *>(*ipeState); }

// Process-wide base directory that replaces the derived one; empty: derive.
extern char S_ipe_path[kIpePathBytes];

// The extension folder of the pack at packPath as a descriptor, or -1: found
// as PCDmakeIpeFileDir derives it, but by pcdOpenEntry at each step (so
// whatever the case of "ipe" and the image's name) and for a path of any
// length. name (kIpePathBytes) receives its path, empty when it does not fit.
int pcdOpenIpeFolder(const char *packPath, char *name);
// PCDIPEinit on a folder already open; takes folder over (closed on failure).
PCDstatus pcdIPEinitFolder(PCDimage image, int folder, const char *name);

PCDstatus ReadICRDs(PCDimage image);
PCDstatus createIPEhuffmanTable(PCDipeRec *rec, int16_t recordIndex, uint32_t tableOffset);
// Fills a 65536-entry decode table from a stored table; returns the number
// of entries, or -1 when an entry's length is outside 1..16.
int32_t build_16BASE_HQT(uint8_t *decodeTable, const uint8_t *stored);
PCDstatus addIPEhuffman(PCDimage image, uint8_t *plane, const PCDrect *rect, int32_t pixelStep,
                        int32_t rowStep, const PCDicrd *record);
// Reads entry fileIndex of the file-name table into out (kIpeNameBytes),
// A-Z lowered; 3000 for an index beyond the table or a name that could
// leave the resolution directory.
PCDstatus makeIPEfilename(const PCDipeRec *rec, int fd, char *out, uint16_t fileIndex);

#endif  // PCDIPE_H
