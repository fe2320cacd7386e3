// A client of the installed host library: loads the installation's modules
// (ZE_MODULE_PATH unset: the folder beside libze) and opens the pack named.
#include <ze/zeFileFormat.h>

#include <cstdio>
#include <memory>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    zeFormatRegistry registry;
    if (registry.loadModules() < 1) {
        std::fprintf(stderr, "zeclient: no module in %s\n", zeFormatRegistry::moduleDirs().c_str());
        return 1;
    }
    int status = 0;
    std::unique_ptr<zeFileImg> image(registry.openImage(argv[1], "r", &status));
    if (!image || image->formatName() != "PhotoCD" || image->numImages() != 5) {
        std::fprintf(stderr, "zeclient: %s not opened as a 4Base pack (status %d)\n", argv[1], status);
        return 1;
    }
    std::printf("zeclient: ok\n");
    return 0;
}
