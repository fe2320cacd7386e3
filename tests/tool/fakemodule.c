/* Modules that are not of this pcdtool: one built for another ABI number
 * (its entry gives no table), one without the entry. */
#include "modules/abi.h"

#ifdef FAKE_ENTRY
__attribute__((visibility("default"))) const void *pcdtoolModule(int abi) {
    (void)abi;
    return 0;
}
#else
__attribute__((visibility("default"))) int somethingElse(void) { return 1; }
#endif
