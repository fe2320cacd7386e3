// zePCDImg: an image pack as a host image, one image per resolution.
#include "ze/zePCDImg.h"

#include "pcdtoolkit.h"

#include <cstdlib>
#include <cstring>

namespace {

// Toolkit resolution index of each host image.
const int32_t kResolutions[7] = {0, 1, 2, 3, 4, 5, 6};
constexpr int kPageRows = 16;
constexpr int kDefaultImage = 3;  // Base

}  // namespace

const zeClassList zePCDImg::classRecord = {"zePCDImg", &zeFileImg::classRecord};

int PCDstatusTOzeStatus(PCDstatus status) {
    switch (status) {
    case pcdStatusOk: return zeStatusOk;
    case pcdStatusBadFormat:
    case pcdStatusUnsupported: return zeStatusBadFile;
    case pcdStatusNoMemory: return zeStatusNoMemory;
    default: return zeStatusFailed;
    }
}

int zePCDorientation(int32_t rotation) {
    switch (rotation) {
    case 4: return zeOrientCounter;
    case 3: return zeOrientHalfTurn;
    case 7: return zeOrientClockwise;
    default: return zeOrientStored;
    }
}

zePCDImg::zePCDImg(const char *name, const char *mode) {
    if (mode == nullptr || std::strcmp(mode, "r") != 0) {
        status_ = zeStatusReadOnly;
        return;
    }
    PCDimage image = nullptr;
    PCDstatus opened = name != nullptr ? PCDopen(name, &image) : PCDstatus(pcdStatusBadArgument);
    if (opened != pcdStatusOk || image == nullptr) {
        status_ = opened != pcdStatusOk ? PCDstatusTOzeStatus(opened) : int(zeStatusFailed);
        return;
    }
    image_ = image;
    dataType_ = zeDataByte;
    channelOrder_ = zeOrderInterleaved;
    colorModel_ = zeModelPhotoYCC;
    formatName_ = "PhotoCD";
    PCDsetFormat(image_, pcdFormatYCC);  // channel 0 luminance, 1 C1, 2 C2

    // The 96 x 64 image (made here from Base/16), then each resolution from
    // Base/16 up that the pack stores by the toolkit's resolution rule (the
    // 64Base residuals of its extension counted), as far as they run unbroken.
    int32_t pack = 0, mask = 0;
    PCDgetStored(image_, &pack, &mask);
    numImages_ = 1;
    while (numImages_ < 7 && (mask & (1 << numImages_)) != 0) ++numImages_;

    currentImg_ = -1;
    changeable_ |= zeAttrCurrentImg;
    setCurrentImg(kDefaultImage);

    int32_t rotation = 0;
    PCDgetRotation(image_, &rotation);
    orientation_ = zePCDorientation(rotation);
    PCDsetTransform(image_, 0);  // deliver as stored; the host applies the orientation

    path_ = strdup(name);
    status_ = path_ != nullptr ? zeStatusOk : zeStatusNoMemory;
}

zePCDImg::~zePCDImg() {
    std::free(path_);
    if (image_ != nullptr) PCDclose(image_);
}

bool zePCDImg::derivesFrom(const zeClassList *record) const { return classRecord.find(record); }
const char *zePCDImg::getClassName(int index) const { return classRecord.find(index); }
const zeClassList *zePCDImg::getClassId() const { return &classRecord; }
const char *zePCDImg::getDefaultDescription() const { return "Photo CD"; }

int zePCDImg::reset() {
    if ((pending_ & zeAttrCurrentImg) && image_ != nullptr) {
        int32_t r = currentImg_ >= 0 && currentImg_ < numImages_ ? kResolutions[currentImg_] : -1;
        PCDrect whole{};
        if (r < 0 || PCDsetResolution(image_, r) != pcdStatusOk ||
            PCDgetSize(image_, &whole) != pcdStatusOk) {
            status_ = zeStatusFailed;
        } else {
            int width = whole.right - whole.left, height = whole.bottom - whole.top;
            size_ = {width, height, 1, 3};
            pageSize_ = {width, r < 2 ? height : kPageRows, 1, 3};
            pageBytes_ = zeDataSize(dataType_, size_t(pageSize_.x) * pageSize_.y * pageSize_.z * pageSize_.c);
            switch (channelOrder_) {
            case zeOrderInterleaved: PCDsetPlaneColumn(image_, 1, 3); break;
            case zeOrderLine: PCDsetPlaneColumn(image_, width, 1); break;
            case zeOrderPlanes: PCDsetPlaneColumn(image_, width * height, 1); break;
            default: break;
            }
            initMinMax(1);
        }
    }
    return zeMemCacheImg::reset();
}

// Layout of a page of extent pcb.nx x pcb.ny in the channel order: separate
// planes are planes of the page, not of the whole image.
void zePCDImg::layoutOf(const zePgCB &pcb, int32_t *plane, int16_t *column, int32_t *rowBytes) const {
    switch (channelOrder_) {
    case zeOrderLine: *plane = pcb.nx; *column = 1; *rowBytes = 3 * pcb.nx; break;
    case zeOrderPlanes: *plane = pcb.nx * pcb.ny; *column = 1; *rowBytes = pcb.nx; break;
    default: *plane = 1; *column = 3; *rowBytes = 3 * pcb.nx; break;
    }
}

int zePCDImg::getPage(void *buffer, zePgCB *pcb) {
    if (image_ == nullptr || buffer == nullptr || pcb == nullptr || currentImg_ < 0 ||
        currentImg_ >= numImages_)
        return zeStatusPageFailed;
    if (kResolutions[currentImg_] == 0) return getThumbnail(static_cast<uint8_t *>(buffer));

    // The toolkit checks the rectangle against the image; coordinates that do
    // not fit its 16-bit rectangle are refused here.
    if (pcb->x < 0 || pcb->y < 0 || pcb->nx < 0 || pcb->ny < 0 || pcb->x + pcb->nx > size_.x ||
        pcb->y + pcb->ny > size_.y || size_.x > INT16_MAX || size_.y > INT16_MAX)
        return zeStatusPageFailed;
    PCDrect rect{int16_t(pcb->y), int16_t(pcb->x), int16_t(pcb->y + pcb->ny), int16_t(pcb->x + pcb->nx)};
    int32_t plane, rowBytes;
    int16_t column;
    layoutOf(*pcb, &plane, &column, &rowBytes);
    PCDsetPlaneColumn(image_, plane, column);
    beginFileIO();
    PCDstatus status = PCDgetBlock(image_, &rect, static_cast<uint8_t *>(buffer), rowBytes);
    endFileIO();
    return status == pcdStatusOk ? zeStatusOk : zeStatusPageFailed;
}

// The 96x64 picture, whole whatever the page control block says: the
// toolkit's resolution 0 (luminance the rounded mean of each 2x2 Base/16
// block, chroma as stored).
int zePCDImg::getThumbnail(uint8_t *buffer) {
    zePgCB whole{0, 0, size_.x, size_.y};
    PCDrect rect{0, 0, int16_t(size_.y), int16_t(size_.x)};
    int32_t plane, rowBytes;
    int16_t column;
    layoutOf(whole, &plane, &column, &rowBytes);
    PCDsetPlaneColumn(image_, plane, column);
    beginFileIO();
    PCDstatus status = PCDgetBlock(image_, &rect, buffer, rowBytes);
    endFileIO();
    return status == pcdStatusOk ? zeStatusOk : zeStatusPageFailed;
}

int zePCDImg::setPage(const void *, zePgCB *) { return zeStatusReadOnly; }
