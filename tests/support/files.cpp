// Files and temporary folders for tests.
#include "pcdwriter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pcdtest {

// Stores test bytes on disk, hands out a scratch folder that lives as long as its object, and
// damages byte vectors in memory by cutting or patching them.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pcdtest-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void truncateAt(std::vector<uint8_t> &file, size_t length) {
    if (length < file.size()) file.resize(length);
}

void overwrite(std::vector<uint8_t> &file, size_t offset, const std::vector<uint8_t> &bytes) {
    // A patch past the end grows the file, zero-filling any gap.
    if (file.size() < offset + bytes.size()) file.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), file.begin() + long(offset));
}

}  // namespace pcdtest
