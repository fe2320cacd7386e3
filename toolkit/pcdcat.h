// Overview packs: layout of the file and the table of quadrants.
#ifndef PCDCAT_H
#define PCDCAT_H

#include "pcdpriv.h"

#include <cstdint>

constexpr int32_t kOverviewHeaderBytes = 12;       // signature, version, count
constexpr int32_t kOverviewAttributeBytes = 2036;  // rest of the first sector
constexpr int32_t kOverviewFirstThumbnail = 10240;
constexpr int32_t kOverviewThumbnailBytes = 36864;  // 64 row pairs of 576 bytes
constexpr int32_t kOverviewPairBytes = 576;
constexpr int16_t kOverviewMaxImages = 2036;

// Where quadrant q (1..4) of the stored thumbnail lands after transform t.
extern const uint8_t quadmap[8][4];

#endif  // PCDCAT_H
