// Requests of the Python binding as toolkit calls, free of Python: the module
// layer makes the arrays and releases the interpreter lock around read().
#ifndef PCDPY_DECODE_H
#define PCDPY_DECODE_H

#include "pcdtoolkit.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcdpy {

// A toolkit call failed: its status, the status's words, the file, and the
// lines the toolkit said while it ran (a failed pass's name).
struct Failure {
    PCDstatus status;
    std::string words;
    std::string path;
    std::vector<std::string> said;
};

// A rectangle of the delivered picture, or the whole of it.
struct Area {
    bool whole = true;
    int left = 0, top = 0, width = 0, height = 0;
};

// resolution 0..6, transform 0..7, format one of pcdFormat*.
struct Request {
    int resolution, transform, format;
    Area area;
};

// What a request delivers: rows of width pixels of channels bytes, packed.
struct Shape {
    int width = 0, height = 0, channels = 3;
};

// What a pack can actually deliver (PCDgetReadable): the readable
// resolutions, the first stored one that is not (-1: none), why, and the
// extension file at fault ("" for the pack itself).
struct Readable {
    int32_t mask = 0;
    int32_t failed = -1;
    PCDstatus status = 0;
    std::string file;
};

// An open image pack. Calls that are wrong for the pack (a resolution it does
// not offer, a rectangle outside the picture, a closed pack) throw
// std::invalid_argument; toolkit failures throw Failure.
class PackReader {
public:
    explicit PackReader(const std::string &path);
    ~PackReader();
    PackReader(const PackReader &) = delete;
    PackReader &operator=(const PackReader &) = delete;
    void close();

    int32_t mask();   // resolutions stored, with the extension's: bit r for resolution r
    int highest();    // highest resolution stored in the pack itself (3..5)
    Readable readable();
    int upright();    // transform that shows the picture upright
    PCDimageInfo info();
    Shape shape(int resolution, int transform, int format, const Area &area);
    // Fills pixels (shape's bytes) as shape() gave it for the same request,
    // in bands on up to `threads` threads (0: picture::decodeThreads()).
    void read(const Request &q, const Shape &shape, uint8_t *pixels, int threads = 1);

private:
    PCDimage image();  // the open handle; caller holds mutex_

    std::mutex mutex_;  // one request at a time on a handle: its settings are the request's
    PCDimage image_ = nullptr;
    // Further handles of the pack for read()'s bands, kept from one read to
    // the next; under spareMutex_, as the bands' threads take and give them.
    std::mutex spareMutex_;
    std::vector<PCDimage> spare_;
    std::string path_;
    std::string staged_;  // extension files taken out of a disc image
    bool extensionOpen_ = false;
    std::vector<std::string> said_;  // the toolkit's lines during the running read
    void checkRead(PCDstatus st);    // check() with them
};

class OverviewReader {
public:
    explicit OverviewReader(const std::string &path);
    ~OverviewReader();
    OverviewReader(const OverviewReader &) = delete;
    OverviewReader &operator=(const OverviewReader &) = delete;
    void close();

    int count();
    std::string packName(int k);  // thumbnail k (from 1): its pack's file name
    int upright(int k);
    Shape shape(int k, const Request &q);
    void read(int k, const Request &q, const Shape &shape, uint8_t *pixels);

private:
    PCDoverview overview();
    void select(int k, const Request &q);

    std::mutex mutex_;
    PCDoverview ov_ = nullptr;
    std::string path_;
};

PCDdiscInfo readDiscInfo(const std::string &path);

}  // namespace pcdpy

#endif
