// The EXR module: OpenEXR writing half-float RGB through an output stream
// over the sink's own FILE, so that the file takes part in the picture
// library's all-or-nothing finishing.
#include "abi.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>
#include <half.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Passes OpenEXR's output to a FILE that the caller owns: nothing here closes it. Failures leave
// as exceptions, which the functions below turn into a message and a 0 or null.
class FileStream : public Imf::OStream {
public:
    explicit FileStream(FILE *f) : Imf::OStream("output"), f_(f) {}
    void write(const char c[], int n) override {
        if (std::fwrite(c, 1, size_t(n), f_) != size_t(n)) throw std::runtime_error(std::strerror(errno));
    }
    uint64_t tellp() override { return uint64_t(ftello(f_)); }
    // OpenEXR goes back to fill in the table of line offsets once the lines are written, so the
    // FILE must be seekable.
    void seekp(uint64_t pos) override {
        if (fseeko(f_, off_t(pos), SEEK_SET) != 0) throw std::runtime_error(std::strerror(errno));
    }

private:
    FILE *f_;
};

// One open picture. Members are destroyed in reverse order, so the OutputFile goes while its
// stream still exists; keep the stream declared before it.
struct Exr {
    Exr(FILE *f, int width) : stream(f), width(width) {}
    FileStream stream;
    int width;
    std::unique_ptr<Imf::OutputFile> file;  // after the stream, which it writes into
    // Kept between calls, so that blocks of equal size reuse the memory.
    std::vector<half> halves;
};

void say(const std::exception &e, char *error, size_t size) { std::snprintf(error, size, "%s", e.what()); }

void *open(FILE *f, int width, int height, char *error, size_t size) {
    try {
        // Held by a unique_ptr until release, so an exception from the header or the file frees
        // it.
        std::unique_ptr<Exr> exr(new Exr(f, width));
        Imf::Header header(width, height);
        header.compression() = Imf::ZIP_COMPRESSION;
        for (const char *c : {"R", "G", "B"}) header.channels().insert(c, Imf::Channel(Imf::HALF));
        Imf::addChromaticities(header, Imf::Chromaticities());  // 709 primaries, D65
        exr->file.reset(new Imf::OutputFile(exr->stream, header, 1));
        return exr.release();
    } catch (const std::exception &e) {
        say(e, error, size);
        return nullptr;
    }
}

// Takes the next rows from top to bottom. The rows are read as float in place, so rows and
// rowBytes must keep float alignment; rowBytes may be larger than a row's samples.
int write(void *handle, const uint8_t *rows, int count, size_t rowBytes, char *error, size_t size) {
    Exr &exr = *static_cast<Exr *>(handle);
    try {
        const size_t perRow = size_t(exr.width) * 3;
        exr.halves.resize(perRow * size_t(count));
        for (int r = 0; r < count; ++r) {
            const float *in = reinterpret_cast<const float *>(rows + size_t(r) * rowBytes);
            // The conversion rounds to the nearest half; values beyond its range become
            // infinities.
            for (size_t i = 0; i < perRow; ++i) exr.halves[size_t(r) * perRow + i] = half(in[i]);
        }
        const int first = exr.file->currentScanLine();
        char *base = reinterpret_cast<char *>(exr.halves.data()) - ptrdiff_t(first) * ptrdiff_t(perRow * sizeof(half));
        Imf::FrameBuffer fb;
        const char *names[] = {"R", "G", "B"};
        for (int c = 0; c < 3; ++c)
            fb.insert(names[c], Imf::Slice(Imf::HALF, base + c * sizeof(half), 3 * sizeof(half), perRow * sizeof(half)));
        // Set anew for each block, since both the first line and the buffer's address can change.
        exr.file->setFrameBuffer(fb);
        exr.file->writePixels(count);
    } catch (const std::exception &e) {
        say(e, error, size);
        return 0;
    }
    return 1;
}

int finish(void *handle, char *error, size_t size) {
    // Takes ownership, so the handle is gone on success and on failure alike and must not be
    // passed to abandon afterwards.
    std::unique_ptr<Exr> exr(static_cast<Exr *>(handle));
    try {
        exr->file.reset();  // writes the table of line offsets
    } catch (const std::exception &e) {
        say(e, error, size);
        return 0;
    }
    return 1;
}

void abandon(void *handle) {
    Exr *exr = static_cast<Exr *>(handle);
    try {
        // Destroying the file still writes through the stream, so the FILE must stay open until
        // this returns.
        exr->file.reset();
    } catch (...) {
    }
    delete exr;
}

const PcdExrModule kTable = {PCD_MODULE_ABI, open, write, finish, abandon};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void *pcdtoolModule(int abi) {
    return abi == PCD_MODULE_ABI ? &kTable : nullptr;
}
