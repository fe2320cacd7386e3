// Status texts, data sizes and class records.
#include "ze/zeClassList.h"
#include "ze/zeTypes.h"

// Small lookups the rest of the library leans on: wording for status codes, byte sizes for runs of
// samples, and searches up a class's chain of parent records. None keeps state, and values outside
// the known ones get a defined answer instead of an error.
const char *zeStatusText(int status) {
    switch (status) {
    case zeStatusOk: return "success";
    case zeStatusPageFailed: return "a page could not be read";
    case zeStatusBadArgument: return "bad argument";
    case zeStatusNoMemory: return "out of memory";
    case zeStatusBadFile: return "the file's contents are unusable";
    case zeStatusNotChangeable: return "the image does not let this attribute change";
    case zeStatusUnsupported: return "operation not supported";
    case zeStatusFailed: return "failed";
    case zeStatusReadOnly: return "the image is read-only";
    case zeStatusOpenFailed: return "the file could not be opened";
    case zeStatusBadHeader: return "the file has no valid header";
    case zeStatusNoFormat: return "no format takes the file";
    default: return "unknown status";
    }
}

size_t zeDataSize(int dataType, size_t samples) {
    switch (dataType) {
    // Bits are packed over the whole run and rounded up, so 9 samples take 2 bytes.
    case zeDataBit: return (samples + 7) / 8;
    case zeDataByte: return samples;
    case zeDataShort: return samples * 2;
    case zeDataFloat: return samples * 4;
    // Zero marks an unknown type; getSubTile3D tests for it.
    default: return 0;
    }
}

// Index 0 is the class itself and each step goes one parent up: for zeFileImg, 1 gives
// zeMemCacheImg, 2 gives zeImage and 3 gives null.
const char *zeClassList::find(int index) const {
    const zeClassList *c = this;
    for (int i = 0; c != nullptr && i < index; ++i) c = c->parent;
    return index < 0 || c == nullptr ? nullptr : c->name;
}

bool zeClassList::find(const zeClassList *record) const {
    // Compares addresses, not names, so only the very same record object counts as a match. A null
    // record is never found.
    for (const zeClassList *c = this; c != nullptr; c = c->parent)
        if (c == record) return true;
    return false;
}
