// Test-support writer of image pack extension trees (info.ipe, per
// resolution info.ic and residual files) and the reference of a plane with
// the extension residuals added.
#ifndef IPEWRITER_H
#define IPEWRITER_H

#include "pcdwriter.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pcdtest {

struct IpeOptions {
    uint8_t resolutionMask = 0x20;
    uint32_t seed = 11;
};

struct IpeTree {
    IpeOptions options;
    // Files relative to the extension directory ("info.ipe", "64base/info.ic", ...).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};

IpeTree makeIpeTree(const Planes &base, const IpeOptions &options = {});
bool writeIpeTree(const std::string &extensionDir, const IpeTree &tree);

}  // namespace pcdtest

#endif  // IPEWRITER_H
