// The format module and the program share one toolkit: a setting the program
// makes is the one the module's toolkit reads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pcdtoolkit.h"

TEST(ModuleToolkit, SharesTheProgramsSettings) {
    void *module = dlopen(ZE_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // Looked up from the module: its own definition, or the one it links.
    auto get = reinterpret_cast<PCDstatus (*)(uint8_t *)>(dlsym(module, "PCDgetDither"));
    ASSERT_NE(get, nullptr);
    for (uint8_t flag : {0, 1}) {
        ASSERT_EQ(PCDsetDither(flag), pcdStatusOk);
        uint8_t seen = 2;
        EXPECT_EQ(get(&seen), pcdStatusOk);
        EXPECT_EQ(seen, flag);
    }
    dlclose(module);
}
