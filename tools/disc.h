// Converting every image pack of a disc in worker processes.
#ifndef PCDTOOL_DISC_H
#define PCDTOOL_DISC_H

#include "convert.h"

#include <string>

namespace pcdtool {

// Exit codes: 0 all converted, 1 some failed, 2 nothing could be done.
int runDisc(const std::string &disc, const std::string &outDir, FileKind kind,
            const ConvertOptions &options, int jobs);

}  // namespace pcdtool

#endif
