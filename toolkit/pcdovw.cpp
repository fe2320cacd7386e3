// Overview packs: open, close, attributes, buffered reading, block requests.
#include "pcdcat.h"

const uint8_t quadmap[8][4] = {
    {1, 2, 3, 4}, {3, 4, 1, 2}, {2, 1, 4, 3}, {4, 3, 2, 1},
    {3, 1, 4, 2}, {1, 3, 2, 4}, {4, 2, 3, 1}, {2, 4, 1, 3},
};

PCDstatus PCDOopen(const char *, PCDoverview *o) { if (o) *o = nullptr; return pcdStatusUnsupported; }
PCDstatus PCDOrefOpen(int32_t, PCDoverview *o) { if (o) *o = nullptr; return pcdStatusUnsupported; }
PCDstatus PCDOclose(PCDoverview) { return pcdStatusUnsupported; }
PCDstatus PCDOrefClose(PCDoverview) { return pcdStatusUnsupported; }
PCDstatus PCDOgetCount(PCDoverview, int16_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOgetSelect(PCDoverview, int16_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOsetSelect(PCDoverview, int16_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetRotation(PCDoverview, int32_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOgetTransform(PCDoverview, int32_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOsetTransform(PCDoverview, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetResolution(PCDoverview, int32_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOsetResolution(PCDoverview, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetFormat(PCDoverview, int32_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOsetFormat(PCDoverview, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetPlaneColumn(PCDoverview, int32_t *, int16_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOsetPlaneColumn(PCDoverview, int32_t, int16_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetBytesPerRow(PCDoverview, int16_t, int32_t *) { return pcdStatusUnsupported; }
PCDstatus PCDOgetSize(PCDoverview, PCDrect *) { return pcdStatusUnsupported; }
PCDstatus PCDOgetFriend(PCDoverview, char *) { return pcdStatusUnsupported; }
PCDstatus PCDOgetQuadRect(PCDoverview, int32_t, PCDrect *) { return pcdStatusUnsupported; }
PCDstatus PCDOreadSome(PCDoverview, void *, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDOsetMark(PCDoverview, int32_t, int16_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetBlock(PCDoverview, uint8_t *, int32_t) { return pcdStatusUnsupported; }
PCDstatus PCDOgetBlockR(PCDoverview, const PCDrect *, uint8_t *, int32_t) { return pcdStatusUnsupported; }
