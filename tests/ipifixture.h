// Hand-made image packs for the foundation tests: sector 0 empty, sector 1
// an Image Pack Information sector, then as many stamped sectors as asked.
#ifndef IPIFIXTURE_H
#define IPIFIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ipifix {

constexpr size_t kSector = 2048;

struct MiniPack {
    uint16_t version = 0x0100;
    uint8_t attributes = 0;  // bits 0-1 rotation, bits 2-3 highest resolution
    uint8_t interleave = 0;  // low 4 bits image sectors, high 4 bits others
    uint16_t start16 = 0, end16 = 0;
    size_t sectors = 2;  // total sectors in the file
    const char *signature = "PCD_IPI";

    // Sectors from 2 on hold bytes that differ from sector to sector, so a
    // read shows where it came from.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f(sectors * kSector, 0);
        for (size_t s = 2; s < sectors; ++s)
            for (size_t k = 0; k < kSector; ++k) f[s * kSector + k] = stamp(s, k);
        if (sectors >= 2) {
            uint8_t *ipi = f.data() + kSector;
            std::memcpy(ipi, signature, std::strlen(signature) < 7 ? std::strlen(signature) : 7);
            ipi[7] = uint8_t(version >> 8);
            ipi[8] = uint8_t(version);
            ipi[1538] = attributes;
            ipi[1539] = uint8_t(start16 >> 8);
            ipi[1540] = uint8_t(start16);
            ipi[1541] = uint8_t(end16 >> 8);
            ipi[1542] = uint8_t(end16);
            ipi[1545] = interleave;
        }
        return f;
    }
    static uint8_t stamp(size_t sector, size_t offset) {
        return uint8_t(sector * 13 + offset * 7 + (offset >> 8));
    }
};

inline uint8_t *ipiOf(std::vector<uint8_t> &file) { return file.data() + kSector; }

}  // namespace ipifix

#endif  // IPIFIXTURE_H
