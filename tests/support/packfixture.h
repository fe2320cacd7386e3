// An image pack of the project's writer, in a temporary folder and opened
// through the toolkit: the fixture of the tests and the benchmarks.
#ifndef PCD_PACKFIXTURE_H
#define PCD_PACKFIXTURE_H

#include <string>
#include <vector>

#include "pcdtoolkit.h"
#include "pcdwriter.h"

namespace pcdtest {

struct PackFixture {
    TempDir dir;
    std::string path = dir.path + "/img0001.pcd";
    PCDimage image = nullptr;
    bool written = false;      // whether the last reopen wrote its file
    PCDstatus openStatus = -1;  // what the last reopen's PCDopen said

    // For the tests of the open itself: the file written, not opened.
    struct WriteOnly {};

    PackFixture() = default;
    explicit PackFixture(const std::vector<uint8_t> &bytes) { reopen(bytes); }
    PackFixture(const std::vector<uint8_t> &bytes, WriteOnly) { written = writeFile(path, bytes); }
    ~PackFixture() { close(); }
    PackFixture(const PackFixture &) = delete;
    PackFixture &operator=(const PackFixture &) = delete;

    // Writes bytes as the pack and opens it (closing the image before).
    void reopen(const std::vector<uint8_t> &bytes) {
        close();
        written = writeFile(path, bytes);
        openStatus = PCDopen(path.c_str(), &image);
    }
    void close() {
        if (image) PCDclose(image);
        image = nullptr;
    }
};

}  // namespace pcdtest

#endif  // PCD_PACKFIXTURE_H
