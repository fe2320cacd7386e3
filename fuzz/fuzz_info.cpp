// Disc information files.
#include "fuzz_input.h"
#include "pcdtoolkit.h"

// Parses the raw input as a file by its descriptor path, so the descriptor stays open until the
// read returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = pcdfuzz::memoryFile();
    if (fd < 0) return 0;
    pcdfuzz::putAt(fd, data, size, 0);
    PCDdiscInfo info;
    PCDreadInfoFile(pcdfuzz::fdPath(fd).c_str(), &info);
    close(fd);
    return 0;
}
