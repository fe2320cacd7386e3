// File formats and the registry that loads format modules.
#include "ze/zeFileFormat.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Where the modules lie, relative to the folder holding libze; the
// configured folder serves when libze cannot tell where it was loaded from.
#ifndef ZE_MODULE_RELATIVE_DIR
#define ZE_MODULE_RELATIVE_DIR "ze/modules"
#endif
#ifndef ZE_DEFAULT_MODULE_DIR
#define ZE_DEFAULT_MODULE_DIR "/usr/local/lib/ze/modules"
#endif

// Finds the format that takes a file and opens the file through it, with the formats coming from
// shared libraries loaded at run time. Loading walks a colon-separated folder list, opens each
// library, calls its entry for a format object and registers that object if its name and extension
// are free. Opening matches the file name's extension against the registered formats and hands the
// work to the match. The registry owns both the formats and the library handles, so images made by
// a module must be deleted before the registry goes.
const zeClassList zeFileFormat::classRecord = {"zeFileFormat", nullptr};

zeFileFormat::zeFileFormat(const char *name, const char *extension)
    : name_(name ? name : ""), extension_(extension ? extension : "") {}

zeFileFormat::~zeFileFormat() = default;

zeFileImg *zeFileFormat::openFile(const char *, const char *, const zeSize *, int, int,
                                  const zeSize *) {
    return nullptr;
}

// The order matters: a module format's destructor is code inside its library, so the formats are
// deleted while the libraries are still mapped.
zeFormatRegistry::~zeFormatRegistry() {
    for (zeFileFormat *f : formats_) delete f;
    formats_.clear();
    for (void *m : modules_) dlclose(m);
}

// Beside the library wherever the installation was moved (or was installed
// with a prefix other than the configured one).
const char *zeFormatRegistry::defaultModuleDir() {
    // Worked out once, on the first call, and kept, so the returned pointer stays valid. With the
    // default relative folder, /opt/lib/libze.so gives /opt/lib/ze/modules, /libze.so gives
    // /ze/modules, and a bare libze.so gives ./ze/modules.
    static const std::string dir = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&zeFormatRegistry::defaultModuleDir), &info) == 0 ||
            info.dli_fname == nullptr)
            return std::string(ZE_DEFAULT_MODULE_DIR);
        std::string library = info.dli_fname;
        size_t slash = library.rfind('/');
        std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
        return (folder.empty() ? std::string("/") : folder + "/") + ZE_MODULE_RELATIVE_DIR;
    }();
    return dir.c_str();
}

std::string zeFormatRegistry::moduleDirs() {
    const char *env = std::getenv("ZE_MODULE_PATH");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string(defaultModuleDir());
}

void zeFormatRegistry::note(const std::string &message) {
    messages_.push_back(message);
    if (!quiet_) std::fprintf(stderr, "libze: %s\n", message.c_str());
}

// Returns how many modules were registered, not how many were found. Empty parts of the list are
// skipped, so "a::b" reads a and b, and an empty list loads nothing. A folder that cannot be read
// is noted and the others are still tried.
int zeFormatRegistry::loadModules(const std::string &dirs) {
    int registered = 0;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            note("module directory " + dir + " cannot be read: " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) names.push_back(n);
        }
        closedir(d);
        // readdir gives no fixed order, and the first format to claim a name or extension keeps
        // it. Sorting makes the winner within a folder the same on each run.
        std::sort(names.begin(), names.end());
        for (const std::string &n : names)
            if (loadModule(dir + "/" + n)) ++registered;
    }
    return registered;
}

bool zeFormatRegistry::loadModule(const std::string &path) {
    // Clears an error left by an earlier call, so the reason read below belongs to this dlopen.
    dlerror();
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *why = dlerror();
        note("skipping module " + path + ": cannot be loaded (" + (why ? why : "unknown reason") + ")");
        return false;
    }
    auto entry = reinterpret_cast<zeNewFileFormatProc>(dlsym(module, ZE_MODULE_ENTRY));
    if (entry == nullptr) {
        note("skipping module " + path + ": it has no " ZE_MODULE_ENTRY " entry");
        dlclose(module);
        return false;
    }
    zeFileFormat *format = entry();
    if (format == nullptr) {
        note("skipping module " + path + ": " ZE_MODULE_ENTRY " made no format");
        dlclose(module);
        return false;
    }
    if (!registerFormat(format, module)) {
        dlclose(module);  // registerFormat deleted the format first
        return false;
    }
    return true;
}

// Takes ownership of the format in either case: it is kept on success and deleted on refusal, so
// the caller must not touch it after false. The module handle is kept only on success; on refusal
// it stays the caller's to close. Names are compared exactly, extensions without regard to case.
bool zeFormatRegistry::registerFormat(zeFileFormat *format, void *module) {
    if (format == nullptr) return false;
    std::string why;
    if (format->name().empty() || format->extension().empty())
        why = "it has no name or no extension";
    else if (find(format->name()) != nullptr)
        why = "format " + format->name() + " is already registered";
    else
        for (zeFileFormat *f : formats_)
            if (strcasecmp(f->extension().c_str(), format->extension().c_str()) == 0)
                why = "extension " + format->extension() + " is already taken by " + f->name();
    if (!why.empty()) {
        note("skipping format " + format->name() + ": " + why);
        delete format;
        return false;
    }
    formats_.push_back(format);
    if (module != nullptr) modules_.push_back(module);
    return true;
}

zeFileFormat *zeFormatRegistry::find(const std::string &name) const {
    for (zeFileFormat *f : formats_)
        if (f->name() == name) return f;
    return nullptr;
}

zeFileFormat *zeFormatRegistry::findByExtension(const std::string &fileName) const {
    size_t slash = fileName.rfind('/');
    size_t dot = fileName.rfind('.');
    // A dot before the last slash belongs to a folder: in "scan.v2/img0001" the dot is at 4 and
    // the slash at 7, so the file has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = fileName.substr(dot + 1);
    for (zeFileFormat *f : formats_)
        if (strcasecmp(f->extension().c_str(), ext.c_str()) == 0) return f;
    return nullptr;
}

// The caller owns the returned image. A null result comes with a status saying whether no format
// matched or the open failed. An image can also come back with a status other than success, taken
// from the image itself, so a non-null pointer alone does not prove it usable.
zeFileImg *zeFormatRegistry::openImage(const char *fileName, const char *mode, int *status) {
    int dummy;
    if (status == nullptr) status = &dummy;
    zeFileFormat *format = fileName ? findByExtension(fileName) : nullptr;
    if (format == nullptr) {
        *status = zeStatusNoFormat;
        return nullptr;
    }
    zeFileImg *image = format->openFile(fileName, mode ? mode : "r", nullptr, 0, 0, nullptr);
    *status = image ? image->status() : zeStatusOpenFailed;
    return image;
}
