// Class records: every host class has one static record holding its name
// and its parent's record, so that a host can ask an object for its class
// chain without knowing the class.
#ifndef ZE_ZECLASSLIST_H
#define ZE_ZECLASSLIST_H

#include "ze/zeTypes.h"

struct ZE_EXPORT zeClassList {
    const char *name;
    const zeClassList *parent;  // null for a root class

    // Name of the class `index` steps up the chain (0: this class); null
    // when the chain is shorter or the index is negative.
    const char *find(int index) const;
    // True when `record` is this class or one of its ancestors.
    bool find(const zeClassList *record) const;
};

#endif  // ZE_ZECLASSLIST_H
