// Overview packs: the table of quadrants (the file's layout is in pcdformat.h).
#ifndef PCDCAT_H
#define PCDCAT_H

#include "pcdpriv.h"

#include <cstdint>

// Where quadrant q (1..4) of the stored thumbnail lands after transform t.
extern const uint8_t quadmap[8][4];

#endif  // PCDCAT_H
