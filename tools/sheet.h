// Contact sheets and thumbnail files of an overview pack.
#ifndef PCDTOOL_SHEET_H
#define PCDTOOL_SHEET_H

#include "output.h"

#include <string>

namespace pcdtool {

// Exit codes: 0 all written, 1 some thumbnails failed, 2 nothing written.
int runContact(const std::string &in, const std::string &out, int cols, bool small, bool labels,
               bool force);
int runThumbs(const std::string &in, const std::string &outDir, FileKind kind, bool small,
              bool force);

}  // namespace pcdtool

#endif
