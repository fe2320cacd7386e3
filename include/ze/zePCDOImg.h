// Overview pack class: the overview pack of a disc as a read-only host
// image with one image per thumbnail, 192x128 (chroma brought to full
// resolution) or 96x64 (luminance averaged over 2x2 blocks), PhotoYCC.
#ifndef ZE_ZEPCDOIMG_H
#define ZE_ZEPCDOIMG_H

#include "ze/zeImage.h"

#include <cstdint>

class ZE_EXPORT zePCDOImg : public zeFileImg {
public:
    zePCDOImg(const char *name, const char *mode);
    // On a descriptor the caller opened and positioned at the start of the
    // pack; the object never closes it.
    explicit zePCDOImg(int fd);

    bool derivesFrom(const zeClassList *record) const override;
    const char *getClassName(int index) const override;
    ~zePCDOImg() override;
    // Snaps any size asked for to 96x64 or 192x128.
    int reset() override;
    const char *getDefaultDescription() const override;
    const zeClassList *getClassId() const override;
    // The page is always the whole thumbnail. Returns 0, or 1.
    int getPage(void *buffer, zePgCB *pcb) override;
    int setPage(const void *buffer, zePgCB *pcb) override;  // zeStatusReadOnly

    static const zeClassList classRecord;

private:
    void init();

    char *path_ = nullptr;
    int fd_ = -1;
    uint8_t *attributes_ = nullptr;
};

#endif  // ZE_ZEPCDOIMG_H
