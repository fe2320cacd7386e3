// Image pack class: one Photo CD image pack as a read-only host image with
// one image per resolution (host image i is resolution index i: 96x64 up to
// the highest the pack offers), PhotoYCC, stored orientation.
#ifndef ZE_ZEPCDIMG_H
#define ZE_ZEPCDIMG_H

#include "pcdtoolkit.h"
#include "ze/zeImage.h"

class ZE_EXPORT zePCDImg : public zeFileImg {
public:
    // Always yields an object; status() says whether it is usable.
    zePCDImg(const char *name, const char *mode);

    bool derivesFrom(const zeClassList *record) const override;
    const char *getClassName(int index) const override;
    ~zePCDImg() override;
    int reset() override;
    const char *getDefaultDescription() const override;
    const zeClassList *getClassId() const override;
    // Pages are full-width bands of 16 rows (the whole image for 96x64 and
    // 192x128). Returns 0, or 1 when the page cannot be filled.
    int getPage(void *buffer, zePgCB *pcb) override;
    int setPage(const void *buffer, zePgCB *pcb) override;  // zeStatusReadOnly

    // The open toolkit image (null when the open failed); the object owns it.
    PCDimage toolkitImage() const { return image_; }

    static const zeClassList classRecord;

private:
    int getThumbnail(uint8_t *buffer);
    void layoutOf(const zePgCB &pcb, int32_t *plane, int16_t *column, int32_t *rowBytes) const;

    char *path_ = nullptr;
    PCDimage image_ = nullptr;
};

// Host status for a toolkit status.
ZE_EXPORT int PCDstatusTOzeStatus(PCDstatus status);
// Host orientation for a toolkit rotation (transform code).
ZE_EXPORT int zePCDorientation(int32_t rotation);

#endif  // ZE_ZEPCDIMG_H
