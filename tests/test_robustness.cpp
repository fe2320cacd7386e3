// Bad-input catalogue: damaged packs, overview packs, information files and
// extension trees, each refused with a clear status and no fault.
#include <gtest/gtest.h>

#include "pcdtoolkit.h"
#include "pcdwriter.h"
