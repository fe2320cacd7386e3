/*
 * pcdtoolkit.h — public C interface of the Photo CD decoding toolkit.
 *
 * Every call returns a PCDstatus (0 = success; see the status list below).
 * A null handle, a null required pointer or an argument out of range gives
 * pcdStatusBadArgument and changes nothing.
 *
 * Threading: every call may run at the same time as any other on other
 * threads, opens and closes included, as long as the calls running at once
 * use different handles. One handle (and the line buffers, maps and blocks
 * it handed out) must not be used from two threads at once. The calls
 * without a handle (conversions, the transform, the kernels, the rectangle
 * helpers) may run on any number of threads. The settings of the whole
 * process (PCDsetDither, PCDsetIPEpath, PCDsetFollowLinks, Use16CResidOn4Base) are changed
 * while no request runs; PCDsetAllowance may run at any time.
 *
 * Callbacks run on the caller's thread, inside the request. A callback may
 * read its own handle's attributes (the get calls: they show the caller's
 * settings all through the request) and may make any call on other
 * handles, requests included; it must not change its own handle or make a
 * request on it.
 *
 * The exported variables that carry one request's state (pcdFirstProgress,
 * pcdLastNumerator, pcdLastTime, ippath, curColors, defaultLutH) keep their
 * meaning for a caller on one thread: they are the storage of the calls of
 * one thread at a time, the one whose outermost call started while no other
 * thread's did, until that call returns; a call started meanwhile on another
 * thread works on that thread's own copy. Read or write them only from the
 * thread whose calls they serve, between or inside its calls.
 *
 * The format module of the host library links this shared library: a
 * process holds one set of settings and one chain of shared decode tables,
 * however it reaches the toolkit.
 *
 * Ownership: a handle returned by an open call owns everything made for it
 * and is released by the matching close call. Blocks handed to the caller
 * (PCDgetLutHandle, PCDapplyTransform) are the caller's to release, as each
 * call says.
 */
#ifndef PCDTOOLKIT_H
#define PCDTOOLKIT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exported names. Inside the library they are protected: the toolkit's own
 * references bind to its own definitions, so a program's function or value
 * of the same name (chain, NewHandle, ...) cannot take them over. A program
 * that uses the exported values themselves reaches them through its global
 * offset table, as position-independent code does (-fPIC, which the
 * pkg-config file and the CMake package pass on): a protected value cannot
 * be copied into the program, and the linker refuses a program built to. */
#if defined(__GNUC__) && defined(PCD_BUILDING_TOOLKIT)
#define PCD_EXPORT __attribute__((visibility("protected")))
#elif defined(__GNUC__)
#define PCD_EXPORT __attribute__((visibility("default")))
#else
#define PCD_EXPORT
#endif

/* ---------------------------------------------------------------- Status */

typedef int16_t PCDstatus;

/* One list makes both the names and the texts of PCDstatusText. */
#define PCD_STATUS_LIST(X)                                                   \
    X(pcdStatusOk, 0, "success")                                             \
    X(pcdStatusEndOfFile, 5, "the file ends before the data it must hold")   \
    X(pcdStatusBadFormat, 3000, "the file's contents are not as the format requires") \
    X(pcdStatusBadArgument, 3001, "bad argument")                            \
    X(pcdStatusUnsupported, 3002, "unsupported version or kind of file")     \
    X(pcdStatusAborted, 3003, "stopped by the caller")                       \
    X(pcdStatusNoMemory, 5000, "out of memory")

enum {
#define PCD_STATUS_ENUM(name, value, text) name = value,
    PCD_STATUS_LIST(PCD_STATUS_ENUM)
#undef PCD_STATUS_ENUM
};

/* Words for a status: one of the list above, or the system's text for a
 * system error number. The text is static (that of a number the system
 * does not know lasts until the thread's next such call); never free it. */
PCD_EXPORT const char *PCDstatusText(PCDstatus status);

/* ------------------------------------------------------- Basic types */

/* A handle: a pointer to a master pointer that addresses the data block. */
typedef char **Handle;

/* Handles of an open image pack and an open overview pack. Their records,
 * and the others below, are declared in pcdrecords.h. */
typedef struct PCDimageRec PCDimageRec;
typedef struct PCDoverviewRec PCDoverviewRec;
typedef struct PCDhuffHeader PCDhuffHeader;
typedef struct PCDcompressor PCDcompressor;
typedef struct PCDipeRec PCDipeRec;
typedef struct PCDicrd PCDicrd;
typedef PCDimageRec **PCDimage;
typedef PCDoverviewRec **PCDoverview;

/* top, left, bottom, right; bottom and right are exclusive. */
typedef struct PCDrect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} PCDrect;

typedef struct PCDpoint {
    int16_t v;
    int16_t h;
} PCDpoint;

/* Client values travel with callbacks and are pointer-sized. */
typedef int16_t (*PCDprogressProc)(int16_t done, int16_t total, intptr_t arg);
typedef int16_t (*PCDabortProc)(intptr_t arg);
/* Receives one diagnostic line of the toolkit (no newline at its end), such
 * as the name of a residual pass or conversion that failed. */
typedef void (*PCDmessageProc)(const char *line, intptr_t arg);

enum {
    pcdFormatLuminance = 10,
    pcdFormatRGB = 11,
    pcdFormatYCC = 12
};

/* Colour settings of an image pack or overview pack. The first seven fields
 * are the colour buttons, exchanged as one array of seven values. Every byte
 * of the record (padding included) is defined: records are compared whole. */
typedef struct PCDcolorRec {
    int16_t brightness;
    int16_t redLevel;
    int16_t greenLevel;
    int16_t blueLevel;
    int16_t saturation;
    int16_t clipWarning;
    int16_t sceneBalance;
    Handle lutHandle;          /* custom 512-byte output table, or null */
    int16_t lutSize;           /* entries the caller gave for it */
    uint8_t sbaSignature[3];   /* "SBA" when scene-balance data is present */
    uint8_t sbaCommand;
    uint8_t sbaRevision[2];
    uint8_t sbaValues[6];      /* three signed 16-bit values, big-endian */
} PCDcolorRec;

enum { pcdColorButtonCount = 7 };

/* A colour of a palette: the X Window System's XColor when <X11/Xlib.h> was
 * included before this header, else a record of the same layout. */
#ifdef _X11_XLIB_H_
typedef XColor PCDcolor;
#else
typedef struct PCDcolor {
    unsigned long pixel;
    unsigned short red;
    unsigned short green;
    unsigned short blue;
    char flags;
    char pad;
} PCDcolor;
#endif

/* ------------------------------------------ Memory handles and allowance */

/* The process's allowance; PCDsetAllowance changes both under a lock. */
PCD_EXPORT extern int32_t ToolkitAllowance;
PCD_EXPORT extern int32_t pcdAllowanceRemaining;

/* Null on failure of the cell; a handle with a null master pointer on failure
 * of the block. Release with DisposHandle. */
PCD_EXPORT Handle NewHandle(int32_t size);
PCD_EXPORT PCDstatus ReallocHandle(Handle h, int32_t size);
PCD_EXPORT void DisposHandle(Handle h);
PCD_EXPORT void HPurge(Handle h);
PCD_EXPORT PCDstatus PCDsetAllowance(int32_t bytes);
PCD_EXPORT PCDstatus PCDgetAllowance(int32_t *bytes);

/* ---------------------------------------------------- Open, close, versions */

/* The pack's path while PCDopen runs PCDrefOpen; empty otherwise (the
 * storage of one thread at a time; see Threading above). */
PCD_EXPORT extern char ippath[256];

/* Opens by path; on success the image owns the descriptor (PCDclose closes
 * it). On failure *image is null and nothing stays open. */
PCD_EXPORT PCDstatus PCDopen(const char *path, PCDimage *image);
/* Opens on the caller's descriptor, which stays the caller's on failure. */
PCD_EXPORT PCDstatus PCDrefOpen(int32_t fd, PCDimage *image);
/* Releases the image and closes its descriptor. */
PCD_EXPORT PCDstatus PCDclose(PCDimage image);
/* Releases the image and leaves the descriptor open. */
PCD_EXPORT PCDstatus PCDrefClose(PCDimage image);
PCD_EXPORT PCDstatus PCDgetToolkitVersion(int16_t *version);
/* Copies 20 bytes (19 characters and a NUL). */
PCD_EXPORT PCDstatus PCDgetInternalVersion(char *text);
PCD_EXPORT PCDstatus PCDdiskVersionCheck(uint16_t version);
PCD_EXPORT int16_t PCDstrneq(const void *a, const void *b, int16_t n);

/* ---------------------------------------------------------- Sector reading */

PCD_EXPORT PCDstatus PCDreadSome(PCDimage image, void *dest, int32_t length);
PCD_EXPORT PCDstatus PCDsetMark(PCDimage image, int32_t offset, int16_t whence);
PCD_EXPORT void PCDflushbuf(PCDimage image, int16_t sector);
PCD_EXPORT uint8_t PCDfillbuf(PCDimage image);
PCD_EXPORT void PCDemptysecbuf(PCDimage image);
PCD_EXPORT int32_t PCDbufrows(const PCDrect *rect, int16_t columnBytes, int32_t bufferBytes);
PCD_EXPORT PCDstatus PCDremoveInterleave(uint16_t *sectors, int32_t count, int16_t image, int16_t other);
PCD_EXPORT PCDstatus PCDaddInterleave(uint16_t *sectors, int32_t count, int16_t image, int16_t other);

/* -------------------------------------------------------------- Attributes */

/* The process's dither setting (PCDsetDither, PCDgetDither). */
PCD_EXPORT extern uint8_t gDitherFlag;

PCD_EXPORT PCDstatus PCDsetResolution(PCDimage image, int32_t resolution);
PCD_EXPORT PCDstatus PCDgetResolution(PCDimage image, int32_t *resolution);
PCD_EXPORT PCDstatus PCDsetTransform(PCDimage image, int32_t transform);
PCD_EXPORT PCDstatus PCDgetTransform(PCDimage image, int32_t *transform);
PCD_EXPORT PCDstatus PCDgetRotation(PCDimage image, int32_t *rotation);
PCD_EXPORT PCDstatus PCDgetSize(PCDimage image, PCDrect *size);
PCD_EXPORT PCDstatus PCDsetFormat(PCDimage image, int32_t format);
PCD_EXPORT PCDstatus PCDgetFormat(PCDimage image, int32_t *format);
PCD_EXPORT PCDstatus PCDsetPlaneColumn(PCDimage image, int32_t planeBytes, int16_t columnBytes);
PCD_EXPORT PCDstatus PCDgetPlaneColumn(PCDimage image, int32_t *planeBytes, int16_t *columnBytes);
PCD_EXPORT PCDstatus PCDgetBytesPerRow(PCDimage image, int16_t width, int32_t *rowBytes);
PCD_EXPORT PCDstatus PCDgetCount(PCDimage image, int32_t *mask, int16_t *count);
PCD_EXPORT PCDstatus PCDsetProgress(PCDimage image, PCDprogressProc proc, intptr_t arg);
PCD_EXPORT PCDstatus PCDgetProgress(PCDimage image, PCDprogressProc *proc, intptr_t *arg);
PCD_EXPORT PCDstatus PCDsetAbort(PCDimage image, PCDabortProc proc, intptr_t arg);
PCD_EXPORT PCDstatus PCDgetAbort(PCDimage image, PCDabortProc *proc, intptr_t *arg);
/* With a message callback set, the image's diagnostic lines go to it instead
 * of standard error; a null proc prints them again. */
PCD_EXPORT PCDstatus PCDsetMessages(PCDimage image, PCDmessageProc proc, intptr_t arg);
PCD_EXPORT PCDstatus PCDgetMessages(PCDimage image, PCDmessageProc *proc, intptr_t *arg);
PCD_EXPORT PCDstatus PCDsetSharpen(PCDimage image, uint8_t sharpen);
PCD_EXPORT PCDstatus PCDgetSharpen(PCDimage image, uint8_t *sharpen);
PCD_EXPORT PCDstatus PCDlistResolution(int32_t resolution, int16_t *width, int16_t *height);
PCD_EXPORT PCDstatus PCDsetDither(uint8_t flag);
PCD_EXPORT PCDstatus PCDgetDither(uint8_t *flag);

/* ------------------------------------------------------ The resolution rule */

/* One rule for every caller: the ladder's names and sizes, what a pack
 * stores, what it can actually deliver and which resolution to give.
 *
 * Names: "96x64", "base/16", "base/4", "base", "4base", "16base", "64base"
 * for 0..6, and "256base", "1024base" for the extension's bits 7 and 8;
 * null outside 0..8. PCDresolutionIndex takes a name of 0..6 in any case,
 * or one digit 0..6, and gives -1 for anything else. */
PCD_EXPORT const char *PCDresolutionName(int32_t resolution);
PCD_EXPORT int32_t PCDresolutionIndex(const char *name);
/* The whole picture at resolution 0..8 as delivered under transform 0..7
 * (a quarter turn swaps the stored width and height). */
PCD_EXPORT PCDstatus PCDresolutionSize(int32_t resolution, int32_t transform, int32_t *width,
                                       int32_t *height);
/* Bit r for each resolution r the pack holds: *packMask from the pack
 * itself (Base/16 to its highest), *withExtension adds 64Base when the pack
 * stores 16Base and its open extension holds 64Base residuals. A 64Base
 * request without them is 16Base interpolated: stored by neither. */
PCD_EXPORT PCDstatus PCDgetStored(PCDimage image, int32_t *packMask, int32_t *withExtension);
/* Whether a stored resolution (1..6) can be decoded: the last rows of the
 * picture are decoded (they lie at the end of every section it is built
 * from) and, for 64Base, the extension's index and every residual file it
 * names are checked. 0, or the status a request would end with: 5 when the
 * file ends inside the data. When an extension file is at fault, file
 * (fileBytes, may be null) receives its path, else "". The handle's
 * settings and callbacks are as before afterwards; callbacks do not run.
 * 3001 for a resolution the pack does not store. */
PCD_EXPORT PCDstatus PCDcheckResolution(PCDimage image, int32_t resolution, char *file,
                                        int32_t fileBytes);
/* The stored resolutions that can be decoded, from Base/16 up to the first
 * that cannot (each builds on those below it). *failed (may be null): that
 * first one, or -1; *failure (may be null): its status; file as above. */
PCD_EXPORT PCDstatus PCDgetReadable(PCDimage image, int32_t *mask, int32_t *failed,
                                    PCDstatus *failure, char *file, int32_t fileBytes);
/* The highest resolution (0..6) of a mask: the default of a pack is that of
 * its readable mask. -1 for a mask without one. */
PCD_EXPORT int32_t PCDhighestResolution(int32_t mask);
/* The smallest resolution of mask whose picture under transform is at least
 * width x height; the highest of mask when none is; -1 for an empty mask or
 * a transform outside 0..7. */
PCD_EXPORT int32_t PCDcoveringResolution(int32_t mask, int32_t transform, int32_t width,
                                         int32_t height);

/* A block request of the picture the pack delivers: as PCDgetBlock below
 * 64Base; at 64Base with the extension's residuals added when the pack
 * stores them (PCDgetStored), else 16Base enlarged by the 2x rule. At 64Base
 * the layout must be pixel-interleaved (plane 1, column 1 for format 10 and
 * 3 for the others). The handle's settings stay as the caller made them. */
PCD_EXPORT PCDstatus PCDgetDeliveredBlock(PCDimage image, const PCDrect *rect, uint8_t *buffer,
                                          int32_t rowBytes);

/* ------------------------------------------------ Disc and image information */

typedef struct PCDdiscInfo {
    char signature[8];          /* "PHOTO_CD", not terminated */
    uint8_t versionHigh;
    uint8_t versionLow;
    char serialNumber[12];
    uint32_t creationTime;
    uint32_t modificationTime;
    uint16_t imageCount;
    uint8_t extra1;             /* the four further fields, as stored */
    uint8_t extra2;
    uint8_t extra3[3];
    uint8_t extra4;
} PCDdiscInfo;

typedef struct PCDimageInfo {
    uint16_t version;
    uint8_t softwareVersion[2];
    uint8_t magnification[2];
    uint32_t scanTime;
    uint32_t modificationTime;
    uint8_t medium;
    char productType[20];
    char scannerVendor[20];
    char scannerProduct[16];
    char scannerFirmwareRevision[4];
    char scannerFirmwareDate[8];
    char scannerSerialNumber[20];
    uint8_t scannerPixelSize[2];
    char workstationMaker[20];
    uint8_t finisherCharacterSet;
    uint8_t finisherEscapes[32];
    char finisherName[60];
    uint8_t sbaSignature[3];
    uint8_t sbaRevision[2];
    uint8_t sbaCommand;
    uint8_t sbaData[100];
    uint8_t rightsStatus;
    char rightsFileName[31];    /* trimmed, lower-cased, NUL-terminated */
} PCDimageInfo;

PCD_EXPORT PCDstatus PCDreadInfoFile(const char *path, PCDdiscInfo *info);
PCD_EXPORT PCDstatus PCDreadImageInfo(PCDimage image, PCDimageInfo *info);

/* ------------------------------------------------------------ Base planes */

/* Line buffers handed out by the prepare calls are released by PCDrelseBase. */
PCD_EXPORT PCDstatus PCDprepareBase(PCDimage image, int16_t firstRow, uint8_t **lineBuffer);
PCD_EXPORT PCDstatus PCDnextBase(PCDimage image, int16_t row, uint8_t *lineBuffer,
                                 uint8_t **y, uint8_t **c1, uint8_t **c2);
PCD_EXPORT PCDstatus PCDprepareBaseRaw(PCDimage image, int16_t firstRow, uint8_t **lineBuffer);
PCD_EXPORT PCDstatus PCDnextBaseRaw(PCDimage image, uint8_t *lineBuffer, uint8_t **evenY,
                                    uint8_t **oddY, uint8_t **c1, uint8_t **c2);
PCD_EXPORT void PCDrelseBase(uint8_t *lineBuffer);
/* The luminance of the 96 x 64 picture: dest[k * destStep] = the rounded
 * mean of even[2k], even[2k + 1], odd[2k], odd[2k + 1], k < count. dest may
 * be even itself (destStep 1): no sample is overwritten before it is read. */
PCD_EXPORT void PCDmeanOfBlocks(const uint8_t *even, const uint8_t *odd, uint8_t *dest,
                                int16_t count, int16_t destStep);

/* ---------------------------------------------------------- Block requests */

/* Process-wide: 1 adds the 16Base chroma residuals to 4Base requests. Set
 * it while no request runs. */
PCD_EXPORT extern uint8_t Use16CResidOn4Base;

/* rect null: the whole image. rect is in delivered orientation at the current
 * resolution; channel k of pixel (r, c) goes to
 * buffer + r * rowBytes + c * columnBytes + k * planeBytes. An empty
 * rectangle inside the image succeeds and reads and writes nothing (so does
 * one inside the thumbnail for PCDOgetBlockR). */
PCD_EXPORT PCDstatus PCDgetBlock(PCDimage image, const PCDrect *rect, uint8_t *buffer,
                                 int32_t rowBytes);

/* --------------------------------------------------- Progress and abort */

/* The poller's bookkeeping: the first report is still due, the last
 * percentage reported, the second of the last abort poll. The storage of one
 * thread's requests at a time (see Threading above). */
PCD_EXPORT extern uint8_t pcdFirstProgress;
PCD_EXPORT extern int16_t pcdLastNumerator;
PCD_EXPORT extern int32_t pcdLastTime;

PCD_EXPORT PCDstatus PCDdoCallbacks(PCDimage image, int16_t increment);

/* ------------------------------------------------- Interpolation kernels */

PCD_EXPORT void PCDexpandChroma(uint8_t *row, int16_t width);
PCD_EXPORT void PCDverticalInterp(uint8_t *current, const uint8_t *next, int16_t width);
PCD_EXPORT void PCDinterpEven2by2(uint8_t *row, int32_t colStep, int16_t left, int16_t right,
                                  int16_t e);
PCD_EXPORT void PCDinterpOdd2by2(uint8_t *dest, const uint8_t *upper, const uint8_t *lower,
                                 int32_t colStep, int16_t left, int16_t right, int16_t e);
PCD_EXPORT PCDstatus PCDlinear2(uint8_t *start, int32_t colStep, int32_t rowStep,
                                const PCDrect *rect, int16_t f);
PCD_EXPORT void PCDinterp4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                              int16_t right, int16_t f);
PCD_EXPORT void PCDone4by4(uint8_t *dest, const uint8_t *upper, const uint8_t *lower,
                           int32_t colStep, int16_t left, int16_t right, int16_t f,
                           int16_t phase);
PCD_EXPORT void PCDpartial4by4(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                               int16_t right, int16_t f, int16_t count, int16_t atTop);
PCD_EXPORT PCDstatus PCDclearIt(uint8_t *start, int32_t colStep, int32_t rowStep,
                                int32_t planeStep, const PCDrect *rect, int16_t planes);

/* ------------------------------------------------------- Huffman residuals */

/* Head of the process-wide chain of shared Huffman table headers: opens
 * and closes on any thread change it under the toolkit's lock; read it only
 * while no other thread opens, requests or closes. */
PCD_EXPORT extern Handle chain;

/* Longest code lengths of the 4Base, 16Base Y, C1 and C2 tables (0 when the
 * pack does not store that resolution). */
PCD_EXPORT PCDstatus PCDDogetHuffLengths(PCDimage image, int16_t lengths[4]);

/* Tables. PCDHopenCompressor reads the stored table at the pack's position
 * (leaving it after the table) and binds a new decoder to its shared header;
 * null when memory runs out or the table cannot be used. PCDHcloseCompressor
 * accepts null; PCDHdeleteHuffHeaders drops the headers no decoder uses.
 * PCDloadLpt gives 1 when the line pointer table was loaded, 0 when memory
 * ran out. memcmpi: 0 when the n bytes are equal, else 1. */
PCD_EXPORT Handle PCDHopenCompressor(PCDimage image);
PCD_EXPORT void PCDHcloseCompressor(Handle decoder);
PCD_EXPORT PCDstatus PCDskipHuffTable(PCDimage image);
PCD_EXPORT Handle compareHuffTables(Handle header);
PCD_EXPORT int16_t memcmpi(const void *a, const void *b, int32_t n);
PCD_EXPORT void PCDHdeleteHuffHeaders(void);
PCD_EXPORT int16_t PCDloadLpt(PCDimage image, int16_t resolution);

/* Bit stream of one decoder (its record: pcdrecords.h). The three decode
 * calls return count. eateolline: 0 when the line of that row and type (-1:
 * any) is found; 3000 when the search gives up; 5 when the data ends before
 * the line. */
PCD_EXPORT void PCDHpreDecode(PCDcompressor *decoder);
PCD_EXPORT int32_t PCDHapply(PCDcompressor *decoder, uint8_t *pixel, int32_t step, int32_t count);
PCD_EXPORT int32_t PCDHdecode(PCDcompressor *decoder, uint8_t *out, int32_t count);
PCD_EXPORT int32_t PCDHskip(PCDcompressor *decoder, int32_t count);
PCD_EXPORT PCDstatus eateolline(PCDcompressor *decoder, int16_t row, int16_t type);
PCD_EXPORT void preSearchEol(PCDimage image, PCDcompressor *decoder);
/* Adds a decoded line (1536 samples, each residual + 128) to columns left
 * to right - 1 of a row of factor / 2 times its resolution. */
PCD_EXPORT void PCDHapplyC(const uint8_t *line, uint8_t *pixel, int16_t left, int16_t right,
                           int32_t step, int16_t factor);
PCD_EXPORT void PCD4on1664(uint8_t *row, const uint8_t *line, int16_t left, int16_t right,
                           int32_t step, int16_t factor);
/* Adds n decoded 16Base luminance samples (line[0] that of column left / 2)
 * to a 64Base row. */
PCD_EXPORT void PCD16on64(uint8_t *row, int16_t left, int16_t right, const uint8_t *line,
                          int32_t n, int32_t step);

/* Residual passes over a strip in stored orientation (used by PCDgetBlock). */
PCD_EXPORT PCDstatus PCDapply4TV(PCDimage image, const PCDrect *strip, uint8_t *luma,
                                 int32_t pixelStep, int32_t rowStep);
PCD_EXPORT PCDstatus PCDapply16TVy(PCDimage image, const PCDrect *strip, uint8_t *luma,
                                   int32_t pixelStep, int32_t rowStep);
PCD_EXPORT PCDstatus PCDapply16TVc(PCDimage image, const PCDrect *strip, uint8_t *luma,
                                   int32_t pixelStep, int32_t rowStep);

/* ------------------------------------------------------- Image pack extension */

/* Replaces the derived extension base directory for later opens ("" restores). */
PCD_EXPORT PCDstatus PCDsetIPEpath(const char *path);
/* With 0, the entries the toolkit opens inside a folder (the extension's
 * folders and files, below the folder it found or was given) must not be
 * symbolic links: a link there is refused as pcdStatusUnsupported, so that
 * nothing outside that folder is reached. 1 (the default) follows them. A
 * setting of the whole process. */
PCD_EXPORT PCDstatus PCDsetFollowLinks(uint8_t follow);
/* Writes the extension directory of a pack into out (1024 bytes); returns out,
 * or null when it cannot be derived or does not fit. */
PCD_EXPORT char *PCDmakeIpeFileDir(char *out, const char *packPath);
/* Attaches the extension folder of the pack (the one holding info.ipe); a
 * pack opened on a descriptor (PCDrefOpen) gets its extension this way. */
PCD_EXPORT PCDstatus PCDIPEinit(PCDimage image, const char *directory);
PCD_EXPORT PCDstatus PCDIPEopen(PCDimage image, int32_t resolution);
/* Adds the extension residuals of one plane (0 Y, 1 C1, 2 C2, each at full
 * resolution) inside rect (stored orientation, extension resolution). */
PCD_EXPORT PCDstatus PCDReadIPE(PCDimage image, const PCDrect *rect, uint8_t *plane,
                                int32_t pixelStep, int32_t rowStep, int16_t component);
PCD_EXPORT PCDstatus PCDIPEFree(PCDimage image);

/* ----------------------------------------------------------- Colour */

/* The settings the conversion tables were last built from (the storage of
 * one thread at a time; see Threading above), and the built-in output table
 * (null until the first conversion, then fixed). */
PCD_EXPORT extern PCDcolorRec curColors;
PCD_EXPORT extern Handle defaultLutH;

PCD_EXPORT PCDstatus PCDYCCtoRGB(const uint8_t *src, int32_t srcPlane, int16_t srcColumn,
                                 uint8_t *dst, int32_t dstPlane, int16_t dstColumn,
                                 uint32_t count);
/* The built-in conversion (no colour settings): the seven contribution
 * tables as the RGB converters use them (yToRed, yToGreen, yToBlue,
 * c1ToGreen, c1ToBlue, c2ToRed, c2ToGreen; entry i for byte value i), the
 * unrounded products they are rounded from, and the built-in output table
 * (the delivered byte for channel sums 0..511). Any pointer may be null;
 * returns 0. Red is yToRed + c2ToRed, green yToGreen - c1ToGreen - c2ToGreen,
 * blue yToBlue + c1ToBlue. */
PCD_EXPORT PCDstatus PCDgetConversionTables(int16_t tables[7][256], float exact[7][256],
                                            uint8_t output[512]);
PCD_EXPORT PCDstatus PCDconvertYCCtoRGB(PCDimage image, const uint8_t *src, int32_t srcPlane,
                                        int16_t srcColumn, uint8_t *dst, int32_t dstPlane,
                                        int16_t dstColumn, uint32_t count);
PCD_EXPORT PCDstatus PCDOconvertYCCtoRGB(PCDoverview overview, const uint8_t *src,
                                         int32_t srcPlane, int16_t srcColumn, uint8_t *dst,
                                         int32_t dstPlane, int16_t dstColumn, uint32_t count);
/* Row converters of the block readers: count pixels from byte first of the
 * input rows; pixel k's channels go to dst + k * dstColumn + c * dstPlane.
 * No pointer is checked; colors is a PCDcolorRec handle or null. */
PCD_EXPORT PCDstatus PCDiYCCtoRGB(Handle colors, const uint8_t *y, const uint8_t *c1,
                                  const uint8_t *c2, int16_t first, uint8_t *dst,
                                  int32_t dstPlane, int16_t dstColumn, uint32_t count);
PCD_EXPORT PCDstatus PCDiYCCtoYCC(const uint8_t *y, const uint8_t *c1, const uint8_t *c2,
                                  int16_t first, uint8_t *dst, int32_t dstPlane,
                                  int16_t dstColumn, uint32_t count);
PCD_EXPORT PCDstatus PCDiOnetoOne(const uint8_t *row, int16_t first, uint8_t *dst,
                                  int16_t dstColumn, uint32_t count);
PCD_EXPORT PCDstatus PCDimageToRGB(PCDimage image, uint8_t *start, const PCDrect *rect,
                                   int32_t columnBytes, int32_t rowBytes, int32_t planeBytes);

PCD_EXPORT PCDstatus PCDgetColorButtons(PCDimage image, int16_t buttons[7]);
PCD_EXPORT PCDstatus PCDsetColorButtons(PCDimage image, const int16_t buttons[7]);
PCD_EXPORT PCDstatus PCDOgetColorButtons(PCDoverview overview, int16_t buttons[7]);
PCD_EXPORT PCDstatus PCDOsetColorButtons(PCDoverview overview, const int16_t buttons[7]);
/* Installs a copy of table (count entries, 1 to 512); null returns to the
 * built-in table. */
PCD_EXPORT PCDstatus PCDsetLutHandle(PCDimage image, Handle table, int16_t count);
/* Hands out a new copy (the caller disposes of it) or null for the built-in. */
PCD_EXPORT PCDstatus PCDgetLutHandle(PCDimage image, Handle *table, int16_t *count);
PCD_EXPORT PCDstatus PCDOsetLutHandle(PCDoverview overview, Handle table, int16_t count);
PCD_EXPORT PCDstatus PCDOgetLutHandle(PCDoverview overview, Handle *table, int16_t *count);

/* ---------------------------------------------------------- Palette output */

PCD_EXPORT PCDstatus PCDsetColors(PCDimage image, const PCDcolor *colors, uint16_t count,
                                  uint8_t redBits, uint8_t greenBits, uint8_t blueBits);
/* The map handed out is the image's own: valid until the next set or close. */
PCD_EXPORT PCDstatus PCDgetColors(PCDimage image, PCDcolor **map, uint16_t *count,
                                  uint8_t *redBits, uint8_t *greenBits, uint8_t *blueBits);
PCD_EXPORT PCDstatus PCDreduceColor(PCDimage image, const uint8_t *src, uint8_t *dst,
                                    uint16_t width, uint16_t rows);
PCD_EXPORT PCDstatus PCDOsetColors(PCDoverview overview, const PCDcolor *colors,
                                   uint16_t count, uint8_t redBits, uint8_t greenBits,
                                   uint8_t blueBits);
PCD_EXPORT PCDstatus PCDOgetColors(PCDoverview overview, PCDcolor **map, uint16_t *count,
                                   uint8_t *redBits, uint8_t *greenBits, uint8_t *blueBits);
PCD_EXPORT PCDstatus PCDOreduceColor(PCDoverview overview, const uint8_t *src, uint8_t *dst,
                                     uint16_t width, uint16_t rows);
PCD_EXPORT PCDstatus PCDdither(const uint8_t *src, const PCDrect *rect, int16_t srcColumn,
                               int32_t srcRowBytes, uint8_t *dst, int32_t dstRowBytes);

/* ---------------------------------------------------- Orientation transform */

typedef struct PCDpixmap {
    uint8_t *pixels;
    PCDrect bounds;
    uint16_t depth;     /* 1, 2, 4, 8, 16, 24 or 32 */
    uint16_t rowBytes;
} PCDpixmap;

typedef struct PCDxformMatrix {
    int16_t a, b, c, d, e, f;
} PCDxformMatrix;

/* On success result->pixels is a new block the caller releases with free().
 * On failure the result's pixels, bounds and rowBytes are zero. Refused with
 * pcdStatusBadArgument before anything happens: a code outside 0..7, sides
 * over 32767, source rows shorter than the width needs, row bytes from 32768
 * (also for the turned result). A map without rows is complete from the
 * start: one report (0 of 0) and one abort poll. The callbacks are used only
 * during the call; abort stops it only by returning exactly 1. */
PCD_EXPORT PCDstatus PCDapplyTransform(const PCDpixmap *src, PCDpixmap *result,
                                       int32_t transform, PCDabortProc abortProc,
                                       intptr_t abortArg, PCDprogressProc progressProc,
                                       intptr_t progressArg);
PCD_EXPORT void PCDloadXformMatrix(int32_t transform, PCDxformMatrix *matrix);
PCD_EXPORT uint8_t *PCDprepareMem(const PCDrect *srcBounds, PCDrect *resultBounds,
                                  uint16_t depth, uint16_t srcRowBytes,
                                  uint16_t *resultRowBytes, const PCDxformMatrix *matrix,
                                  PCDstatus *status);
PCD_EXPORT void RectXform(PCDrect *bounds, const PCDxformMatrix *matrix, int16_t height,
                          int16_t width);
PCD_EXPORT PCDstatus remapBytes(const uint8_t *src, uint8_t *dst, const PCDrect *srcBounds,
                                const PCDrect *dstBounds, int16_t srcRowBytes,
                                int16_t dstRowBytes, uint16_t depth,
                                const PCDxformMatrix *matrix);
PCD_EXPORT PCDstatus remapBits(const uint8_t *src, uint8_t *dst, const PCDrect *srcBounds,
                               const PCDrect *dstBounds, int16_t srcRowBytes,
                               int16_t dstRowBytes, uint16_t depth,
                               const PCDxformMatrix *matrix);

/* ----------------------------------------------------- Rectangles, coordinates */

PCD_EXPORT PCDstatus PCDcalcInputXform(int32_t transform, int32_t resolution, int16_t columnBytes,
                                       PCDrect *rect, int32_t rowBytes, int32_t *start,
                                       int32_t *colStep, int32_t *rowStep);
PCD_EXPORT PCDstatus PCDcalcXform(int32_t transform, int32_t rows, int32_t columns,
                                  int32_t rowBytes, int32_t columnBytes, int32_t *start,
                                  int32_t *colStep, int32_t *rowStep);
PCD_EXPORT int16_t PCDrectContains(const PCDrect *outer, const PCDrect *inner);
PCD_EXPORT PCDrect *PCDrectRotate(PCDrect *rect, int16_t extent);
PCD_EXPORT PCDrect *PCDrectVertMirror(PCDrect *rect, int16_t extent);
PCD_EXPORT PCDrect *PCDrectHorizMirror(PCDrect *rect, int16_t extent);
PCD_EXPORT PCDstatus PCDcoordMult(int32_t resolution, int16_t *multiplier);
PCD_EXPORT PCDstatus PCDpointToAbsolute(const PCDpoint *in, int32_t resolution, PCDpoint *out);
PCD_EXPORT PCDstatus PCDpointToStep(const PCDpoint *in, int32_t resolution, PCDpoint *out);
PCD_EXPORT PCDstatus PCDrectToAbsolute(const PCDrect *in, int32_t resolution, PCDrect *out);
PCD_EXPORT PCDstatus PCDrectToStep(const PCDrect *in, int32_t resolution, PCDrect *out);
PCD_EXPORT int16_t PCDdecimate(uint8_t *line, int16_t length);

/* ------------------------------------------------------------ Overview packs */

PCD_EXPORT PCDstatus PCDOopen(const char *path, PCDoverview *overview);
PCD_EXPORT PCDstatus PCDOrefOpen(int32_t fd, PCDoverview *overview);
PCD_EXPORT PCDstatus PCDOclose(PCDoverview overview);
PCD_EXPORT PCDstatus PCDOrefClose(PCDoverview overview);
PCD_EXPORT PCDstatus PCDOgetCount(PCDoverview overview, int16_t *count);
PCD_EXPORT PCDstatus PCDOgetSelect(PCDoverview overview, int16_t *image);
PCD_EXPORT PCDstatus PCDOsetSelect(PCDoverview overview, int16_t image);
PCD_EXPORT PCDstatus PCDOgetRotation(PCDoverview overview, int32_t *rotation);
PCD_EXPORT PCDstatus PCDOgetTransform(PCDoverview overview, int32_t *transform);
PCD_EXPORT PCDstatus PCDOsetTransform(PCDoverview overview, int32_t transform);
PCD_EXPORT PCDstatus PCDOgetResolution(PCDoverview overview, int32_t *resolution);
PCD_EXPORT PCDstatus PCDOsetResolution(PCDoverview overview, int32_t resolution);
PCD_EXPORT PCDstatus PCDOgetFormat(PCDoverview overview, int32_t *format);
PCD_EXPORT PCDstatus PCDOsetFormat(PCDoverview overview, int32_t format);
PCD_EXPORT PCDstatus PCDOgetPlaneColumn(PCDoverview overview, int32_t *planeBytes,
                                        int16_t *columnBytes);
PCD_EXPORT PCDstatus PCDOsetPlaneColumn(PCDoverview overview, int32_t planeBytes,
                                        int16_t columnBytes);
PCD_EXPORT PCDstatus PCDOgetBytesPerRow(PCDoverview overview, int16_t width, int32_t *rowBytes);
PCD_EXPORT PCDstatus PCDOgetSize(PCDoverview overview, PCDrect *size);
/* Writes the 12-character name of the selected image's pack (NUL-terminated
 * when shorter). */
PCD_EXPORT PCDstatus PCDOgetFriend(PCDoverview overview, char name[12]);
PCD_EXPORT PCDstatus PCDOgetQuadRect(PCDoverview overview, int32_t quadrant, PCDrect *rect);
PCD_EXPORT PCDstatus PCDOreadSome(PCDoverview overview, void *dest, int32_t count);
PCD_EXPORT PCDstatus PCDOsetMark(PCDoverview overview, int32_t offset, int16_t whence);
PCD_EXPORT PCDstatus PCDOgetBlock(PCDoverview overview, uint8_t *buffer, int32_t rowBytes);
PCD_EXPORT PCDstatus PCDOgetBlockR(PCDoverview overview, const PCDrect *rect, uint8_t *buffer,
                                   int32_t rowBytes);
PCD_EXPORT PCDstatus PCDOprepareDisk(PCDoverview overview, int16_t firstRow,
                                     uint8_t **lineBuffer);
PCD_EXPORT PCDstatus PCDOnextDisk(PCDoverview overview, int16_t row, uint8_t *lineBuffer,
                                  uint8_t **y, uint8_t **c1, uint8_t **c2);
PCD_EXPORT void PCDOrelseDisk(uint8_t *lineBuffer);

#ifdef __cplusplus
}
#endif

#endif /* PCDTOOLKIT_H */
