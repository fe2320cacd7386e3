// A library that writes pictures, as a library caller of the picture library
// would be: it lies in tools/ of the build tree, so its modules are found
// relative to it (build/libexec/pcdtool), not to the program that loads it.
#include "modules.h"

#include <string>

extern "C" __attribute__((visibility("default"))) const char *probeModuleDirectory() {
    static std::string dir;
    dir = picture::moduleDirectory();
    return dir.c_str();
}

// 1 when the module's table loads; else 0 with the message in error.
extern "C" __attribute__((visibility("default"))) int probeLoad(const char *name, char *error, size_t size) {
    std::string why;
    if (picture::moduleTable(name, "the probe", why) != nullptr) return 1;
    snprintf(error, size, "%s", why.c_str());
    return 0;
}
