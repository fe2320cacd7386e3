// Resolution upgrade passes: add the 4Base and 16Base residuals to a strip of
// the interpolated work buffer. A residual that serves several output pixels
// lands on its grid position and on that position's carry rows and columns
// at the strip's edges; the block request re-interpolates the rest.
#include <cstdlib>

#include "pcdhuff.h"
#include "pcdrequest.h"

namespace {

// The stored byte carries a bias of 128, so 128 leaves the pixel as it is. The sum is held to
// 0..255 instead of wrapping: pixel 250 with stored 140 gives 262 and becomes 255.
inline uint8_t addResidual(uint8_t pixel, uint8_t stored) {
    int t = pixel + (int(stored) - 128);
    return uint8_t(t < 0 ? 0 : t > 255 ? 255 : t);
}

// Adds line[k..] to the output columns left..right-1 of one row, e output
// columns per sample; line[first] is the sample of column left, line[last]
// the last one usable. Columns before the first multiple of e carry the
// sample before them, columns after the last one carry the next sample.
// With a second line, it goes the same way to the plane `other` bytes on.
void applyLine(uint8_t *px, const uint8_t *line, int32_t first, int32_t last, int32_t left,
               int32_t right, int32_t step, int32_t e, const uint8_t *line2 = nullptr,
               int32_t other = 0) {
    // An empty column range, a spread below one column or a line without samples leaves the row
    // untouched. The divisions by e further down rely on this test.
    if (right <= left || e < 1 || last < 0) return;
    auto add = [&](uint8_t *at, int32_t k) {
        *at = addResidual(*at, line[k]);
        if (line2 != nullptr) at[other] = addResidual(at[other], line2[k]);
    };
    // A strip that begins beyond the last usable sample repeats line[last], so no index ever runs
    // past it.
    int32_t k = first < last ? first : last;
    int32_t x = left;
    // The strip may begin between two grid columns. With left = 5 and e = 4, r is 1 and columns 5,
    // 6 and 7 take sample k; column 8 is then the first grid column and starts on the next sample.
    int32_t r = left % e;
    if (r != 0) {
        int32_t n = e - r < right - left ? e - r : right - left;
        for (int32_t i = 0; i < n; i++, px += step) add(px, k);
        x += n;
        if (k < last) k++;
    }
    // Grid columns before the last one inside: one sample each.
    const int32_t jump = e * step;
    // The last grid column is left out of this count because the columns behind it need the next
    // sample. With x = 8, right = 17 and e = 4 the count is 2 (columns 8 and 12), and column 16 is
    // handled after the runs.
    const int32_t grid = right - x > e ? (right - x - 1) / e : 0;
    // Only this many grid columns can move on to a new sample before k reaches last. The remaining
    // ones repeat line[last] in the loop further down.
    const int32_t advancing = grid < last - k ? grid : last - k;
    if (step == 1 && e == 2) {
        // Contiguous pairs: rewriting the odd byte as it is lets the
        // compiler treat the run as whole vectors.
        for (int plane = 0; plane < (line2 != nullptr ? 2 : 1); plane++) {
            uint8_t *at = px + (plane ? other : 0);
            const uint8_t *from = (plane ? line2 : line) + k;
            for (int32_t t = 0; t < advancing; t++) {
                // The odd column still lies inside the strip, since the count excludes the last
                // grid column. Its value is written back unchanged, so only even offsets receive a
                // residual.
                uint8_t odd = at[2 * t + 1];
                at[2 * t] = addResidual(at[2 * t], from[t]);
                at[2 * t + 1] = odd;
            }
        }
        px += 2 * advancing;
        k += advancing;
    } else if (advancing > 0) {
        if (line2 != nullptr)
            pcdAddStoredPair(px, line + k, line2 + k, other, advancing, jump);
        else
            pcdAddStoredRun(px, line + k, advancing, jump);
        px += advancing * jump;
        k += advancing;
    }
    // Here k already equals last, so the grid columns beyond the end of the line all get the same
    // sample.
    for (int32_t t = advancing; t < grid; t++, px += jump) add(px, k);
    x += grid * e;
    // True when the carry columns alone filled the strip, as with left = 5, right = 7 and e = 4,
    // where no grid column lies inside.
    if (x >= right) return;
    add(px, k);
    x++;
    px += step;
    if (x >= right) return;
    // The columns after the last grid column belong to the sample to their right. When there is
    // none, they reuse the last one.
    if (k < last) k++;
    for (; x < right; x++, px += step) add(px, k);
}

// Skips a stored table (when its decoder exists) or opens its decoder.
PCDstatus bindDecoder(PCDimage image, Handle &field) {
    // The mark must stand at this decoder's table on entry. Moving it on by the stored length lets
    // a caller bind the next table in file order, whether or not this decoder was already open.
    if (field != nullptr)
        return PCDsetMark(image, huffHeader(compressorRec(field)->header)->storedLength, 1);
    PCDstatus st;
    field = pcdOpenCompressor(image, &st);
    return st;
}

// Positions the window at the sector a line pointer names. An entry before
// the section starts the search at the section's start; one past the data
// means the data ended early.
PCDstatus startAt(PCDimage image, uint16_t sector, int32_t sectionStart) {
    PCDimageRec *r = imageRec(image);
    PCDemptysecbuf(image);
    int32_t s = sector < sectionStart ? sectionStart : sector;
    // PCDflushbuf takes a 16-bit sector, so a larger number is refused before the cast below could
    // change it. The byte position is computed in 64 bits so that the product cannot overflow
    // before it is compared with the file size.
    if (s > INT16_MAX || int64_t(s) * kSectorBytes >= pcdFileBytes(r->fileDesc))
        return pcdStatusEndOfFile;
    PCDflushbuf(image, int16_t(s));
    return pcdStatusOk;
}

// The 16Base section's tables lie 12 sectors in; refuses a section that the
// file cannot hold.
PCDstatus seek16BaseTables(PCDimage image) {
    PCDimageRec *r = imageRec(image);
    // Without a 16Base level, or without a start sector for it, there is no position to compute,
    // so this counts as a format error and not as an early end of data.
    if (r->highestResolution < 5 || r->start16Base <= 0) return pcdStatusBadFormat;
    int64_t at = (int64_t(r->start16Base) + k16BaseTableSector) * kSectorBytes;
    if (at >= pcdFileBytes(r->fileDesc)) return pcdStatusEndOfFile;
    return PCDsetMark(image, int32_t(at), 0);
}

// What a pass holds for its own time only: its line buffer and its line
// pointer table, released on every exit.
struct PassScratch {
    // The scratch frees the pointer table whether the pass loaded it or found it already there. It
    // also owns whatever is placed in line, so a buffer handed in from outside must come from
    // malloc and must not be freed again by the caller.
    PCDimageRec *rec;
    uint16_t *PCDimageRec::*lpt;
    uint8_t *line = nullptr;
    PassScratch(PCDimageRec *r, uint16_t *PCDimageRec::*field) : rec(r), lpt(field) {}
    ~PassScratch() {
        std::free(line);
        std::free(rec->*lpt);
        // The pcdApply functions load the table only when this field is null, so a stale pointer
        // here would make the next pass read freed memory.
        rec->*lpt = nullptr;
    }
    // Call this at most once per scratch, and not after line has been set: it overwrites the
    // pointer without freeing the old buffer. After a failure line is null, which free accepts.
    bool allocLine(size_t n) { return (line = static_cast<uint8_t *>(std::malloc(n))) != nullptr; }
};

// The passes rely on these bounds: the strip is not empty and has no negative edge, so the masks,
// shifts and divisions on top and left give valid line and sample numbers.
bool validPass(PCDimage image, const PCDrect *strip, const uint8_t *luma) {
    return validHandle(image) && strip != nullptr && luma != nullptr &&
           strip->bottom > strip->top && strip->right > strip->left && strip->top >= 0 &&
           strip->left >= 0;
}

// An index outside the table is drawn to its nearest end, so a strip beyond the picture still gets
// an existing entry to start its search from.
inline int32_t lptEntry(const uint16_t *lpt, int32_t n, int32_t i) {
    return lpt[i < 0 ? 0 : i >= n ? n - 1 : i];
}

// ------------------------------------------------------------ 4Base pass

PCDstatus apply4Base(const PCDrequest &q, PassScratch &scratch) {
    PCDimage image = q.image;
    PCDimageRec *r = imageRec(image);
    const PCDrect &s = q.stored;
    uint8_t *luma = q.origin;
    const int32_t pixelStep = q.colStep, rowStep = q.rowStep;
    // Twice the number of output pixels per 4Base sample along one side: 2 at resolution 4, 4 at
    // resolution 5 and 8 at resolution 6.
    const int32_t f = 1 << (q.resolution - 3);
    if (PCDstatus status = PCDsetMark(image, k4BaseTableOffset, 0); status != pcdStatusOk)
        return status;
    if (PCDstatus status = bindDecoder(image, r->compressor4Base); status != pcdStatusOk)
        return status;
    PCDcompressor *dec = compressorRec(r->compressor4Base);
    if (PCDstatus status =
            startAt(image, uint16_t(lptEntry(r->lpt4Base, k4BaseLptEntries, s.top / (2 * f))),
                    k4BaseFirstSector);
        status != pcdStatusOk)
        return status;
    PCDHpreDecode(dec);

    if (f == 2) {
        uint8_t *row = luma;
        for (int32_t y = s.top & ~3; y < s.bottom; y++) {
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            if (PCDstatus status = eateolline(dec, int16_t(y), -1); status != pcdStatusOk)
                return status;
            if (y < s.top) {
                PCDHskip(dec, k4BaseLine);
                continue;
            }
            // Each sample maps to one output pixel here, so the residuals left of the strip are
            // skipped in the stream and the rest goes straight onto the row without a line buffer.
            if (s.left != 0) PCDHskip(dec, s.left);
            PCDHapply(dec, row, pixelStep, s.right - s.left);
            row += rowStep;
        }
        return pcdStatusOk;
    }

    const int32_t g = f / 2;  // output rows per 4Base line
    if (!scratch.allocLine(k4BaseLine)) return pcdStatusNoMemory;
    uint8_t *line = scratch.line;
    auto decode = [&](int32_t n) -> PCDstatus {
        if (PCDstatus status = eateolline(dec, int16_t(n), -1); status != pcdStatusOk)
            return status;
        PCDHdecode(dec, line, k4BaseLine);
        return pcdStatusOk;
    };
    auto apply = [&](int32_t y) {
        PCD4on1664(luma + (y - s.top) * rowStep, line, s.left, s.right, pixelStep, int16_t(f));
    };
    int32_t y = s.top;
    if (s.top & (g - 1)) {
        if (PCDstatus status = decode(s.top / g); status != pcdStatusOk) return status;
        for (int32_t n = g - (s.top & (g - 1)); n > 0 && y < s.bottom; n--, y++) {
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            apply(y);
        }
    }
    int32_t lastLine = -1;
    // Only grid rows get a residual here. The rows between them are passed over, but the callback
    // still counts all g rows.
    for (; y < s.bottom; y += g) {
        if (PCDstatus status = PCDdoCallbacks(image, int16_t(g)); status != pcdStatusOk)
            return status;
        if (PCDstatus status = decode(y / g); status != pcdStatusOk) return status;
        apply(y);
        lastLine = y / g;
    }
    // The loop leaves y a full group past the last grid row. With g = 4 and bottom = 14 the last
    // grid row is 12, y ends at 16, and this brings it back to 13.
    y -= g - 1;  // first row after the last grid row
    // A negative lastLine means the strip ended within the carry rows at its top, so no rows are
    // left over.
    if (lastLine >= 0 && y < s.bottom) {
        // Rows below the last grid row take the following line. At the bottom of the picture there
        // is none, and the buffer still holds the last line, which is then repeated.
        if (lastLine + 1 < k4BaseLines) {
            if (PCDstatus status = decode(lastLine + 1); status != pcdStatusOk) return status;
        }
        for (; y < s.bottom; y++) apply(y);
    }
    return pcdStatusOk;
}

// ----------------------------------------------------- 16Base luminance

PCDstatus apply16Luma(const PCDrequest &q, PassScratch &scratch) {
    PCDimage image = q.image;
    PCDimageRec *r = imageRec(image);
    const PCDrect &s = q.stored;
    uint8_t *luma = q.origin;
    const int32_t pixelStep = q.colStep, rowStep = q.rowStep;
    if (PCDstatus status = seek16BaseTables(image); status != pcdStatusOk) return status;
    if (PCDstatus status = bindDecoder(image, r->compressor16Y); status != pcdStatusOk)
        return status;
    PCDcompressor *dec = compressorRec(r->compressor16Y);
    const bool at16 = q.resolution == 5;
    const int32_t first = at16 ? (s.top & ~1) : (s.top & ~3) / 2;
    if (PCDstatus status = startAt(
            image, uint16_t(lptEntry(r->lpt16Base, k16BaseLptEntries, first)), r->start16Base);
        status != pcdStatusOk)
        return status;
    PCDHpreDecode(dec);

    if (at16) {
        // Whole rows two at a time where no pre-search runs: the second row
        // decoded beside the first (pcdDecodeAhead).
        const int32_t n = s.right;
        // The buffer is requested only if the other two conditions hold. If the allocation fails,
        // the pass does not: it falls back to decoding row by row straight into the output.
        const bool pairs = s.left == 0 && s.right >= k16BasePreSearchBefore &&
                           scratch.allocLine(2 * size_t(n));
        uint8_t *const line = scratch.line, *const next = pairs ? line + n : nullptr;
        uint8_t *row = luma;
        for (int32_t y = s.top & ~1; y < s.bottom; y++) {
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            if (y >= 2 && s.right < k16BasePreSearchBefore) preSearchEol(image, dec);
            if (PCDstatus status = eateolline(dec, int16_t(y), 0); status != pcdStatusOk)
                return status;
            // With an odd top, the line before it is searched for but not applied, because the
            // pointer was looked up for the even line.
            if (y < s.top) continue;
            // Without pairing, or for a last row that has no partner, the row is decoded directly
            // onto the output.
            if (!pairs || y + 1 >= s.bottom) {
                if (s.left != 0) PCDHskip(dec, s.left);
                PCDHapply(dec, row, pixelStep, s.right - s.left);
                row += rowStep;
                continue;
            }
            PCDlineAhead ahead;
            // This fills line with row y and tries row y + 1 in the same call. The result for the
            // second row counts only once its own line search has succeeded and pcdTakeAhead
            // accepts it; otherwise that row is decoded in the usual way.
            pcdDecodeAhead(dec, int16_t(y + 1), 0, line, next, n, &ahead);
            pcdAddStoredValues(row, line, n, pixelStep);
            row += rowStep;
            // The second row is counted here and the loop header counts the first, so a pair moves
            // y on by two. The callback in between can still stop the pass after the first row.
            y++;
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            if (PCDstatus status = eateolline(dec, int16_t(y), 0); status != pcdStatusOk)
                return status;
            if (!pcdTakeAhead(dec, ahead)) PCDHdecode(dec, next, n);
            pcdAddStoredValues(row, next, n, pixelStep);
            row += rowStep;
        }
        return pcdStatusOk;
    }

    // 64Base: each 16Base sample covers 2 x 2 output pixels.
    const int32_t r2 = s.right / 2, l2 = s.left / 2;
    // One sample beyond r2 - l2 is decoded, if the line has it, to serve the right edge. With left
    // = 3 and right = 10, samples 1 to 5 are read: column 3 takes sample 1, columns 4, 6 and 8
    // take samples 2 to 4, and column 9 takes sample 5.
    const int32_t n = r2 - l2 + (r2 < k16BaseLumaLine ? 1 : 0);
    if (n < 1) return pcdStatusOk;  // nothing of the picture in the strip
    if (!scratch.allocLine(size_t(n))) return pcdStatusNoMemory;
    uint8_t *line = scratch.line;
    auto decode = [&](int32_t y, int32_t l) -> PCDstatus {
        if (y >= 2 && r2 < k16BasePreSearchBefore) preSearchEol(image, dec);
        if (PCDstatus status = eateolline(dec, int16_t(l), 0); status != pcdStatusOk) return status;
        if (s.left >= 2) PCDHskip(dec, l2);
        PCDHdecode(dec, line, n);
        return pcdStatusOk;
    };
    uint8_t *row = luma;
    for (int32_t y = s.top; y < s.bottom; y++, row += rowStep) {
        if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
        // The top row always gets the line that covers it, even when it is odd; after that each
        // even row starts a new line.
        if (y == s.top || (y & 1) == 0) {
            if (PCDstatus status = decode(y, y / 2); status != pcdStatusOk) return status;
        } else if (y == s.bottom - 1) {
            // An odd last row takes the line below it. Past the last 16Base line the buffer is
            // left alone, so the row repeats the line before.
            if (y / 2 + 1 < k16BaseLines) {
                if (PCDstatus status = decode(y, y / 2 + 1); status != pcdStatusOk) return status;
            }
        } else {
            continue;
        }
        PCD16on64(row, s.left, s.right, line, n, pixelStep);
    }
    return pcdStatusOk;
}

// -------------------------------------------------------- 16Base chroma

PCDstatus apply16Chroma(const PCDrequest &q, PassScratch &scratch) {
    PCDimage image = q.image;
    PCDimageRec *r = imageRec(image);
    const PCDrect &s = q.stored;
    uint8_t *luma = q.origin;
    const int32_t pixelStep = q.colStep, rowStep = q.rowStep;
    if (PCDstatus status = seek16BaseTables(image); status != pcdStatusOk) return status;
    // The luminance table comes first in the section, so it has to be passed before the two chroma
    // decoders are bound in their stored order.
    if (PCDstatus status = PCDskipHuffTable(image); status != pcdStatusOk) return status;
    if (PCDstatus status = bindDecoder(image, r->compressor16C1); status != pcdStatusOk)
        return status;
    if (PCDstatus status = bindDecoder(image, r->compressor16C2); status != pcdStatusOk)
        return status;
    PCDcompressor *c1 = compressorRec(r->compressor16C1);
    PCDcompressor *c2 = compressorRec(r->compressor16C2);
    const int32_t f = 1 << (q.resolution - 3);
    const int32_t g = f / 2;  // output rows per chroma line
    auto chromaLine = [&](int32_t y) { return ((4 * y) / f) & ~1; };
    if (PCDstatus status = startAt(
            image, uint16_t(lptEntry(r->lpt16Base, k16BaseLptEntries, chromaLine(s.top) + 1)),
            r->start16Base);
        status != pcdStatusOk)
        return status;
    PCDHpreDecode(c1);
    PCDHpreDecode(c2);

    // The caller has already allocated room for two chroma lines: the first half takes the samples
    // of c1, the second half those of c2.
    uint8_t *line = scratch.line;
    // Both decoders read one stream: the one that searches next takes over
    // the reader state of the one that read last. The second chroma line is
    // decoded beside the first (pcdDecodeAhead).
    auto decode = [&](int32_t c) -> PCDstatus {
        if (PCDstatus status = eateolline(c1, int16_t(c), 2); status != pcdStatusOk) return status;
        PCDlineAhead ahead;
        pcdDecodeAhead(c1, int16_t(c), 3, line, line + k16BaseChromaLine, k16BaseChromaLine,
                       &ahead, c2);
        pcdHandOver(c1, c2);
        PCDstatus st = eateolline(c2, int16_t(c), 3);
        if (st == pcdStatusOk && !pcdTakeAhead(c2, ahead))
            PCDHdecode(c2, line + k16BaseChromaLine, k16BaseChromaLine);
        // The reader state goes back even when the search for the second line failed. The next
        // call searches with c1 first and has to continue where c2 stopped.
        pcdHandOver(c2, c1);
        return st;
    };
    // Both planes in one pass over a row, unless a layout lets them share
    // bytes of it (then one after the other, so that each byte gets its sums
    // in the same order).
    const int32_t e = f / 2, other = q.planeBytes;
    // The planes count as separate if their offset is no whole number of pixel steps, or if it
    // spans at least the strip's width. With a step of 4 and an offset of 1 they interleave; with
    // a step of 1 and an offset of 100, a strip 200 wide would overlap. The test for a zero step
    // also guards the division.
    const bool apart = other != 0 && (pixelStep == 0 || other % pixelStep != 0 ||
                                      std::abs(int64_t(other / pixelStep)) >= s.right - s.left);
    auto apply = [&](int32_t y) {
        uint8_t *p = luma + (y - s.top) * rowStep;
        if (apart) {
            // The first plane lies at p + other and the second the same distance further on, so
            // one call with both lines covers the two.
            applyLine(p + other, line, s.left / e, k16BaseChromaLine - 1, s.left, s.right,
                      pixelStep, e, line + k16BaseChromaLine, other);
            return;
        }
        PCDHapplyC(line, p + other, s.left, s.right, pixelStep, int16_t(f));
        PCDHapplyC(line + k16BaseChromaLine, p + 2 * other, s.left, s.right, pixelStep, int16_t(f));
    };
    int32_t y = s.top;
    if (s.top & (g - 1)) {
        if (PCDstatus status = decode(chromaLine(s.top)); status != pcdStatusOk) return status;
        for (int32_t n = g - (s.top & (g - 1)); n > 0 && y < s.bottom; n--, y++) {
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            apply(y);
        }
    }
    // The loop stops one grid row early, because the rows after the last one need a different
    // line. With g = 4 and rows 0 to 7, it handles row 0 and leaves row 4 to the code below.
    for (; y < s.bottom - g; y += g) {
        if (PCDstatus status = PCDdoCallbacks(image, int16_t(g)); status != pcdStatusOk)
            return status;
        if (PCDstatus status = decode(chromaLine(y)); status != pcdStatusOk) return status;
        apply(y);
    }
    if (y >= s.bottom) return pcdStatusOk;
    if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
    if (PCDstatus status = decode(chromaLine(y)); status != pcdStatusOk) return status;
    apply(y);
    y++;
    if (y < s.bottom) {
        // y has just moved past the grid row, so y - 1 is used to find its line; the next chroma
        // line is two numbers on. If that lies past the end, the rows below repeat the lines
        // already in the buffer.
        int32_t next = chromaLine(y - 1) + 2;
        if (next < k16BaseLines) {
            if (PCDstatus status = decode(next); status != pcdStatusOk) return status;
        }
        for (; y < s.bottom; y++) {
            if (PCDstatus status = PCDdoCallbacks(image, 1); status != pcdStatusOk) return status;
            apply(y);
        }
    }
    return pcdStatusOk;
}

}  // namespace

// The line must hold a full 4Base line from column 0 on, since the first sample is found as left /
// e. A factor below 2 gives no spread and does nothing.
void PCD4on1664(uint8_t *row, const uint8_t *line, int16_t left, int16_t right, int32_t step,
                int16_t factor) {
    int32_t e = factor / 2;
    if (e < 1) return;
    applyLine(row, line, left / e, k4BaseLine - 1, left, right, step, e);
}

// Unlike PCD4on1664, line[0] here is already the sample that covers column left, so the caller
// must have skipped the samples before it. Only n samples are read.
void PCD16on64(uint8_t *row, int16_t left, int16_t right, const uint8_t *line, int32_t n,
               int32_t step) {
    applyLine(row, line, 0, n - 1, left, right, step, 2);
}

// Resolution, format and plane distance are taken from the image at the time of the call. The
// image must be valid, as it is read without a check; the PCDapply functions run validPass first.
PCDrequest pcdRequestOf(PCDimage image, const PCDrect &strip, uint8_t *origin, int32_t colStep,
                        int32_t rowStep) {
    const PCDimageRec *r = imageRec(image);
    return PCDrequest{image,  r->resolution, r->format, strip,
                      origin, colStep,       rowStep,   r->planeBytes};
}

PCDstatus pcdApply4Base(const PCDrequest &q) {
    PCDimageRec *r = imageRec(q.image);
    // A resolution without a 4Base residual counts as success and leaves the pixels as they are.
    if (q.resolution < 4 || q.resolution > 6) return pcdStatusOk;
    if (r->lpt4Base == nullptr && !PCDloadLpt(q.image, 4)) return pcdStatusNoMemory;
    PassScratch scratch(r, &PCDimageRec::lpt4Base);
    return apply4Base(q, scratch);
}

PCDstatus pcdApply16Luma(const PCDrequest &q) {
    PCDimageRec *r = imageRec(q.image);
    if (q.resolution < 5 || q.resolution > 6) return pcdStatusOk;
    if (r->lpt16Base == nullptr && !PCDloadLpt(q.image, 5)) return pcdStatusNoMemory;
    PassScratch scratch(r, &PCDimageRec::lpt16Base);
    return apply16Luma(q, scratch);
}

PCDstatus pcdApply16Chroma(const PCDrequest &q) {
    if (q.format == pcdFormatLuminance) return pcdStatusOk;
    PCDimageRec *r = imageRec(q.image);
    // Resolution 4 is included, unlike in the luminance pass: 16Base chroma has half the density
    // of its luminance, so at 4Base size it supplies one sample per pixel.
    if (q.resolution < 4 || q.resolution > 6) return pcdStatusOk;
    uint8_t *line = static_cast<uint8_t *>(std::malloc(2 * k16BaseChromaLine));
    if (line == nullptr) return pcdStatusNoMemory;
    if (r->lpt16Base == nullptr && !PCDloadLpt(q.image, 5)) {
        // No scratch owns the buffer yet, so this exit has to free it by hand. From the assignment
        // to scratch.line on, the scratch releases it.
        std::free(line);
        return pcdStatusNoMemory;
    }
    PassScratch scratch(r, &PCDimageRec::lpt16Base);
    scratch.line = line;
    return apply16Chroma(q, scratch);
}

PCDstatus PCDapply4TV(PCDimage image, const PCDrect *strip, uint8_t *luma, int32_t pixelStep,
                      int32_t rowStep) {
    if (!validPass(image, strip, luma)) return pcdStatusBadArgument;
    return pcdApply4Base(pcdRequestOf(image, *strip, luma, pixelStep, rowStep));
}

PCDstatus PCDapply16TVy(PCDimage image, const PCDrect *strip, uint8_t *luma, int32_t pixelStep,
                        int32_t rowStep) {
    if (!validPass(image, strip, luma)) return pcdStatusBadArgument;
    return pcdApply16Luma(pcdRequestOf(image, *strip, luma, pixelStep, rowStep));
}

PCDstatus PCDapply16TVc(PCDimage image, const PCDrect *strip, uint8_t *luma, int32_t pixelStep,
                        int32_t rowStep) {
    // This test comes before the argument check, so a luminance image returns success even with a
    // null strip or buffer.
    if (validHandle(image) && imageRec(image)->format == pcdFormatLuminance) return pcdStatusOk;
    if (!validPass(image, strip, luma)) return pcdStatusBadArgument;
    return pcdApply16Chroma(pcdRequestOf(image, *strip, luma, pixelStep, rowStep));
}

PCDstatus PCDDogetHuffLengths(PCDimage image, int16_t lengths[4]) {
    if (!validHandle(image) || lengths == nullptr) return pcdStatusBadArgument;
    // All four are cleared first, so levels that the image lacks report 0. If a later table fails,
    // the lengths found before it stay filled in.
    for (int i = 0; i < 4; i++) lengths[i] = 0;
    PCDimageRec *r = imageRec(image);
    if (r->highestResolution < 4) return pcdStatusOk;
    if (PCDstatus status = PCDsetMark(image, k4BaseTableOffset, 0); status != pcdStatusOk)
        return status;
    // An open decoder needs no skip over its table here, because the 16Base tables are reached by
    // an absolute position.
    if (r->compressor4Base == nullptr) {
        if (PCDstatus status = bindDecoder(image, r->compressor4Base); status != pcdStatusOk)
            return status;
    }
    lengths[0] = compressorRec(r->compressor4Base)->maxLength;
    if (r->highestResolution < 5) return pcdStatusOk;
    if (PCDstatus status = seek16BaseTables(image); status != pcdStatusOk) return status;
    // The order must match the file: each call to bindDecoder leaves the mark at the table that
    // the next one expects.
    Handle *fields[3] = {&r->compressor16Y, &r->compressor16C1, &r->compressor16C2};
    for (int i = 0; i < 3; i++) {
        if (PCDstatus status = bindDecoder(image, *fields[i]); status != pcdStatusOk) return status;
        lengths[1 + i] = compressorRec(*fields[i])->maxLength;
    }
    return pcdStatusOk;
}
