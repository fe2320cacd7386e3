// Picture writers for pcdtool: PNG, TIFF, JPEG and PPM/PGM, fed band by band,
// written to a temporary file beside the target and renamed when complete.
#ifndef PCDTOOL_OUTPUT_H
#define PCDTOOL_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace pcdtool {

enum class FileKind { Png, Tiff, Jpeg, Pnm, Pam, Unknown };

// Which kind a name or extension asks for: tools/naming.h.

struct PictureShape {
    int width = 0;
    int height = 0;
    int channels = 3;     // 1 grey, 3 RGB
    int jpegQuality = 92;
    int pngLevel = -1;    // -1: the tuned default
    bool photoYcc = false;  // PhotoYCC samples: only PAM and TIFF can say so
};

// Receives whole rows, top to bottom. finish() completes the file and moves it
// into place; a sink destroyed unfinished removes its temporary file.
class PictureSink {
public:
    virtual ~PictureSink();
    virtual bool writeRows(const uint8_t *rows, int count, size_t rowBytes) = 0;
    // For files whose rows are plain bytes at fixed places (PPM/PGM): the
    // descriptor and the offset of the first row, for other processes to
    // write rows with pwrite; false for encoded kinds.
    virtual bool rowsInPlace(int &fd, long long &firstRow);
    bool finish(std::string &error);
    const std::string &error() const { return error_; }

protected:
    PictureSink(FILE *file, std::string tempPath, std::string finalPath, bool overwrite);
    // Completes the encoder's stream; the file stays open.
    virtual bool complete() = 0;

    FILE *file_;
    std::unique_ptr<char[]> buffer_;  // the stdio buffer of file_, until it is closed
    std::string error_;

private:
    std::string tempPath_;
    std::string finalPath_;
    bool overwrite_;
    bool finished_ = false;
    int lock_ = -1;  // holds the temporary file's lock while finish() moves it
    friend std::unique_ptr<PictureSink> openPicture(const std::string &, FileKind,
                                                    const PictureShape &, bool, std::string &);
};

// Opens a sink for path; an existing file is an error unless overwrite.
std::unique_ptr<PictureSink> openPicture(const std::string &path, FileKind kind,
                                         const PictureShape &shape, bool overwrite,
                                         std::string &error);

// Removes the temporary file of the picture being written when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP), then ends the process.
void installInterruptCleanup();
// What that cleanup does, for other handlers (async-signal-safe).
void removeUnfinishedPicture();

// An ICC profile for sRGB, for TIFF and JPEG (which have no sRGB marker).
const std::string &srgbProfile();

}  // namespace pcdtool

#endif
