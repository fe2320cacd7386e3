// Block requests of image packs: checks, the base road, the interpolated
// road, and the progress and abort poller.
#include "pcdpriv.h"

uint8_t pcdFirstProgress = 0;
int16_t pcdLastNumerator = 0;
int32_t pcdLastTime = 0;
uint8_t Use16CResidOn4Base = 0;

PCDstatus PCDdoCallbacks(PCDimage, int16_t) { return pcdStatusOk; }

PCDstatus PCDgetBlock(PCDimage image, const PCDrect *, uint8_t *buffer, int32_t) {
    if (!validHandle(image) || !buffer) return pcdStatusBadArgument;
    return pcdStatusUnsupported;
}
