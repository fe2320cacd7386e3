#include "webp.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <cerrno>
#include <vector>

namespace picture {

namespace {

class WebpSink : public PictureSink {
public:
    WebpSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) : PictureSink(std::move(out)), shape_(shape) {
        if (shape.width > kWebpMaxSide || shape.height > kWebpMaxSide)
            error_ = "WebP holds at most " + std::to_string(kWebpMaxSide) + " pixels a side";
        else if (shape.depth != 8 || shape.photoYcc)
            error_ = "WebP holds 8-bit RGB or grey only";
        else
            rgb_.reserve(size_t(shape.width) * size_t(shape.height) * 3);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!error_.empty()) return false;
        const size_t w = size_t(shape_.width);
        for (int r = 0; r < count; ++r) {
            const uint8_t *row = rows + size_t(r) * rowBytes;
            if (shape_.channels == 3) {
                rgb_.insert(rgb_.end(), row, row + 3 * w);
            } else {
                for (size_t x = 0; x < w; ++x) rgb_.insert(rgb_.end(), 3, row[x]);
            }
        }
        return true;
    }

protected:
    bool complete() override {
        if (!error_.empty()) return false;
        if (rgb_.size() != size_t(shape_.width) * size_t(shape_.height) * 3) {
            error_ = "WebP: the picture's rows are incomplete";
            return false;
        }
        WebPConfig config;
        WebPPicture pic;
        if (!WebPConfigPreset(&config, WEBP_PRESET_PHOTO, float(shape_.jpegQuality)) || !WebPPictureInit(&pic)) {
            error_ = "WebP: the encoder's version does not match";
            return false;
        }
        config.method = 4;
        pic.width = shape_.width;
        pic.height = shape_.height;
        pic.use_argb = 0;
        WebPMemoryWriter coded;
        WebPMemoryWriterInit(&coded);
        pic.writer = WebPMemoryWrite;
        pic.custom_ptr = &coded;
        bool ok = WebPPictureImportRGB(&pic, rgb_.data(), shape_.width * 3) && WebPEncode(&config, &pic);
        if (!ok) error_ = "WebP encoder failed (error " + std::to_string(int(pic.error_code)) + ")";
        WebPPictureFree(&pic);
        std::vector<uint8_t>().swap(rgb_);
        if (ok) ok = write(coded.mem, coded.size);
        WebPMemoryWriterClear(&coded);
        return ok;
    }

private:
    // The coded picture with its chunks (the profile, EXIF, XMP) to the file.
    bool write(const uint8_t *bytes, size_t size) {
        WebPMux *mux = WebPMuxNew();
        WebPData image = {bytes, size}, out = {nullptr, 0};
        bool ok = mux != nullptr && WebPMuxSetImage(mux, &image, 0) == WEBP_MUX_OK;
        auto chunk = [&](const char *name, const std::string &data) {
            if (!ok || data.empty()) return;
            WebPData d = {reinterpret_cast<const uint8_t *>(data.data()), data.size()};
            ok = WebPMuxSetChunk(mux, name, &d, 1) == WEBP_MUX_OK;
        };
        chunk("ICCP", shape_.icc.empty() ? srgbProfile() : shape_.icc);
        chunk("EXIF", shape_.metadata.exif);
        chunk("XMP ", shape_.metadata.xmp);
        ok = ok && WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
        if (!ok && error_.empty()) error_ = "WebP: cannot assemble the file's chunks";
        errno = 0;
        if (ok && std::fwrite(out.bytes, 1, out.size, file_) != out.size) {
            error_ = encoderFailure("cannot write the WebP file");
            ok = false;
        }
        WebPDataClear(&out);
        WebPMuxDelete(mux);
        return ok;
    }

    PictureShape shape_;
    std::vector<uint8_t> rgb_;
};

}  // namespace

std::unique_ptr<PictureSink> newWebpSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new WebpSink(std::move(out), shape));
}

}  // namespace picture
