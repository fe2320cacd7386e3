// Palette map: for each of the 256 palette indices, the caller's colour
// nearest to the colour that the index's bit split stands for.
#include <cstdlib>
#include <cstring>

#include "pcdpriv.h"

namespace {

constexpr int kMapEntries = 256;

// Where the palette fields of either kind of pack live; null when the
// handle is not valid.
struct PaletteFields {
    PCDcolor **map;
    uint16_t *count;
    uint8_t *redBits, *greenBits, *blueBits;
};

bool paletteFields(void *handle, bool overview, PaletteFields &f) {
    if (!validHandle(handle)) return false;
    if (overview) {
        PCDoverviewRec *r = overviewRec(static_cast<PCDoverview>(handle));
        f = {&r->paletteMap, &r->paletteCount, &r->redBits, &r->greenBits, &r->blueBits};
    } else {
        PCDimageRec *r = imageRec(static_cast<PCDimage>(handle));
        f = {&r->paletteMap, &r->paletteCount, &r->redBits, &r->greenBits, &r->blueBits};
    }
    return true;
}

// Level of an index field spread to 0..65535. A channel without index bits
// has a single level: the middle of the range, the least wrong guess for
// any value it may have.
uint32_t spread(uint32_t level, int bits) {
    if (bits == 0) return 65535 / 2;
    return level * 65535 / ((1u << bits) - 1);
}

// Index of the nearest colour: the first strictly nearer colour wins, and one
// closer than 32 ends the search.
PCD_NO_COVERAGE int nearest(const PCDcolor *colors, int count, double R, double G, double B) {
    double best = 3.0 * 65535.0 * 65535.0;
    int chosen = 0;
    for (int k = 0; k < count; ++k) {
        const double dr = colors[k].red - R, dg = colors[k].green - G, db = colors[k].blue - B;
        const double d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            chosen = k;
            if (d < 32.0) break;
        }
    }
    return chosen;
}

}  // namespace

PCDstatus pcdSetColors(void *handle, bool overview, const PCDcolor *colors, uint16_t count,
                       uint8_t redBits, uint8_t greenBits, uint8_t blueBits) {
    PaletteFields f;
    if (!paletteFields(handle, overview, f) || colors == nullptr) return pcdStatusBadArgument;
    // No colours at all leaves nothing to choose from.
    if (count == 0 || count > kMapEntries) return pcdStatusBadArgument;
    if (int(redBits) + greenBits + blueBits != 8) return pcdStatusBadArgument;
    PCDcolor *map = static_cast<PCDcolor *>(std::malloc(kMapEntries * sizeof(PCDcolor)));
    if (map == nullptr) return pcdStatusNoMemory;
    const int gShift = blueBits, rShift = greenBits + blueBits;
    for (int i = 0; i < kMapEntries; ++i) {
        const uint32_t r = uint32_t(i) >> rShift & ((1u << redBits) - 1);
        const uint32_t g = uint32_t(i) >> gShift & ((1u << greenBits) - 1);
        const uint32_t b = uint32_t(i) & ((1u << blueBits) - 1);
        const int k =
            nearest(colors, count, spread(r, redBits), spread(g, greenBits), spread(b, blueBits));
        map[i] = colors[k];
        map[i].red = uint16_t(colors[k].red * 255u / 65535u);
        map[i].green = uint16_t(colors[k].green * 255u / 65535u);
        map[i].blue = uint16_t(colors[k].blue * 255u / 65535u);
    }
    std::free(*f.map);
    *f.map = map;
    *f.count = count;
    *f.redBits = redBits, *f.greenBits = greenBits, *f.blueBits = blueBits;
    return pcdStatusOk;
}

PCDstatus pcdGetColors(void *handle, bool overview, PCDcolor **map, uint16_t *count,
                       uint8_t *redBits, uint8_t *greenBits, uint8_t *blueBits) {
    PaletteFields f;
    if (!paletteFields(handle, overview, f)) return pcdStatusBadArgument;
    if (map == nullptr || count == nullptr || redBits == nullptr || greenBits == nullptr ||
        blueBits == nullptr)
        return pcdStatusBadArgument;
    *map = *f.map;
    if (overview && *f.map == nullptr) {
        // The overview open sets no palette fields: before the first set the
        // overview reports what a freshly opened image pack does.
        *count = 256, *redBits = 3, *greenBits = 3, *blueBits = 2;
        return pcdStatusOk;
    }
    *count = *f.count;
    *redBits = *f.redBits, *greenBits = *f.greenBits, *blueBits = *f.blueBits;
    return pcdStatusOk;
}

PCDstatus PCDsetColors(PCDimage image, const PCDcolor *colors, uint16_t count, uint8_t redBits,
                       uint8_t greenBits, uint8_t blueBits) {
    return pcdSetColors(image, false, colors, count, redBits, greenBits, blueBits);
}

PCDstatus PCDgetColors(PCDimage image, PCDcolor **map, uint16_t *count, uint8_t *redBits,
                       uint8_t *greenBits, uint8_t *blueBits) {
    return pcdGetColors(image, false, map, count, redBits, greenBits, blueBits);
}

PCDstatus PCDOsetColors(PCDoverview overview, const PCDcolor *colors, uint16_t count,
                        uint8_t redBits, uint8_t greenBits, uint8_t blueBits) {
    return pcdSetColors(overview, true, colors, count, redBits, greenBits, blueBits);
}

PCDstatus PCDOgetColors(PCDoverview overview, PCDcolor **map, uint16_t *count, uint8_t *redBits,
                        uint8_t *greenBits, uint8_t *blueBits) {
    return pcdGetColors(overview, true, map, count, redBits, greenBits, blueBits);
}
