// Writer of image pack extension trees.
#include "ipewriter.h"

namespace pcdtest {

IpeTree makeIpeTree(const Planes &, const IpeOptions &options) {
    IpeTree tree;
    tree.options = options;
    return tree;
}

bool writeIpeTree(const std::string &, const IpeTree &) { return false; }

}  // namespace pcdtest
