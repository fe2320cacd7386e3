// The EXR sink: the file is written through an OpenEXR output stream over the
// sink's own FILE, so it takes part in the all-or-nothing finishing.
#include "exr.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>
#include <half.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace picture {

namespace {

class FileStream : public Imf::OStream {
public:
    explicit FileStream(FILE *f) : Imf::OStream("output"), f_(f) {}
    void write(const char c[], int n) override {
        if (std::fwrite(c, 1, size_t(n), f_) != size_t(n)) throw std::runtime_error(std::strerror(errno));
    }
    uint64_t tellp() override { return uint64_t(ftello(f_)); }
    void seekp(uint64_t pos) override {
        if (fseeko(f_, off_t(pos), SEEK_SET) != 0) throw std::runtime_error(std::strerror(errno));
    }

private:
    FILE *f_;
};

class ExrSink : public PictureSink {
public:
    ExrSink(std::unique_ptr<ByteSink> out, const PictureShape &shape)
        : PictureSink(std::move(out)), stream_(file_), width_(shape.width) {
        if (shape.channels != 3 || shape.depth != 32) {
            error_ = "EXR output takes RGB floats";
            return;
        }
        try {
            Imf::Header header(shape.width, shape.height);
            header.compression() = Imf::ZIP_COMPRESSION;
            for (const char *c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
            Imf::addChromaticities(header, Imf::Chromaticities());  // 709 primaries, D65
            exr_.reset(new Imf::OutputFile(stream_, header, 1));
        } catch (const std::exception &e) {
            error_ = e.what();
        }
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (!exr_) return false;
        const size_t perRow = size_t(width_) * 3;
        halves_.resize(perRow * size_t(count));
        for (int r = 0; r < count; ++r) {
            const float *in = reinterpret_cast<const float *>(rows + size_t(r) * rowBytes);
            for (size_t i = 0; i < perRow; ++i) halves_[size_t(r) * perRow + i] = half(in[i]);
        }
        try {
            const int first = exr_->currentScanLine();
            char *base = reinterpret_cast<char *>(halves_.data()) -
                         ptrdiff_t(first) * ptrdiff_t(perRow * sizeof(half));
            Imf::FrameBuffer fb;
            const char *names[] = {"R", "G", "B"};
            for (int c = 0; c < 3; ++c)
                fb.insert(names[c], Imf::Slice(Imf::HALF, base + c * sizeof(half), 3 * sizeof(half),
                                               perRow * sizeof(half)));
            exr_->setFrameBuffer(fb);
            exr_->writePixels(count);
        } catch (const std::exception &e) {
            error_ = e.what();
            return false;
        }
        return true;
    }

protected:
    bool complete() override {
        if (!exr_) return false;
        try {
            exr_.reset();  // writes the table of line offsets
        } catch (const std::exception &e) {
            error_ = e.what();
            return false;
        }
        return true;
    }

private:
    FileStream stream_;
    int width_;
    std::unique_ptr<Imf::OutputFile> exr_;
    std::vector<half> halves_;
};

}  // namespace

std::unique_ptr<PictureSink> newExrSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new ExrSink(std::move(out), shape));
}

}  // namespace picture
