// Image pack extension: finding an image's extension files, reading a
// resolution's index and adding its residuals to a caller's plane.
#include "pcdipe.h"

char S_ipe_path[kIpePathBytes] = "";

PCDstatus PCDsetIPEpath(const char *) { return pcdStatusUnsupported; }
char *PCDmakeIpeFileDir(char *, const char *) { return nullptr; }
PCDstatus PCDIPEinit(PCDimage, const char *) { return pcdStatusUnsupported; }
PCDstatus PCDIPEopen(PCDimage, int32_t) { return pcdStatusUnsupported; }
PCDstatus ReadICRDs(PCDimage) { return pcdStatusUnsupported; }
PCDstatus PCDReadIPE(PCDimage, const PCDrect *, uint8_t *, int32_t, int32_t, int16_t) {
    return pcdStatusUnsupported;
}
PCDstatus createIPEhuffmanTable(PCDipeRec *, int16_t, uint32_t) { return pcdStatusUnsupported; }
int32_t build_16BASE_HQT(uint8_t *, const uint8_t *) { return 0; }
PCDstatus addIPEhuffman(PCDimage, uint8_t *, const PCDrect *, int32_t, int32_t, const PCDicrd *) {
    return pcdStatusUnsupported;
}
PCDstatus makeIPEfilename(const PCDipeRec *, int, char *, uint16_t) { return pcdStatusUnsupported; }
PCDstatus PCDIPEFree(PCDimage) { return pcdStatusOk; }
int16_t pcdIpeResolutionMask(Handle ipeState) {
    return validHandle(ipeState) ? ipeRec(ipeState)->resolutionMask : 0;
}
