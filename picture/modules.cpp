// Modules found relative to the code that loads them: the running program
// (/proc/self/exe) or the library this code is linked into (dladdr), so that
// a build tree, an installed prefix and a moved installation all work.
#include "modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#ifndef PCD_MODULE_RELDIR
#define PCD_MODULE_RELDIR "."
#endif

namespace picture {

namespace {

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file this code lies in: a shared object by its loaded name, the
// program by its link.
std::string ownFile() {
    Dl_info info;
    link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&ownFile), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
        if (char *real = realpath(map->l_name, nullptr)) {
            std::string path = real;
            std::free(real);
            return path;
        }
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    return n > 0 && size_t(n) < sizeof self ? std::string(self, size_t(n)) : std::string();
}

// The folder's real path; empty when it is none.
std::string realFolder(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    char *real = realpath(path.c_str(), nullptr);
    std::string folder = real != nullptr ? real : path;
    std::free(real);
    return folder;
}

struct Loaded {
    const void *table = nullptr;
    std::string error;
};

}  // namespace

std::string moduleDirectory() {
    if (const char *dir = secure_getenv("PCDTOOL_MODULE_DIR"))
        if (dir[0] != '\0') return dir;
    const std::string here = folderOf(ownFile());
    const std::string beside = realFolder(here + "/" + PCD_MODULE_RELDIR);
    return beside.empty() ? here : beside;
}

const void *moduleTable(const char *name, const char *need, std::string &error) {
    static std::mutex lock;
    static std::map<std::string, Loaded> loaded;  // failures too: they are said again
    std::lock_guard<std::mutex> hold(lock);
    auto found = loaded.find(name);
    if (found == loaded.end()) {
        Loaded l;
        const std::string path = moduleDirectory() + "/pcdtool-" + name + ".so";
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            l.error = why != nullptr ? why : path + ": cannot load";
        } else {
            auto entry = reinterpret_cast<PcdModuleEntry>(dlsym(handle, PCD_MODULE_ENTRY));
            l.table = entry != nullptr ? entry(PCD_MODULE_ABI) : nullptr;
            if (l.table == nullptr) {
                l.error = path + ": not a module of this pcdtool";
                dlclose(handle);
            }
        }
        found = loaded.emplace(name, l).first;
    }
    if (found->second.table == nullptr)
        error = std::string(need) + " needs the module pcdtool-" + name + " (" + found->second.error + ")";
    return found->second.table;
}

}  // namespace picture
