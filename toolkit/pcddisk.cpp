// Base-plane line reader of image packs and the overview's line reader.
#include "pcdpriv.h"

#include <cstdlib>

uint8_t TopHalf = 1;

PCDstatus PCDgetLineData(PCDimage, uint8_t *, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDskipLineData(PCDimage, int32_t) { return pcdStatusUnsupported; }

PCDstatus PCDprepareBase(PCDimage, int16_t, uint8_t **lineBuffer) {
    if (lineBuffer) *lineBuffer = nullptr;
    return pcdStatusUnsupported;
}
PCDstatus PCDnextBase(PCDimage, int16_t, uint8_t *, uint8_t **, uint8_t **, uint8_t **) {
    return pcdStatusUnsupported;
}
PCDstatus PCDprepareBaseRaw(PCDimage, int16_t, uint8_t **lineBuffer) {
    if (lineBuffer) *lineBuffer = nullptr;
    return pcdStatusUnsupported;
}
PCDstatus PCDnextBaseRaw(PCDimage, uint8_t *, uint8_t **, uint8_t **, uint8_t **, uint8_t **) {
    return pcdStatusUnsupported;
}
void PCDrelseBase(uint8_t *lineBuffer) { std::free(lineBuffer); }

PCDstatus PCDOprepareDisk(PCDoverview, int16_t, uint8_t **lineBuffer) {
    if (lineBuffer) *lineBuffer = nullptr;
    return pcdStatusUnsupported;
}
PCDstatus PCDOnextDisk(PCDoverview, int16_t, uint8_t *, uint8_t **, uint8_t **, uint8_t **) {
    return pcdStatusUnsupported;
}
void PCDOrelseDisk(uint8_t *lineBuffer) { std::free(lineBuffer); }
