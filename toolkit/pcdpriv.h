// Cross-file helpers of the toolkit (its records are in pcdrecords.h).
#ifndef PCDPRIV_H
#define PCDPRIV_H

#include "pcdformat.h"
#include "pcdkernels.h"  // the kernel level and the tests' switch
#include "pcdrecords.h"
#include "pcdtoolkit.h"

#include <cstdint>

// Loops that fill decode tables or search a palette: left out of a fuzzing
// build's coverage, whose comparisons there cost most of an input's time and
// steer nothing.
#if defined(__clang__) && __clang_major__ >= 13
#define PCD_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define PCD_NO_COVERAGE
#endif

// The sector window of a pack's residual sections.
constexpr int32_t kSecBufBytes = 8192;  // four sectors: one residual window

// Runs release on scope exit unless dismissed: the cleanup of a partly
// done open or request, without cascades on the status.
template <typename Release>
class PCDonExit {
public:
    explicit PCDonExit(Release release) : release_(release) {}
    PCDonExit(const PCDonExit &) = delete;
    PCDonExit &operator=(const PCDonExit &) = delete;
    ~PCDonExit() {
        if (armed_) release_();
    }
    void dismiss() { armed_ = false; }

private:
    Release release_;
    bool armed_ = true;
};

inline PCDimageRec *imageRec(PCDimage image) { return *image; }
inline PCDoverviewRec *overviewRec(PCDoverview ov) { return *ov; }
inline bool validHandle(const void *h) {
    return h != nullptr && *static_cast<void *const *>(h) != nullptr;
}
inline PCDcolorRec *colorRec(Handle h) { return reinterpret_cast<PCDcolorRec *>(*h); }

// Big-endian numbers from file bytes.
inline uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The column bytes a format change leaves, for image and overview packs
// alike: luminance is one byte per pixel; the colour formats need three
// unless the caller chose a wider layout.
inline int16_t columnBytesForFormat(int32_t format, int16_t columnBytes) {
    if (format == pcdFormatLuminance) return 1;
    return columnBytes == 1 ? int16_t(3) : columnBytes;
}
inline int32_t bytesPerRowFor(int32_t format, int16_t width, int16_t columnBytes) {
    return format == pcdFormatLuminance ? int32_t(width) : int32_t(width) * columnBytes;
}

// pcdgetbl: set while the resolution rule probes a pack (pcdrule), whose
// failures are answers, not faults to report; one per thread.
extern thread_local bool pcdQuietPasses;

// The stored (landscape) width and height of resolution 0..8: the ladder's
// one rule (pcdrule.cpp gives it to callers).
constexpr int32_t pcdStoredWidth(int32_t resolution) { return 3 << (resolution + 5); }
constexpr int32_t pcdStoredHeight(int32_t resolution) { return 1 << (resolution + 6); }

// The status of a failed system call: the low 16 bits of errno.
PCDstatus pcdSystemStatus();

// pcdphoto
PCDstatus PCDnewsecbuf(PCDimage image);
PCDstatus PCDrelsesecbuf(PCDimage image);

// pcddisk: the base reader's half selector, shared with the overview reader;
// one per thread.
extern thread_local uint8_t TopHalf;
PCDstatus PCDgetLineData(PCDimage image, uint8_t *dest, int32_t count);
PCDstatus PCDskipLineData(PCDimage image, int32_t count);

// pcdinterp: PCDlinear2 over up to three disjoint planes planeStep bytes
// apart in one pass over the rows (same results as one plane at a time).
PCDstatus PCDlinear2Planes(uint8_t *start, int32_t colStep, int32_t rowStep, int32_t planeStep,
                           int16_t planes, const PCDrect *rect, int16_t f);
// The 4x kernels over up to three such planes, row by row.
void PCDone4by4Planes(uint8_t *dest, const uint8_t *upper, const uint8_t *lower, int32_t colStep,
                      int16_t left, int16_t right, int16_t f, int16_t phase, int32_t planeStep,
                      int16_t planes);
void PCDinterp4by4Planes(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                         int16_t right, int16_t f, int32_t planeStep, int16_t planes);
void PCDpartial4by4Planes(uint8_t *row, int32_t rowStep, int32_t colStep, int16_t left,
                          int16_t right, int16_t f, int16_t count, int16_t atTop,
                          int32_t planeStep, int16_t planes);

// pcdycc: the table machinery (the row converters are exported).
PCDstatus PCDiconvertYCCtoRGB(Handle colors, const uint8_t *src, int32_t srcPlane,
                              int16_t srcColumn, uint8_t *dst, int32_t dstPlane,
                              int16_t dstColumn, uint32_t count);
// Makes a fresh colour settings record (every byte zero); null on failure.
Handle pcdNewColorRec();
// Disposes of a colour settings record and its custom table.
void pcdDisposeColorRec(Handle colors);
PCDstatus pcdGetColorButtons(Handle colors, int16_t buttons[7]);
PCDstatus pcdSetColorButtons(Handle colors, const int16_t buttons[7]);
PCDstatus pcdSetLutHandle(Handle colors, Handle table, int16_t count);
PCDstatus pcdGetLutHandle(Handle colors, Handle *table, int16_t *count);
// The process-wide conversion tables and what they were built from.
extern Handle ycctabshandle;  // 7 x 256 signed 16-bit entries, or null
extern uint8_t curIsReal;        // 1: last built from a record
extern uint8_t useSimpleMethod;  // 1: the three luminance tables are equal
// Hands out the seven tables (yToRed, yToGreen, yToBlue, c1ToGreen, c1ToBlue,
// c2ToRed, c2ToGreen) matching the settings (null: none); 0 or 5000.
PCDstatus getYCCtables(Handle colors, int16_t *tables[7]);
void fillYCCtables(Handle colors, int16_t *tables[7]);
void calculateSBAAdjustments(Handle colors, float *bR, float *bG, float *bB);
// Factor of one big-endian scene-balance value.
void do1SBA(const uint8_t *value, float *factor);

// pcdsetcolors / pcdreduce: shared by both families (overview = true for
// PCDoverview handles).
PCDstatus pcdSetColors(void *handle, bool overview, const PCDcolor *colors, uint16_t count,
                       uint8_t redBits, uint8_t greenBits, uint8_t blueBits);
PCDstatus pcdGetColors(void *handle, bool overview, PCDcolor **map, uint16_t *count,
                       uint8_t *redBits, uint8_t *greenBits, uint8_t *blueBits);
PCDstatus pcdReduceColor(void *handle, bool overview, const uint8_t *src, uint8_t *dst,
                         uint16_t width, uint16_t rows);

// pcdipe: the extension's resolution mask (0x20 64Base, 0x40 256Base,
// 0x80 1024Base) of a non-null extension state.
int16_t pcdIpeResolutionMask(Handle ipeState);

#endif  // PCDPRIV_H
