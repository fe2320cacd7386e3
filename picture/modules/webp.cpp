// The WebP module: libwebp coding a whole picture, its mux library adding
// the profile and metadata chunks.
#include "abi.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <initializer_list>
#include <utility>

namespace {

// The coded picture with its chunks (the profile, EXIF, XMP).
int assemble(const PcdWebpPicture &p, const uint8_t *bytes, size_t size, PcdBytes *result) {
    // Each step runs only while ok holds, so the first failure skips the rest and all paths meet
    // at the cleanup.
    WebPMux *mux = WebPMuxNew();
    WebPData image = {bytes, size}, out = {nullptr, 0};
    // The 0 means the mux refers to the coded bytes without copying them, so they must outlive it.
    bool ok = mux != nullptr && WebPMuxSetImage(mux, &image, 0) == WEBP_MUX_OK;
    // Chunk names have four characters, hence the space in "XMP ".
    for (const auto &chunk : {std::make_pair("ICCP", p.icc), std::make_pair("EXIF", p.exif), std::make_pair("XMP ", p.xmp)}) {
        if (!ok || chunk.second.size == 0) continue;
        WebPData d = {chunk.second.data, chunk.second.size};
        ok = WebPMuxSetChunk(mux, chunk.first, &d, 1) == WEBP_MUX_OK;
    }
    ok = ok && WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
    if (mux != nullptr) WebPMuxDelete(mux);
    if (!ok) {
        WebPDataClear(&out);
        return PCD_WEBP_MUX;
    }
    // The memory now belongs to the caller, who gives it back through release.
    result->data = out.bytes;
    result->size = out.size;
    return PCD_WEBP_OK;
}

int encode(const PcdWebpPicture *picture, PcdBytes *result, int *detail) {
    const PcdWebpPicture &p = *picture;
    *result = {nullptr, 0};
    WebPConfig config;
    WebPPicture pic;
    // Both calls check that the library fits the headers. Nothing is allocated yet, so returning
    // here leaks nothing.
    if (!WebPConfigPreset(&config, WEBP_PRESET_PHOTO, p.quality) || !WebPPictureInit(&pic)) return PCD_WEBP_VERSION;
    config.method = 4;
    pic.width = p.width;
    pic.height = p.height;
    // The import converts straight to YUV, the form lossy coding works on.
    pic.use_argb = 0;
    WebPMemoryWriter coded;
    WebPMemoryWriterInit(&coded);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &coded;
    // Rows are packed, width × 3 bytes each. A failed import skips the encoder.
    const bool ok = WebPPictureImportRGB(&pic, p.rgb, p.width * 3) && WebPEncode(&config, &pic);
    *detail = int(pic.error_code);
    WebPPictureFree(&pic);
    const int status = ok ? assemble(p, coded.mem, coded.size, result) : PCD_WEBP_ENCODER;
    // Cleared only after assemble, whose mux points into this buffer.
    WebPMemoryWriterClear(&coded);
    return status;
}

// Freeing has to happen in the module, with libwebp's own allocator. The reset makes a second
// release harmless.
void release(PcdBytes *out) {
    WebPData d = {out->data, out->size};
    WebPDataClear(&d);
    *out = {nullptr, 0};
}

const PcdWebpModule kTable = {PCD_MODULE_ABI, encode, release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void *pcdtoolModule(int abi) {
    return abi == PCD_MODULE_ABI ? &kTable : nullptr;
}
