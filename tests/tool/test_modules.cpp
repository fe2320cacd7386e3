// Loading the modules: relative to the library that loads them (dladdr) as
// well as to a program, and the one line a module that is not there, not a
// shared object, or not of this pcdtool gives.
// Everything goes through the probe: the picture library exists once in
// the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

struct Probe {
    Probe() {
        handle = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        dir = reinterpret_cast<const char *(*)()>(dlsym(handle, "probeModuleDirectory"));
        load = reinterpret_cast<int (*)(const char *, char *, size_t)>(dlsym(handle, "probeLoad"));
    }
    void *handle = nullptr;
    const char *(*dir)() = nullptr;
    int (*load)(const char *, char *, size_t) = nullptr;
};
const Probe &probe() {
    static const Probe p;
    return p;
}

std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// The probe in build/tools finds build/libexec/pcdtool and loads a real
// module from it.
TEST(Modules, FoundRelativeToTheLibraryThatLoadsThem) {
    unsetenv("PCDTOOL_MODULE_DIR");
    ASSERT_TRUE(probe().dir != nullptr && probe().load != nullptr) << PROBE_PATH;
    // This program lies in a folder without libexec/pcdtool beside it: had
    // the probe gone by the program, it would have named that folder.
    EXPECT_EQ(std::string(probe().dir()), real(MODULE_BUILD_DIR));
    char error[512] = "";
    EXPECT_EQ(probe().load("exr", error, sizeof error), 1) << error;
}

TEST(Modules, OneLineNamesTheModuleAndWhatNeedsIt) {
    ASSERT_TRUE(probe().load != nullptr) << PROBE_PATH;
    setenv("PCDTOOL_MODULE_DIR", FAKE_MODULE_DIR, 1);
    struct Case {
        const char *name, *why;
    } cases[] = {
        {"absent", "pcdtool-absent.so: cannot open shared object file"},
        {"notelf", "pcdtool-notelf.so: "},  // the loader's words for a file that is no shared object
        {"wrongabi", "pcdtool-wrongabi.so: not a module of this pcdtool"},
        {"noentry", "pcdtool-noentry.so: not a module of this pcdtool"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int again = 0; again < 2; ++again) {  // a failure is said again, the same
            char line[1024] = "";
            EXPECT_EQ(probe().load(c.name, line, sizeof line), 0);
            const std::string error = line;
            EXPECT_EQ(error.find(std::string("the probe needs the module pcdtool-") + c.name + " (" + FAKE_MODULE_DIR +
                                 "/" + c.why),
                      0u)
                << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
    unsetenv("PCDTOOL_MODULE_DIR");
}

}  // namespace
