// A pack of just the header sectors: enough to open, nothing to decode.
#ifndef PCD_FUZZ_MINIPACK_H
#define PCD_FUZZ_MINIPACK_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace pcdfuzz {

inline std::vector<uint8_t> headerOnlyPack(int highest) {
    std::vector<uint8_t> f(4096, 0);
    uint8_t *ipi = f.data() + 2048;
    std::memcpy(ipi, "PCD_IPI", 7);
    ipi[7] = 1;  // version 256
    ipi[1538] = uint8_t((highest - 3) << 2);
    return f;
}

}  // namespace pcdfuzz

#endif
