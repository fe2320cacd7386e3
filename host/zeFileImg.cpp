// zeFileImg: the base of the image classes of format modules.
#include "ze/zeImage.h"

// Ties format modules' images into the class chain above the page cache, and counts file work: one
// counter follows nesting, the other grows with each start.
const zeClassList zeFileImg::classRecord = {"zeFileImg", &zeMemCacheImg::classRecord};

zeFileImg::zeFileImg() = default;
zeFileImg::~zeFileImg() = default;

bool zeFileImg::derivesFrom(const zeClassList *record) const { return classRecord.find(record); }
const char *zeFileImg::getClassName(int index) const { return classRecord.find(index); }
const zeClassList *zeFileImg::getClassId() const { return &classRecord; }

void zeFileImg::beginFileIO() {
    ++fileIODepth_;
    ++fileIOCount_;
}

void zeFileImg::endFileIO() {
    // An end without a matching begin leaves the depth at zero.
    if (fileIODepth_ > 0) --fileIODepth_;
}
