// Huffman tables, line pointer tables and the residual bit stream (stubs).
#include "pcdhuff.h"

Handle chain = nullptr;
const uint16_t Masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
                            0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

Handle PCDHopenCompressor(PCDimage) { return nullptr; }
Handle pcdOpenCompressor(PCDimage, PCDstatus *status) { *status = pcdStatusUnsupported; return nullptr; }
void PCDHcloseCompressor(Handle) {}
PCDstatus PCDskipHuffTable(PCDimage) { return pcdStatusUnsupported; }
Handle compareHuffTables(Handle) { return nullptr; }
int16_t memcmpi(const void *, const void *, int32_t) { return 0; }
void PCDHdeleteHuffHeaders() {}
int16_t PCDloadLpt(PCDimage, int16_t) { return 0; }
int64_t pcdFileBytes(int32_t) { return 0; }
void PCDHpreDecode(PCDcompressor *) {}
int32_t PCDHapply(PCDcompressor *, uint8_t *, int32_t, int32_t count) { return count; }
int32_t PCDHdecode(PCDcompressor *, uint8_t *, int32_t count) { return count; }
int32_t PCDHskip(PCDcompressor *, int32_t count) { return count; }
PCDstatus eateolline(PCDcompressor *, int16_t, int16_t) { return pcdStatusUnsupported; }
void preSearchEol(PCDimage, PCDcompressor *) {}
void PCDHapplyC(const uint8_t *, uint8_t *, int16_t, int16_t, int32_t, int16_t) {}
