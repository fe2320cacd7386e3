// Modules a host must skip without harm.
#include "ze/zeFileFormat.h"

#if defined(ZE_TEST_KIND_nullformat)
extern "C" ZE_EXPORT zeFileFormat *zeNewFileFormat() { return nullptr; }
#else
extern "C" ZE_EXPORT int zeSomethingElse() { return 1; }
#endif
