// Loading pcdtool's modules (modules/abi.h): the libraries that only some
// outputs need, loaded from the installation's module folder the first time
// an output asks for them, so that every other run links none of them.
#ifndef PICTURE_MODULES_H
#define PICTURE_MODULES_H

#include "modules/abi.h"

#include <string>

namespace picture {

// The folder the modules are loaded from: PCDTOOL_MODULE_DIR when set, else
// the folder of the server program beside the running program (or library)
// and where that folder is not, the running program's own folder (the
// server program lives among the modules).
std::string moduleDirectory();

// The table of module `name` (pcdtool-NAME.so), loaded once per process;
// null with one line in error naming the module and `need`, what asks for it
// ("EXR output").
const void *moduleTable(const char *name, const char *need, std::string &error);

template <class Table> const Table *module(const char *name, const char *need, std::string &error) {
    return static_cast<const Table *>(moduleTable(name, need, error));
}

}  // namespace picture

#endif
