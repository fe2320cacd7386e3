// Image pack extension: its limits and the file-internal steps of reading an
// index and adding its residuals (the records are in pcdrecords.h).
#ifndef PCDIPE_H
#define PCDIPE_H

#include <cstdint>

#include "pcdpriv.h"

constexpr int kIpeMaxRecords = pcdIpeRecords;  // component records held per index
constexpr int kIpePathBytes = pcdIpePathBytes;  // ipeDir, resDir, S_ipe_path: 255 characters and a NUL
constexpr int kIpeBodyBytes = 2048;      // the longest component record body accepted
constexpr int kIpeUsedBody = 20;         // body bytes a Huffman-coded record needs
constexpr int kIpeNameBytes = 13;        // residual file name: 12 characters and a NUL
constexpr int32_t kIpeReadBytes = 8192;  // residual files are read this much at a time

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
PCDstatus addIPEhuffman(PCDimage image, uint8_t *plane, const PCDrect *rect, int32_t pixelStep,
                        int32_t rowStep, const PCDicrd *record);
// Reads entry fileIndex of the file-name table into out (kIpeNameBytes),
// A-Z lowered; 3000 for an index beyond the table or a name that could
// leave the resolution directory.
PCDstatus makeIPEfilename(const PCDipeRec *rec, int fd, char *out, uint16_t fileIndex);

// Whether the opened extension can give the residuals of resolution (6..8)
// without reading them all: the index whole, each residual file it names
// there, regular and holding a segment where its first and last pointers
// lead. On failure file (fileBytes) receives the path of the file at fault.
PCDstatus pcdIPEcheck(PCDimage image, int32_t resolution, char *file, size_t fileBytes);

#endif  // PCDIPE_H
