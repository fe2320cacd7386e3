/*
 * pcdrecords.h — the toolkit's records, for callers that reach them through
 * their handles: the image and overview state records, the Huffman table
 * header and decoder, and the extension state with its component records.
 *
 * Each record lists the fields of its interface in their order; fields the
 * toolkit added come after all of them, in every record. The toolkit owns
 * every record: callers may read fields, and change one only where its call
 * says so.
 *
 * pcdtoolkit.h, which this header includes, is complete without it.
 */
#ifndef PCDRECORDS_H
#define PCDRECORDS_H

#include "pcdtoolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    pcdStoredTableBytes = 1025, /* longest stored Huffman table: 4 x 256 + 1 */
    pcdFastBits = 11,           /* index bits of a decode table's front part */
    pcdIpeRecords = 16,         /* component records held per extension index */
    pcdIpePathBytes = 256       /* extension paths: 255 characters and a NUL */
};

/* Image state record of an open image pack; reached through a PCDimage. */
struct PCDimageRec {
    int32_t fileDesc;
    uint16_t packVersion;
    int32_t rotation;           /* transform code that shows the pack upright */
    int32_t highestResolution;  /* 3, 4 or 5 */
    int32_t resolution;         /* 0..6 */
    int32_t format;             /* 10, 11, 12 */
    int32_t transform;          /* 0..7 */
    int32_t planeBytes;
    int16_t columnBytes;
    PCDrect imageRect;
    PCDcolor *paletteMap;
    uint16_t paletteCount;
    uint8_t redBits, greenBits, blueBits;
    Handle yccTables;  /* PCDcolorRec */
    Handle imageInfo;  /* PCDimageInfo */
    Handle ipeState;   /* PCDipeRec, or null */
    int16_t start16Base;
    int16_t start16BaseRaw;
    int16_t interleaveImage, interleaveOther;
    uint16_t *lpt4Base, *lpt16Base;
    Handle compressor4Base, compressor16Y, compressor16C1, compressor16C2;
    /* Sector buffer (one window of four sectors for the residual decoder; a
     * streaming cursor for the base reader). */
    uint8_t *secBuf;
    int16_t bufSector;
    int16_t bufCount;
    int32_t bufIndex;
    uint8_t *bufPtr;
    /* Geometry of the last block request on this image, written when it
     * ends: the rectangle in stored orientation (widened when the request
     * was too small for the interpolated road), and the offset and steps of
     * the buffer it wrote (the scratch block of a widened request). */
    PCDrect storedRect;
    int32_t startOffset;
    int32_t colStep, rowStep;
    int16_t progressDone, progressTotal;
    PCDprogressProc progressProc;
    intptr_t progressArg;
    PCDabortProc abortProc;
    intptr_t abortArg;
    uint8_t sharpen;
    /* The toolkit's own: where diagnostic lines go (null: standard error). */
    PCDmessageProc messageProc;
    intptr_t messageArg;
};

/* Overview state record; palette fields, format, transform and layout mean
 * what they mean in PCDimageRec. */
struct PCDoverviewRec {
    int32_t fileDesc;
    uint16_t packVersion;
    int32_t resolution;  /* 0 or 1 */
    int32_t format;
    int32_t transform;
    int32_t planeBytes;
    int16_t columnBytes;
    PCDcolor *paletteMap;
    uint16_t paletteCount;
    uint8_t redBits, greenBits, blueBits;
    int16_t imageCount;
    int16_t selected;  /* 1..imageCount */
    Handle secBuf;     /* 8192-byte read buffer, made by the first read */
    int32_t bufIndex;
    int32_t bufCount;
    uint8_t imageAttributes[2036];
    Handle yccTables;  /* PCDcolorRec */
};

/* One stored table, shared by every decoder (of any open image) whose stored
 * table is byte for byte the same. Lives in the process-wide chain. */
struct PCDhuffHeader {
    int16_t storedLength;                  /* 4N + 1 */
    uint8_t stored[pcdStoredTableBytes];   /* as read; bytes past storedLength unused */
    Handle lookup;                         /* decode table, 2^maxLength entries */
    int16_t maxLength;                     /* longest code, in bits (1..16) */
    int16_t users;                         /* decoders bound to this header */
    Handle next;                           /* next header of the chain */
    /* Front of the decode table, small enough to stay in the first-level
     * cache: indexed by the next fastBits bits, each entry the decode-table
     * entry those bits determine, or length 0 when a longer code needs the
     * whole table. */
    int16_t fastBits;  /* min(maxLength, pcdFastBits) */
    uint8_t fast[2 << pcdFastBits];
    /* Up to six whole codes that the next pcdFastBits bits hold (whatever
     * maxLength), for tables whose codes do not overlap (multiCodes set):
     * entry k is 8 bytes, the values v0..v5 as stored (value + 128; 0 past
     * the count), the bits they use and their count (0: the first code is
     * longer). */
    uint8_t multiCodes;
    uint8_t multi[8 << pcdFastBits];
};

/* One decoder: a table bound to one image's residual stream. */
struct PCDcompressor {
    PCDimage image;     /* its sector buffer supplies the bits */
    uint16_t word;      /* stream word holding the current bit */
    uint16_t nextWord;  /* the word after it, valid when haveNext */
    uint16_t index;     /* the next maxLength bits */
    int16_t bitPos;     /* bits of word consumed; -1: word exhausted */
    uint8_t haveNext;
    int16_t maxLength;
    Handle lookup;  /* borrowed from the header */
    Handle header;
    /* End of data: the pack's length at the last restart, and how many bytes
     * past it (or past the last addressable sector) the reader has been fed.
     * Past-end bytes read as zero; the line search reports them. */
    int64_t fileBytes;
    int32_t pastEnd;
};

/* One extension component record in memory. For chroma (components 1 and
 * 2) firstRow and firstCol are already in chroma units. */
struct PCDicrd {
    uint8_t component;  /* 0 luminance, 1 chroma 1, 2 chroma 2 */
    uint8_t coding;     /* 1 Huffman-coded segments */
    int16_t width;      /* region columns, component units */
    int16_t rows;       /* region rows, component units */
    int16_t firstRow;
    int16_t firstCol;
    int16_t segWidth;        /* columns per segment */
    int16_t recordIndex;     /* position in the file, 0..15 */
    uint32_t tableOffset;    /* stored Huffman table in info.ic */
    uint32_t pointerOffset;  /* segment pointer table in info.ic */
};

/* The extension state of an image, reached through its ipeState handle. */
struct PCDipeRec {
    int16_t resolutionMask;  /* 0x20 64Base, 0x40 256Base, 0x80 1024Base */
    char ipeDir[pcdIpePathBytes];
    char resDir[pcdIpePathBytes];
    int16_t icFile;  /* descriptor of the open info.ic; 0: none */
    int16_t icrdCount;
    uint32_t nameOffset;  /* first file-name entry */
    uint32_t icrdOffset;  /* first component record */
    PCDicrd icrd[pcdIpeRecords];
    uint8_t *decodeTables[pcdIpeRecords];  /* 65536 (length, value) pairs each */
    /* Descriptors of the two folders (0: none), through which every file is
     * found, so that a path too long for ipeDir and resDir still works (those
     * two stay empty then). */
    int32_t ipeFolder;
    int32_t resFolder;
    /* Bounds for checking offsets and indexes taken from the index. */
    uint16_t nameCount;  /* entries of the file-name table */
    int64_t icLength;    /* bytes of info.ic */
};

#ifdef __cplusplus
}
#endif

#endif /* PCDRECORDS_H */
