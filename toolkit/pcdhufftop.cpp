// Resolution upgrade passes (stubs).
#include "pcdhuff.h"

PCDstatus PCDDogetHuffLengths(PCDimage, int16_t lengths[4]) {
    for (int i = 0; i < 4; i++) lengths[i] = 0;
    return pcdStatusUnsupported;
}
PCDstatus PCDapply4TV(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDapply16TVy(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDapply16TVc(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t) { return pcdStatusUnsupported; }
void PCD4on1664(uint8_t *, const uint8_t *, int16_t, int16_t, int32_t, int16_t) {}
void PCD16on64(uint8_t *, int16_t, int16_t, const uint8_t *, int32_t, int32_t) {}
