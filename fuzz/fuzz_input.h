// Reading fuzzer input as parameters, and turning it into files.
#ifndef PCD_FUZZ_INPUT_H
#define PCD_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ftw.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pcdfuzz {

// Takes parameter bytes from the front of the input; zeros once it is used up.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t byte() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
    int range(int lo, int hi) { return lo + int(u16() % unsigned(hi - lo + 1)); }
    const uint8_t *rest() const { return p_; }
    size_t restSize() const { return n_; }
    // Takes up to n bytes of the rest.
    std::string take(size_t n) {
        n = n < n_ ? n : n_;
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        n_ -= n;
        return s;
    }

private:
    const uint8_t *p_;
    size_t n_;
};

// A file in memory, positioned at its start; -1 on failure. Pieces land at
// their offsets; the gaps read as zeros.
inline int memoryFile() { return memfd_create("fuzz", 0); }
inline bool putAt(int fd, const void *data, size_t n, off_t offset) {
    return n == 0 || pwrite(fd, data, n, offset) == ssize_t(n);
}
inline std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A folder for the files of a target, in memory where the machine offers it
// (writing files on a disk for every input costs more than decoding them),
// removed with everything in it when the fuzzer ends.
inline std::string tempFolder(const char *target) {
    static std::string made;
    const char *roots[] = {"/dev/shm", "/tmp"};
    for (const char *root : roots) {
        std::string tmpl = std::string(root) + "/pcdfuzz-" + target + "-XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) {
            made = tmpl;
            break;
        }
    }
    if (made.empty()) std::abort();
    std::atexit([] {
        nftw(made.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
            return remove(path);
        }, 16, FTW_DEPTH | FTW_PHYS);
    });
    return made;
}

}  // namespace pcdfuzz

#endif
