// The "PhotoCD" format object and the module's entry.
#include "ze/zePCDformat.h"

#include "ze/zePCDImg.h"
#include "ze/zePCDOImg.h"

#include <cstring>
#include <new>

namespace {

const char kOverviewTail[] = "overview.pcd";

// A new object of either class; null when it cannot be allocated.
zeFileImg *makeImage(bool overview, const char *name, const char *mode) {
    if (overview) return new (std::nothrow) zePCDOImg(name, mode);
    return new (std::nothrow) zePCDImg(name, mode);
}

// The object when it is usable; otherwise it is deleted and null returned.
zeFileImg *keepIfUsable(zeFileImg *image) {
    if (image != nullptr && image->resetCheck() != zeStatusOk) {
        delete image;
        return nullptr;
    }
    return image;
}

}  // namespace

bool zePCDnamesOverview(const char *name) {
    if (name == nullptr) return false;
    size_t length = std::strlen(name), tail = sizeof kOverviewTail - 1;
    return length >= tail && std::strcmp(name + length - tail, kOverviewTail) == 0;
}

zePCDformat::zePCDformat() : zeFileFormat("PhotoCD", "pcd") { formatData_ = nullptr; }

zeFileImg *zePCDformat::openFile(const char *name, const char *mode, const zeSize *size, int, int,
                                 const zeSize *) {
    if (size != nullptr) return nullptr;  // existing files only; nothing is ever created
    bool overview = zePCDnamesOverview(name);
    zeFileImg *image = keepIfUsable(makeImage(overview, name, mode));
    if (image == nullptr) image = keepIfUsable(makeImage(!overview, name, mode));
    return image;
}

extern "C" zeFileFormat *zeNewFileFormat() { return new (std::nothrow) zePCDformat(); }
