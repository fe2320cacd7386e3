/*
 * Collects a picture's rows in memory as packed 8-bit RGB, has a separately loaded module encode
 * them in one piece, and writes the result to file_. The constructor settles whether the picture
 * can be coded at all and leaves its refusal in error_, which writeRows and complete check before
 * doing anything. Rows must arrive from top to bottom, since they are simply appended, and
 * complete encodes only when exactly the full picture has come.
 */
#include "webp.h"

#include "modules.h"

#include <cerrno>
#include <vector>

namespace picture {

namespace {

class WebpSink : public PictureSink {
public:
    WebpSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) : PictureSink(std::move(out)), shape_(shape) {
        // The limits are checked before the module is loaded, and they also bound the reserve
        // below. complete uses lib_ once error_ is empty, so a failed load must leave its words
        // there.
        if (shape.width > kWebpMaxSide || shape.height > kWebpMaxSide)
            error_ = "WebP holds at most " + std::to_string(kWebpMaxSide) + " pixels a side";
        else if (shape.depth != 8 || shape.photoYcc)
            error_ = "WebP holds 8-bit RGB or grey only";
        else if ((lib_ = module<PcdWebpModule>("webp", "WebP output", error_)) != nullptr)
            rgb_.reserve(size_t(shape.width) * size_t(shape.height) * 3);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!error_.empty()) return false;
        const size_t w = size_t(shape_.width);
        for (int r = 0; r < count; ++r) {
            const uint8_t *row = rows + size_t(r) * rowBytes;
            if (shape_.channels == 3) {
                // Only the pixels are copied; padding up to rowBytes is dropped.
                rgb_.insert(rgb_.end(), row, row + 3 * w);
            } else {
                // Grey is tripled: 7, 9 becomes 7, 7, 7, 9, 9, 9.
                for (size_t x = 0; x < w; ++x) rgb_.insert(rgb_.end(), 3, row[x]);
            }
        }
        return true;
    }

protected:
    bool complete() override {
        if (!error_.empty()) return false;
        // The encoder gets a bare pointer and the dimensions, so a short buffer would be read past
        // its end.
        if (rgb_.size() != size_t(shape_.width) * size_t(shape_.height) * 3) {
            error_ = "WebP: the picture's rows are incomplete";
            return false;
        }
        PcdWebpPicture p{};
        p.rgb = rgb_.data();
        p.width = shape_.width;
        p.height = shape_.height;
        p.quality = float(shape_.jpegQuality);
        // A picture without a profile of its own is labelled sRGB.
        p.icc = bytesOf(shape_.icc.empty() ? srgbProfile() : shape_.icc);
        p.exif = bytesOf(shape_.metadata.exif);
        p.xmp = bytesOf(shape_.metadata.xmp);
        PcdBytes out{};
        int detail = 0;
        const int status = lib_->encode(&p, &out, &detail);
        // Swapping with an empty vector gives the memory back before the file is written; clear()
        // would keep the capacity.
        std::vector<uint8_t>().swap(rgb_);
        switch (status) {
        case PCD_WEBP_OK: break;
        case PCD_WEBP_VERSION: error_ = "WebP: the encoder's version does not match"; return false;
        case PCD_WEBP_ENCODER: error_ = "WebP encoder failed (error " + std::to_string(detail) + ")"; return false;
        default: error_ = "WebP: cannot assemble the file's chunks"; return false;
        }
        // Cleared so that an error number found after a short write is not left over from earlier
        // work.
        errno = 0;
        const bool ok = std::fwrite(out.data, 1, out.size, file_) == out.size;
        if (!ok) error_ = encoderFailure("cannot write the WebP file");
        // Runs after a failed write too, and after the message is made, so it cannot disturb
        // errno.
        lib_->release(&out);
        return ok;
    }

private:
    // Borrows the string's bytes; the string must outlive the encode call.
    static PcdBytes bytesOf(const std::string &s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

    PictureShape shape_;
    const PcdWebpModule *lib_ = nullptr;
    std::vector<uint8_t> rgb_;
};

}  // namespace

// Always returns a sink; a picture that cannot be coded fails at its first writeRows or in
// complete.
std::unique_ptr<PictureSink> newWebpSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new WebpSink(std::move(out), shape));
}

}  // namespace picture
