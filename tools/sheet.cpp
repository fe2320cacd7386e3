// pcdtool contact and thumbs: the thumbnails of an overview pack as one
// labelled contact sheet or as one file each.
#include "sheet.h"

#include "convert.h"
#include "naming.h"
#include "pcdtoolkit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

using namespace picture;

namespace {

// A 5x7 font for the labels (pack names): digits, capitals (lower case is
// drawn in capitals, which stay legible at this size), ". - _".
struct Glyph {
    char c;
    // One byte per row from the top, with the five low bits as the columns and 0x10 leftmost: 0x11
    // inks the two outer columns, 0x1F the full width.
    uint8_t rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
};
// Five columns of glyph and one blank column before the next character.
constexpr int kGlyphAdvance = 6;
// Seven glyph rows and five spare ones below them, added to the cell only when labels are on.
constexpr int kLabelHeight = 12;
constexpr int kPad = 4;
constexpr uint8_t kBackground = 40;
constexpr uint8_t kInk = 230;

// Null for a character outside the font; drawLabel then leaves a gap in its place.
const Glyph *glyphFor(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const Glyph &g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// Draws text centred at (cx, top) into an RGB band.
void drawLabel(uint8_t *band, int bandWidth, int cx, int top, const char *text) {
    // The last character needs no blank column after it, hence the - 1: "AB" is 2 * 6 - 1 = 11
    // pixels wide.
    int w = int(std::strlen(text)) * kGlyphAdvance - 1;
    // Text too wide to centre starts at the left edge; the x >= bandWidth test below cuts it at
    // the right one, since a pixel beyond it would land in the next row of the band.
    int x0 = std::max(0, cx - w / 2);
    for (int i = 0; text[i] != 0; ++i) {
        const Glyph *g = glyphFor(text[i]);
        // The position comes from i, so a skipped character still takes up its six pixels.
        if (g == nullptr) continue;
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c) {
                int x = x0 + i * kGlyphAdvance + c;
                // Only the width is checked here: the caller has to leave seven rows below top
                // inside the band.
                if (!(g->rows[r] & (0x10 >> c)) || x >= bandWidth) continue;
                uint8_t *p = band + (size_t(top + r) * bandWidth + x) * 3;
                p[0] = p[1] = p[2] = kInk;
            }
    }
}

}  // namespace

// Builds the sheet one row of cells at a time in a single reused band, so memory grows with the
// sheet's width and not with its number of rows.
int runContact(const std::string &in, const std::string &out, FileKind kind, int cols, bool small,
               bool labels, bool force, bool quiet) {
    Overview ov;
    std::string message;
    if (!ov.open(in, message)) return std::fprintf(stderr, "pcdtool: %s\n", message.c_str()), 2;
    if (ov.count() <= 0) {
        std::fprintf(stderr, "pcdtool: %s: the overview pack holds no thumbnails\n", shown(in).c_str());
        return 2;
    }
    const int res = small ? 0 : 1;
    const int side = small ? 96 : 192;  // a cell holds either orientation
    // With the small size this gives 96 + 8 = 104 pixels across, and 104 + 12 = 116 down when
    // labels are on.
    const int cellW = side + 2 * kPad;
    const int cellH = side + 2 * kPad + (labels ? kLabelHeight : 0);
    // No column count given: six, or fewer when the pack holds fewer, so that a short sheet has no
    // empty columns.
    if (cols <= 0) cols = std::min(ov.count(), 6);
    // Rounded up so that a partly filled last row counts: 13 thumbnails in 6 columns give (13 + 5)
    // / 6 = 3 rows.
    const int rows = (ov.count() + cols - 1) / cols;
    PictureShape shape;
    shape.width = cols * cellW;
    shape.height = rows * cellH;
    auto sink = openPicture(out, kind, shape, force, message);
    if (!sink) {
        std::fprintf(stderr, "pcdtool: %s\n", shown(message).c_str());
        return 2;
    }
    std::vector<uint8_t> band(size_t(shape.width) * cellH * 3);
    int failed = 0;
    for (int row = 0; row < rows; ++row) {
        // Without this the previous row's thumbnails and labels would show through in the margins
        // and in the unused cells of the last row.
        std::fill(band.begin(), band.end(), kBackground);
        for (int col = 0; col < cols; ++col) {
            // Thumbnails are numbered from 1: with 6 columns, row 1 and column 2 hold number 9.
            int k = row * cols + col + 1;
            if (k > ov.count()) break;
            PCDrect size;
            std::string name;
            PCDstatus st = ov.select(k, res, size, name);
            // The rectangle's right and bottom serve as width and height. A 192x128 picture in a
            // 192 cell gets no extra offset across and (192 - 128) / 2 = 32 rows down, on top of
            // the padding.
            int x = col * cellW + kPad + (side - size.right) / 2;
            int y = kPad + (side - size.bottom) / 2;
            // Decodes straight into the band. The row step is that of the whole sheet, not of the
            // thumbnail, so successive rows land under each other within the cell.
            if (st == pcdStatusOk)
                st = ov.read(band.data() + (size_t(y) * shape.width + x) * 3, shape.width * 3);
            if (st != pcdStatusOk) {
                std::fprintf(stderr, "pcdtool: %s: thumbnail %d: %s\n", shown(in).c_str(), k,
                             statusWords(st).c_str());
                // One bad thumbnail does not stop the sheet: the others are still placed and the
                // exit code becomes 1.
                ++failed;
            }
            // The label starts right below the square cell area, and is drawn for a failed
            // thumbnail too, with whatever name select gave.
            if (labels) drawLabel(band.data(), shape.width, col * cellW + cellW / 2, side + 2 * kPad, name.c_str());
        }
        if (!sink->writeRows(band.data(), cellH, size_t(shape.width) * 3)) {
            std::fprintf(stderr, "pcdtool: %s: %s\n", shown(out).c_str(), shown(sink->error()).c_str());
            return 2;
        }
    }
    if (!sink->finish(message)) {
        std::fprintf(stderr, "pcdtool: %s\n", shown(message).c_str());
        return 2;
    }
    if (!quiet) std::printf("%s: %d thumbnails, %dx%d\n", shown(out).c_str(), ov.count(), shape.width, shape.height);
    return failed ? 1 : 0;
}

// Works in three passes: decode and name every thumbnail in memory, settle the names, then write
// the files. All decoded pictures are held at once.
int runThumbs(const std::string &in, const std::string &outDir, const OutputType &type, bool small,
              bool force, bool quiet) {
    Overview ov;
    std::string message;
    if (!ov.open(in, message)) return std::fprintf(stderr, "pcdtool: %s\n", message.c_str()), 2;
    // Every thumbnail decoded and named first: names that would collide are
    // kept apart before anything is written.
    struct Thumb {
        PCDrect size;
        std::vector<uint8_t> pixels;
        PCDstatus status;
    };
    std::vector<Thumb> thumbs(size_t(std::max<int16_t>(0, int16_t(ov.count()))));
    std::vector<std::string> names;
    for (int k = 1; k <= ov.count(); ++k) {
        Thumb &t = thumbs[size_t(k - 1)];
        std::string name;
        // A thumbnail that fails here still keeps its slot and gets a name, so thumbs and names
        // stay matched by index for the later passes.
        t.status = ov.select(k, small ? 0 : 1, t.size, name);
        if (t.status == pcdStatusOk) {
            // Rows are packed without padding, three bytes a pixel: 192x128 takes 73728 bytes. The
            // writing pass relies on the same row step.
            t.pixels.resize(size_t(t.size.bottom) * t.size.right * 3);
            t.status = ov.read(t.pixels.data(), t.size.right * 3);
        }
        // Cut at the first dot, not the last: "a.b.c" becomes "a". A name without a dot is kept
        // whole.
        std::string stem = name.substr(0, name.find('.'));
        // A slash would make the name point outside outDir or into a subfolder, so such a name,
        // like an empty stem, is replaced by the number, as in "thumb3".
        if (stem.empty() || stem.find('/') != std::string::npos) stem = "thumb" + std::to_string(k);
        names.push_back(stem + "." + type.extension);
    }
    // The indexes count from 0, hence the + 1 in the message; names already holds the new name at
    // this point.
    for (const Renamed &r : keepApart(names))
        if (!quiet)
            std::fprintf(stderr, "pcdtool: %s: thumbnail %zu: %s is taken by thumbnail %zu: written as %s\n",
                         shown(in).c_str(), r.index + 1, shown(r.asked).c_str(), r.holder + 1,
                         shown(names[r.index]).c_str());
    // Remembers whether the folder was created by this run, which decides if it may be removed at
    // the end.
    bool madeFolder = false;
    if (!makeOutputFolder(outDir, madeFolder, message)) return std::fprintf(stderr, "pcdtool: %s\n", message.c_str()), 2;
    int failed = 0, written = 0;
    for (size_t i = 0; i < thumbs.size(); ++i) {
        const Thumb &t = thumbs[i];
        // A decoding failure concerns this thumbnail alone, so the loop goes on, unlike after a
        // writing failure below.
        if (t.status != pcdStatusOk) {
            std::fprintf(stderr, "pcdtool: %s: thumbnail %zu: %s\n", shown(in).c_str(), i + 1,
                         statusWords(t.status).c_str());
            ++failed;
            continue;
        }
        PictureShape shape;
        shape.width = t.size.right;
        shape.height = t.size.bottom;
        auto sink = openPicture(outDir + "/" + names[i], type.kind, shape, force, message);
        if (!sink || !sink->writeRows(t.pixels.data(), t.size.bottom, size_t(t.size.right) * 3) ||
            !sink->finish(message)) {
            // What keeps one file from being written keeps the next: say it once.
            std::fprintf(stderr, "pcdtool: %s\n", shown(sink ? sink->error() : message).c_str());
            // Counts everything not written, including earlier decoding failures and files never
            // tried: 4 written out of 10 gives 6.
            failed = int(thumbs.size()) - written;
            break;
        }
        ++written;
    }
    // A folder that was there before is left alone, and rmdir removes only an empty one.
    if (madeFolder && written == 0) rmdir(outDir.c_str());
    if (!quiet)
        std::printf("%s: %d of %zu thumbnails written to %s\n", shown(in).c_str(), written, thumbs.size(),
                    shown(outDir).c_str());
    if (failed == 0) return 0;
    return written > 0 ? 1 : 2;
}

}  // namespace pcdtool
