// pcdtool contact and thumbs: contact sheets and thumbnail files of an overview pack.
#ifndef PCDTOOL_SHEET_H
#define PCDTOOL_SHEET_H

#include "naming.h"
#include "overview.h"

#include <string>

namespace pcdtool {

// Exit codes: 0 all written, 1 some thumbnails failed, 2 nothing written.
int runContact(const std::string &in, const std::string &out, picture::FileKind kind, int cols, bool small,
               bool labels, bool force, bool quiet);
// Makes outDir when missing (and removes it again when nothing was written).
int runThumbs(const std::string &in, const std::string &outDir, const picture::OutputType &type, bool small,
              bool force, bool quiet);

}  // namespace pcdtool

#endif
