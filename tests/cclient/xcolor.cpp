// The palette client of xcolor.c, compiled as C++.
#include "xcolor.c"
