// An extension state that offers 64Base, for requests that need one: the
// block request reads only its resolution mask.
#ifndef PCD_TESTS_EXTENSIONFIXTURE_H
#define PCD_TESTS_EXTENSIONFIXTURE_H

#include <cstring>

#include "pcdipe.h"
#include "pcdpriv.h"

inline Handle fakeExtension(int16_t mask = 0x20) {
    Handle h = NewHandle(sizeof(PCDipeRec));
    std::memset(*h, 0, sizeof(PCDipeRec));
    reinterpret_cast<PCDipeRec *>(*h)->resolutionMask = mask;
    return h;
}

#endif
