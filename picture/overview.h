// An open overview pack, its thumbnails taken one at a time.
#ifndef PICTURE_OVERVIEW_H
#define PICTURE_OVERVIEW_H

#include "convert.h"
#include "discfiles.h"
#include "infile.h"
#include "naming.h"
#include "pcdtoolkit.h"

#include <cerrno>
#include <cstdio>

#include <string>

#include <unistd.h>

namespace picture {

// An open overview pack, its thumbnails taken one at a time.
class Overview {
public:
    Overview() = default;
    // The destructor closes ov_, so a copy would close the same pack a second time.
    Overview(const Overview &) = delete;
    Overview &operator=(const Overview &) = delete;
    ~Overview() {
        if (ov_ != nullptr) PCDOclose(ov_);
    }
    // Opens path; false with what is wrong when it cannot.
    bool open(const std::string &path, std::string &error) {
        PCDstatus st = pcdStatusOk;
        if (insideImage(path)) {
            std::string why;
            const int fd = openDiscFile(path, why);
            if (fd < 0) {
                ov_ = nullptr;
                error = shown(why);
                return false;
            }
            // The descriptor is closed here only when the toolkit refuses it; after success it
            // stays open behind ov_.
            st = PCDOrefOpen(fd, &ov_);
            if (st != pcdStatusOk) close(fd);
        } else {
            st = PCDOopen(path.c_str(), &ov_);
        }
        if (st != pcdStatusOk) {
            // Null keeps the destructor from closing a handle that never opened.
            ov_ = nullptr;
            // Words about the path itself, when there are any, win over the toolkit's status.
            const std::string odd = notRegularWords(path);
            error = shown(path) + ": " +
                    (!odd.empty()               ? odd
                     : st == pcdStatusBadFormat ? std::string("not a Photo CD overview pack [3000]")
                                                : statusWords(st));
            return false;
        }
        PCDOgetCount(ov_, &count_);
        return true;
    }
    int count() const { return count_; }
    // Selects thumbnail k (from 1), upright, RGB, at resolution res.
    PCDstatus select(int k, int res, PCDrect &size, std::string &name) {
        // Needs an open pack. The first call that fails ends the chain, and its status is what the
        // caller gets.
        PCDstatus st = PCDOsetSelect(ov_, int16_t(k));
        if (st == pcdStatusOk) st = PCDOsetResolution(ov_, res);
        if (st == pcdStatusOk) st = PCDOsetFormat(ov_, pcdFormatRGB);
        // One byte between the samples of a pixel and three between pixels: the bytes run R, G, B.
        if (st == pcdStatusOk) st = PCDOsetPlaneColumn(ov_, 1, 3);
        if (st == pcdStatusOk) st = PCDOgetSize(ov_, &size);
        // Zeroed, so name comes out empty when the chain broke before this call.
        char friendName[13] = {};
        if (st == pcdStatusOk) st = PCDOgetFriend(ov_, friendName);
        name = friendName;
        return st;
    }
    // Decodes the thumbnail of the last select, whose size says how many rows buffer must hold,
    // rowBytes apart.
    PCDstatus read(uint8_t *buffer, int32_t rowBytes) { return PCDOgetBlock(ov_, buffer, rowBytes); }

private:
    PCDoverview ov_ = nullptr;
    int16_t count_ = 0;
};

}  // namespace picture

#endif
