// The "PhotoCD" file format of the format module: picks the image pack or
// the overview pack class for a file.
#ifndef ZE_ZEPCDFORMAT_H
#define ZE_ZEPCDFORMAT_H

#include "ze/zeFileFormat.h"

class ZE_EXPORT zePCDformat : public zeFileFormat {
public:
    zePCDformat();
    // Opens existing files only (size must be null); tries the class that
    // the name suggests, then the other one; null when neither takes it.
    zeFileImg *openFile(const char *name, const char *mode, const zeSize *size, int dataType,
                        int channelOrder, const zeSize *pageSize) override;
};

// True when the name ends in "overview.pcd" (case matters).
ZE_EXPORT bool zePCDnamesOverview(const char *name);

extern "C" ZE_EXPORT zeFileFormat *zeNewFileFormat();

#endif  // ZE_ZEPCDFORMAT_H
