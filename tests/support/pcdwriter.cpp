// Image pack writer: base planes, the 4Base and 16Base residual sections
// with their tables, the IPI sector, and the reference reconstruction.
// Test data generation runs in every test program: keep it optimised in
// unoptimised (sanitizer) builds too.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif
#include <stdexcept>

#include "pcdformat.h"
#include "writerpriv.h"

namespace pcdtest {

using namespace detail;

namespace {

// Assembles an image pack in one byte vector that grows section by section, together with the
// pictures a reader should reconstruct. makeImagePack halves the scene down to every lower level,
// stores the base planes, then codes the 4Base and 16Base residuals as lines of Huffman codes.
// writeLine notes bit positions within its stream, placeStream turns them into file positions, and
// only then can lptEntry derive the sector pointers. The IPI block comes last because it records
// where the 16Base section begins and ends.
constexpr size_t kSector = kSectorBytes;
constexpr int32_t kBaseFirstBytes[4] = {0, kBase16FirstByte, kBase4FirstByte, kBaseFirstByte};
constexpr int k4BaseStart = k4BaseFirstSector;

// Writes in place and never grows the vector, so callers must have sized it first; the same holds
// for the other put helpers.
void putBE16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

void putBE32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

void putText(std::vector<uint8_t> &b, size_t at, const std::string &s, size_t width) {
    // Short text is padded with spaces and longer text is cut at width, so a field never spills
    // into the next.
    for (size_t i = 0; i < width; i++) b[at + i] = i < s.size() ? uint8_t(s[i]) : uint8_t(' ');
}

template <size_t N>
void putBytes(std::vector<uint8_t> &b, size_t at, const std::array<uint8_t, N> &a) {
    std::copy(a.begin(), a.end(), b.begin() + long(at));
}

// Sector numbers between the pack's own numbering and the disc's.
struct Interleave {
    int image = 0, other = 0;
    uint32_t add(uint32_t h) const {
        // Without foreign sectors the numbering is unchanged, and image may be 0, which the
        // division below could not take.
        if (other == 0) return h;
        // After each run of image sectors come other foreign ones. With 8 and 3, sector 20 lies 4
        // into the third run and becomes 2 * 11 + 4 = 26.
        return (h / uint32_t(image)) * uint32_t(image + other) + h % uint32_t(image);
    }
};

void writeIpi(std::vector<uint8_t> &file, const PackOptions &o, uint32_t start16, uint32_t end16) {
    const ImageInfoFields &f = o.info;
    // The field offsets below count from the start of this block.
    size_t b = kIpiOffset;
    putText(file, b, "PCD_IPI", 7);
    putBE16(file, b + 7, f.version);
    putBytes(file, b + 9, f.softwareVersion);
    putBytes(file, b + 11, f.magnification);
    putBE32(file, b + 13, f.scanTime);
    putBE32(file, b + 17, f.modificationTime);
    file[b + 21] = f.medium;
    putText(file, b + 22, f.productType, 20);
    putText(file, b + 42, f.scannerVendor, 20);
    putText(file, b + 62, f.scannerProduct, 16);
    putText(file, b + 78, f.scannerFirmwareRevision, 4);
    putText(file, b + 82, f.scannerFirmwareDate, 8);
    putText(file, b + 90, f.scannerSerialNumber, 20);
    putBytes(file, b + 110, f.scannerPixelSize);
    putText(file, b + 112, f.workstationMaker, 20);
    file[b + 132] = f.finisherCharacterSet;
    putBytes(file, b + 133, f.finisherEscapes);
    putText(file, b + 165, f.finisherName, 60);
    // Without scene balance these bytes are left untouched.
    if (f.sceneBalance) {
        putText(file, b + 225, "SBA", 3);
        putBytes(file, b + 228, f.sbaRevision);
        file[b + 230] = f.sbaCommand;
        // Negative values are stored in two's complement, -1 as 0xFFFF.
        for (int i = 0; i < 3; i++) putBE16(file, b + 231 + size_t(2 * i), uint16_t(f.sbaValues[size_t(i)]));
    }
    file[b + 331] = f.rightsStatus;
    putText(file, b + 332, f.rightsFileName, 30);
    // Resolution takes bits 2 and 3, between rotation below and the extra attributes above.
    // Rotation 1, highest 5 and extra 2 give 0x29.
    int resBits = o.highest == 3 ? 0 : o.highest == 4 ? 4 : 8;
    file[b + kIpiAttributes] = uint8_t((o.rotation & 3) | resBits | ((o.attributeExtra & 15) << 4));
    putBE16(file, b + kIpi16BaseStart, start16);
    putBE16(file, b + kIpi16BaseEnd, end16);
    // Each count has four bits, which is why checkOptions stops at 15: image 8 with other 3 gives
    // 0x38.
    file[b + kIpiInterleave] = uint8_t((o.interleaveOther << 4) | o.interleaveImage);
}

// Base/16, Base/4 and Base as row pairs: two luminance rows, then the
// pair's C1 and C2 at half width.
void writeBasePlanes(std::vector<uint8_t> &file, const std::array<Plane, 7> &y, const std::array<Plane, 7> &c1,
                     const std::array<Plane, 7> &c2) {
    for (int r = 1; r <= 3; r++) {
        int w = resWidth(r);
        size_t at = size_t(kBaseFirstBytes[r]);
        // A pair takes 3w bytes: 2w of luminance and w / 2 for each chroma plane. For w = 768 that
        // is 1536 + 384 + 384 = 2304.
        for (int k = 0; k < resHeight(r) / 2; k++) {
            const uint8_t *rows = &y[size_t(r)].v[size_t(2 * k) * w];
            std::copy(rows, rows + 2 * w, file.begin() + long(at));
            at += size_t(2 * w);
            const Plane *chroma[2] = {&c1[size_t(r - 1)], &c2[size_t(r - 1)]};
            for (const Plane *c : chroma) {
                const uint8_t *s = &c->v[size_t(k) * (w / 2)];
                std::copy(s, s + w / 2, file.begin() + long(at));
                at += size_t(w / 2);
            }
        }
    }
}

// One coded line: sync, header (type, a zero, 12-bit row, a zero), codes.
LineLocation writeLine(BitWriter &bw, const PackOptions &o, int type, int row, const int8_t *values, int count,
                       const HuffCode *hc) {
    // Alignment comes before the position is noted, so syncBit names the first one bit of the sync
    // and not the padding.
    if (o.byteAligned) bw.alignToByte();
    LineLocation loc;
    loc.type = type;
    loc.row = row;
    loc.syncBit = bw.position();
    bw.ones(o.syncOnes);
    bw.put(0, 1);
    loc.headerBit = bw.position();
    // Type 2 with row 6 gives 0x8000 | 0x000C = 0x800C. The row is masked to 12 bits so that it
    // cannot reach the zero bit below the type.
    bw.put(uint32_t(type << 14) | uint32_t((row & 0xFFF) << 1), 16);
    for (int i = 0; i < count; i++) {
        // Residuals index the code by their two's complement byte, -1 as 255, just as histogramOf
        // counts them. A closing line has count 0, so its null values and hc are never read.
        uint8_t v = uint8_t(values[i]);
        bw.put(hc->code[v], hc->length[v]);
    }
    loc.endBit = bw.position();
    return loc;
}

void histogramOf(std::array<uint64_t, 256> &h, const std::vector<int8_t> &values) {
    const int8_t *v = values.data();
    // Counts are added to what h holds, so the caller must start from zeros.
    for (size_t i = 0, n = values.size(); i < n; i++) h[uint8_t(v[i])]++;
}

// Places a section's stream at a file sector and turns its line positions
// into file bit offsets.
void placeStream(std::vector<uint8_t> &file, size_t sector, const std::vector<uint8_t> &stream,
                 std::vector<LineLocation> &lines, LineLocation &closing) {
    size_t at = sector * kSector;
    // Rounding up to whole sectors keeps the file size a multiple of kSector, which makeImagePack
    // relies on when it divides the size to find the next free and the last sector.
    size_t end = at + (stream.size() + kSector - 1) / kSector * kSector;
    if (file.size() < end) file.resize(end);
    std::copy(stream.begin(), stream.end(), file.begin() + long(at));
    uint64_t base = uint64_t(at) * 8;
    // Must be applied once per line: a second pass would add the section's offset again.
    auto shift = [base](LineLocation &l) {
        l.syncBit += base;
        l.headerBit += base;
        l.endBit += base;
    };
    for (LineLocation &l : lines) shift(l);
    shift(closing);
}

uint16_t lptEntry(const Interleave &il, uint64_t syncBit, uint32_t sectionStart) {
    uint32_t sector = uint32_t(syncBit / 8 / kSector);
    uint32_t interleaved = il.add(sector);
    if (interleaved > 0xFFFF) throw std::invalid_argument("pack too large for 16-bit sector numbers");
    // Both ends are interleaved before subtracting, because foreign sectors in between count. With
    // 8 and 3, sector 9 maps to 12 and start 4 stays 4, so the entry is 8, not 5.
    return uint16_t(interleaved - il.add(sectionStart));
}

void storeLpt(std::vector<uint8_t> &file, size_t sector, const std::vector<uint16_t> &lpt) {
    for (size_t i = 0; i < lpt.size(); i++) putBE16(file, sector * kSector + 2 * i, lpt[i]);
}

void checkOptions(const PackOptions &o) {
    if (o.highest < 3 || o.highest > 5) throw std::invalid_argument("highest must be 3, 4 or 5");
    if (o.rotation < 0 || o.rotation > 3) throw std::invalid_argument("rotation must be 0..3");
    // A zero image count is refused when foreign sectors are asked for, since Interleave divides
    // by it.
    if (o.interleaveImage < 0 || o.interleaveImage > 15 || o.interleaveOther < 0 || o.interleaveOther > 15 ||
        (o.interleaveOther != 0 && o.interleaveImage == 0))
        throw std::invalid_argument("interleave: image 1..15, other 0..15");
    if (o.syncOnes < 23 || o.syncOnes > 64) throw std::invalid_argument("syncOnes must be 23..64");
    // Source chroma must be full size as well, because the chroma pyramid starts at the same level
    // as luminance.
    if (o.source != nullptr &&
        (o.source->width != resWidth(o.highest) || o.source->height != resHeight(o.highest) ||
         o.source->y.size() != size_t(o.source->width) * size_t(o.source->height) ||
         o.source->c1.size() != o.source->y.size() || o.source->c2.size() != o.source->y.size()))
        throw std::invalid_argument("source planes must have the size of the highest resolution");
}

}  // namespace

// Sections are appended in file order, since the 16Base start depends on where 4Base ended.
// Options that do not fit throw std::invalid_argument, some of them only after part of the pack
// has been built.
Pack makeImagePack(const PackOptions &options) {
    checkOptions(options);
    Pack pack;
    pack.options = options;
    pack.options.source = nullptr;  // the caller's planes need not outlive the call
    const int H = options.highest;
    Interleave il{options.interleaveImage, options.interleaveOther};

    // Level pyramids: luminance at every resolution up to H, chroma at full
    // size for every level; stored base chroma of resolution r is chroma
    // level r - 1 (half size).
    Planes scene = options.source ? *options.source : syntheticScene(resWidth(H), resHeight(H), options.seed);
    std::array<Plane, 7> y, c1, c2;
    y[size_t(H)] = planeOf(scene, 0);
    c1[size_t(H)] = planeOf(scene, 1);
    c2[size_t(H)] = planeOf(scene, 2);
    scene = Planes();
    for (int r = H; r >= 1; r--) {
        // Each level is made from the one above, so the loop has to run downwards from H.
        y[size_t(r - 1)] = halved(y[size_t(r)]);
        c1[size_t(r - 1)] = halved(c1[size_t(r)]);
        c2[size_t(r - 1)] = halved(c2[size_t(r)]);
    }

    // Zeroed space for all sectors ahead of the 4Base section; the base planes are copied into it
    // without growing it.
    std::vector<uint8_t> file(size_t(k4BaseStart) * kSector, 0);
    writeBasePlanes(file, y, c1, c2);
    for (int r = 1; r <= 3; r++)
        pack.reference[size_t(r)] = baseReaderPicture(y[size_t(r)], c1[size_t(r - 1)], c2[size_t(r - 1)]);

    uint32_t start16 = 0, end16 = 0;
    if (H >= 4) {
        // 4Base: luminance residuals against the 2x rule from Base; chroma
        // by the 4x rule from the stored Base chroma.
        Plane y4 = doubled(y[3]);
        std::vector<int8_t> r4 = residualsAgainst(y[4], y4);
        Plane c14 = quadrupled(c1[2]), c24 = quadrupled(c2[2]);
        // Taken before the 16Base chroma residuals are computed; reference4With16C captures the
        // same planes after that step, so the two must not be swapped or merged.
        pack.reference[4] = planesOf(y4, c14, c24);

        std::array<uint64_t, 256> hist{};
        // The code depends on counts over the whole plane, so the histogram is complete before the
        // first line is written.
        histogramOf(hist, r4);
        HuffCode hc = buildHuffCode(hist, options.fullTables);
        BitWriter bw;
        for (int row = 0; row < k4BaseLines; row++)
            pack.lines4Base.push_back(writeLine(bw, options, 0, row, &r4[size_t(row) * k4BaseLine], k4BaseLine, &hc));
        // The closing line carries the row number one past the last and no codes, so the last real
        // line is followed by a sync too.
        pack.closing4Base = writeLine(bw, options, 0, k4BaseLines, nullptr, 0, nullptr);
        const size_t lineSector = k4BaseStart + 5;
        placeStream(file, lineSector, bw.finish(), pack.lines4Base, pack.closing4Base);
        // Must follow placeStream, which grows the file; this copy and storeLpt do not.
        std::copy(hc.stored.begin(), hc.stored.end(), file.begin() + long(k4BaseTableSector * kSector));
        pack.storedTables[0] = hc.stored;
        for (int k = 0; k < 256; k++)
            pack.lpt4Base.push_back(lptEntry(il, pack.lines4Base[size_t(4 * k)].syncBit, k4BaseStart));
        storeLpt(file, k4BaseLptSector, pack.lpt4Base);

        if (H == 5) {
            // 16Base chroma residuals sit on the 4Base positions; 16Base
            // luminance residuals against the 2x rule from corrected 4Base.
            std::vector<int8_t> rc1 = residualsAgainst(c1[4], c14), rc2 = residualsAgainst(c2[4], c24);
            pack.reference4With16C = planesOf(y4, c14, c24);
            Plane y16 = doubled(y4);
            std::vector<int8_t> r16 = residualsAgainst(y[5], y16);
            pack.reference[5] = planesOf(y16, doubled(c14), doubled(c24));
            // The 64Base picture is interpolated with no residuals of its own; writeIpeForPack
            // uses it as the base for an extension.
            if (options.with64Base) pack.reference[6] = interpolated2x(pack.reference[5]);

            std::array<std::array<uint64_t, 256>, 3> h16{};
            histogramOf(h16[0], r16);
            histogramOf(h16[1], rc1);
            histogramOf(h16[2], rc2);
            std::array<HuffCode, 3> codes;
            std::vector<uint8_t> tables;
            for (int t = 0; t < 3; t++) {
                codes[size_t(t)] = buildHuffCode(h16[size_t(t)], options.fullTables);
                pack.storedTables[size_t(t + 1)] = codes[size_t(t)].stored;
                // The tables follow one another without padding in the order luminance, C1, C2.
                tables.insert(tables.end(), codes[size_t(t)].stored.begin(), codes[size_t(t)].stored.end());
            }
            BitWriter bw16;
            for (int k = 0; k < 1024; k++) {
                for (int row = 2 * k; row <= 2 * k + 1; row++)
                    pack.lines16Base.push_back(writeLine(bw16, options, 0, row, &r16[size_t(row) * k16BaseLumaLine], k16BaseLumaLine, &codes[0]));
                pack.lines16Base.push_back(writeLine(bw16, options, 2, 2 * k, &rc1[size_t(k) * k16BaseChromaLine], k16BaseChromaLine, &codes[1]));
                pack.lines16Base.push_back(writeLine(bw16, options, 3, 2 * k, &rc2[size_t(k) * k16BaseChromaLine], k16BaseChromaLine, &codes[2]));
            }
            pack.closing16Base = writeLine(bw16, options, 0, k16BaseLines, nullptr, 0, nullptr);

            size_t after4 = file.size() / kSector;
            if (options.start16Base != 0 && size_t(options.start16Base) < after4)
                throw std::invalid_argument("start16Base lies inside the 4Base section");
            // By default the section follows 4Base directly; a later start leaves a gap of zero
            // bytes.
            size_t s16 = options.start16Base != 0 ? size_t(options.start16Base) : after4;
            // The tables vary in size, so the first coded line starts at the next whole sector
            // after them.
            size_t tableSectors = (tables.size() + kSector - 1) / kSector;
            size_t needed = (s16 + k16BaseTableSector + tableSectors) * kSector;
            if (file.size() < needed) file.resize(needed, 0);
            std::copy(tables.begin(), tables.end(), file.begin() + long((s16 + k16BaseTableSector) * kSector));
            placeStream(file, s16 + k16BaseTableSector + tableSectors, bw16.finish(), pack.lines16Base, pack.closing16Base);
            for (int k = 0; k < 1024; k++) {
                pack.lpt16Base.push_back(lptEntry(il, pack.lines16Base[size_t(4 * k)].syncBit, uint32_t(s16)));
                pack.lpt16Base.push_back(lptEntry(il, pack.lines16Base[size_t(4 * k + 2)].syncBit, uint32_t(s16)));
            }
            storeLpt(file, s16 + k16BaseLptSector, pack.lpt16Base);
            pack.start16BaseFile = int(s16);
            // The end is the last sector that belongs to the section, not the one after it.
            pack.end16BaseFile = int(file.size() / kSector - 1);
            // The IPI block gets disc numbering, while start16BaseFile and end16BaseFile keep the
            // file's own sectors.
            start16 = il.add(uint32_t(s16));
            end16 = il.add(uint32_t(pack.end16BaseFile));
            // Two limits apply: the interleaved end must fit 16 bits, and the file itself may hold
            // at most 32767 sectors.
            if (end16 > 0xFFFF || file.size() / kSector > 32767)
                throw std::invalid_argument("pack too large for 16-bit sector numbers");
        }
    }
    // start16 and end16 are final only here; they stay 0 for a pack without a 16Base section.
    writeIpi(file, options, start16, end16);
    pack.bytes = std::move(file);
    return pack;
}

}  // namespace pcdtest
