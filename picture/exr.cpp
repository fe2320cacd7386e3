// The EXR sink: rows handed to the EXR module (modules/exr.cpp), which
// writes them through the sink's own FILE.
#include "exr.h"

#include "modules.h"

namespace picture {

namespace {

// A sink whose state hangs on exr_: it is non-null from a successful open until complete() or the
// destructor gives it up, and writeRows() and complete() return false while it is null. Module
// messages arrive in a local 256-byte buffer and are copied into error_.
class ExrSink : public PictureSink {
public:
    // A constructor has no result to return, so a refusal is left in error_ with exr_ still null.
    ExrSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) : PictureSink(std::move(out)) {
        if (shape.channels != 3 || shape.depth != 32) {
            error_ = "EXR output takes RGB floats";
            return;
        }
        lib_ = module<PcdExrModule>("exr", "EXR output", error_);
        if (lib_ == nullptr) return;
        char why[256] = "";
        exr_ = lib_->open(file_, shape.width, shape.height, why, sizeof why);
        if (exr_ == nullptr) error_ = why;
    }
    ~ExrSink() override {
        if (exr_ != nullptr) lib_->abandon(exr_);
    }
    bool writeRows(const uint8_t *rows, int count, size_t rowBytes) override {
        if (exr_ == nullptr) return false;
        char why[256] = "";
        if (lib_->write(exr_, rows, count, rowBytes, why, sizeof why)) return true;
        error_ = why;
        return false;
    }

protected:
    bool complete() override {
        if (exr_ == nullptr) return false;
        char why[256] = "";
        // The handle leaves exr_ before finish runs, so the destructor does not abandon one that
        // finish has already taken, even when finish fails.
        void *exr = exr_;
        exr_ = nullptr;
        if (lib_->finish(exr, why, sizeof why)) return true;
        error_ = why;
        return false;
    }

private:
    const PcdExrModule *lib_ = nullptr;
    void *exr_ = nullptr;
};

}  // namespace

std::unique_ptr<PictureSink> newExrSink(std::unique_ptr<ByteSink> out, const PictureShape &shape) {
    return std::unique_ptr<PictureSink>(new ExrSink(std::move(out), shape));
}

}  // namespace picture
