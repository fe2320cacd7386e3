// A pack of just the header sectors: enough to open, nothing to decode.
#ifndef PCD_FUZZ_MINIPACK_H
#define PCD_FUZZ_MINIPACK_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "pcdformat.h"

namespace pcdfuzz {

inline std::vector<uint8_t> headerOnlyPack(int highest) {
    std::vector<uint8_t> f(kIpiOffset + kSectorBytes, 0);
    uint8_t *ipi = f.data() + kIpiOffset;
    std::memcpy(ipi, "PCD_IPI", 7);
    ipi[kIpiVersion] = 1;  // version 256
    ipi[kIpiAttributes] = uint8_t((highest - 3) << 2);
    return f;
}

}  // namespace pcdfuzz

#endif
