// Many image packs converted by worker processes, one pack each: the packs of
// a disc or a folder, or the inputs of one convert command.
#ifndef PCDTOOL_BATCH_H
#define PCDTOOL_BATCH_H

#include "convert.h"
#include "naming.h"

#include <string>
#include <vector>

namespace pcdtool {

enum class Verbosity { Quiet, Normal, Verbose };

struct BatchSettings {
    picture::OutputType type;
    std::string namePattern = "{name}";  // the extension is added
    int jobs = 1;
    bool skipExisting = false;
    bool exactRes = false;  // refuse a pack that stores less than --res
    // Each disc's pictures in a folder of its own when the packs come from
    // several discs (disc): the disc's serial, or its folder's name.
    bool discFolders = false;
    Verbosity verbosity = Verbosity::Normal;
};

// The resolution a batch converts a pack at (picture::chooseResolution), the
// note naming the pack. False with a message when the pack cannot be opened
// or gives nothing.
bool chooseResolution(const std::string &pack, const picture::ConvertOptions &options, int &resolution,
                      std::string &note, bool &degraded, std::string &error);

// Converts packs into outDir (made when missing; removed again when nothing
// was written into it). Exit codes: 0 all converted or skipped, 1 some
// failed, 2 the folder cannot be made or a worker cannot start.
int runBatch(const std::vector<std::string> &packs, const std::string &outDir, const picture::ConvertOptions &options,
             const BatchSettings &settings);

}  // namespace pcdtool

#endif
