// Packs for the tests of a picture decoded in bands on threads.
#ifndef PCD_TESTS_BANDFIXTURES_H
#define PCD_TESTS_BANDFIXTURES_H

#include <string>

#include "pcdwriter.h"

// A 16Base pack without its last eighth (the last rows of 16Base fail) in
// dir; its path.
inline std::string writeCutPack(const std::string &dir) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    pcdtest::Pack pack = pcdtest::makeImagePack(o);
    pcdtest::truncateAt(pack.bytes, pack.bytes.size() - pack.bytes.size() / 8);
    const std::string path = dir + "/cut.pcd";
    return pcdtest::writeFile(path, pack.bytes) ? path : "";
}

#endif
