// zeImage: attributes, client requests and the default operations.
#include "ze/zeImage.h"

#include <cmath>
#include <limits>
#include <new>

// Holds an image's attributes and the fallback behaviour of its operations. A setter checks a
// request against the attributes the image lets change, stores it and marks it in pending_;
// resetCheck later runs reset to apply what is marked. Several changes can thus be gathered into
// one reset. The operations here do no pixel work and mostly answer with a status, so a subclass
// supplies the ones it supports.
const zeClassList zeImage::classRecord = {"zeImage", nullptr};

zeImage::zeImage() = default;
zeImage::~zeImage() = default;

bool zeImage::derivesFrom(const zeClassList *record) const { return classRecord.find(record); }
const char *zeImage::getClassName(int index) const { return classRecord.find(index); }
const zeClassList *zeImage::getClassId() const { return &classRecord; }
const char *zeImage::getDefaultDescription() const { return "image"; }

int zeImage::reset() {
    pending_ = 0;
    return status_;
}

int zeImage::alterAction(int) { return zeStatusOk; }

// Of these defaults, reading a tile is unsupported while writing one is refused as read-only, so
// callers can tell the two apart by status.
int zeImage::getSubTile3D(int, int, int, int, int, int, void *) { return zeStatusUnsupported; }
int zeImage::setSubTile3D(int, int, int, int, int, int, const void *) { return zeStatusReadOnly; }
int zeImage::copyTileCfg(const zeImage *from) {
    if (from == nullptr) return zeStatusBadArgument;
    pageSize_ = from->pageSize_;
    // The byte count uses this image's own data type, not that of the source: a page of 64 x 16 x
    // 1 x 3 taken from a byte image becomes 6144 bytes here if this one holds shorts.
    pageBytes_ = zeDataSize(dataType_, size_t(pageSize_.x) * pageSize_.y * pageSize_.z * pageSize_.c);
    return zeStatusOk;
}
int zeImage::fillTile3D(int, int, int, int, int, int, const void *) { return zeStatusReadOnly; }
int zeImage::seekTile3D(int, int, int) { return zeStatusOk; }
int zeImage::lockTile3D(int, int, int, void **, zePgCB *) { return zeStatusUnsupported; }
int zeImage::evalXY(double, double, double *) { return zeStatusUnsupported; }
int zeImage::evalUV(double, double, double *) { return zeStatusUnsupported; }
bool zeImage::hasPages() const { return false; }
int zeImage::lockPageSet(int, int, int, int) { return zeStatusUnsupported; }
int zeImage::unlockPageSet(int, int, int, int) { return zeStatusUnsupported; }
int zeImage::hwEval(int, void *) { return zeStatusUnsupported; }
int zeImage::flush() { return zeStatusOk; }
size_t zeImage::getCacheSize() const { return 0; }
int zeImage::listResident(int *, int) const { return 0; }
int zeImage::getPage(void *, zePgCB *) { return zeStatusPageFailed; }
int zeImage::setPage(const void *, zePgCB *) { return zeStatusReadOnly; }
// Returns null instead of throwing when memory runs out. A class that replaces allocPage must
// replace freePage with its match.
void *zeImage::allocPage(size_t bytes) { return ::operator new(bytes, std::nothrow); }
void zeImage::freePage(void *page) { ::operator delete(page); }
int zeImage::appendImg(zeImage *) { return zeStatusUnsupported; }

int zeImage::setCurrentImg(int index) {
    // This test comes first, so an image with a fixed choice refuses even the index it already
    // shows.
    if (!(changeable_ & zeAttrCurrentImg)) return zeStatusNotChangeable;
    if (index < 0 || index >= numImages_) return zeStatusBadArgument;
    if (index != currentImg_) {
        currentImg_ = index;
        pending_ |= zeAttrCurrentImg;
    }
    return zeStatusOk;
}

int zeImage::setSize(const zeSize &size) {
    if (size.x < 1 || size.y < 1 || size.z < 1 || size.c < 1) return zeStatusBadArgument;
    uint32_t changed = 0;
    if (size.x != size_.x) changed |= zeAttrSizeX;
    if (size.y != size_.y) changed |= zeAttrSizeY;
    if (size.z != size_.z) changed |= zeAttrSizeZ;
    if (size.c != size_.c) changed |= zeAttrSizeC;
    // All or nothing: if x and c differ but only x may change, the call fails and size_ keeps its
    // old values. Asking for the present size passes even when nothing is changeable.
    if ((changed & changeable_) != changed) return zeStatusNotChangeable;
    size_ = size;
    pending_ |= changed;
    return zeStatusOk;
}

int zeImage::setChannelOrder(int order) {
    if (order != zeOrderInterleaved && order != zeOrderLine && order != zeOrderPlanes)
        return zeStatusBadArgument;
    if (order == channelOrder_) return zeStatusOk;
    if (!(changeable_ & zeAttrChannelOrder)) return zeStatusNotChangeable;
    channelOrder_ = order;
    pending_ |= zeAttrChannelOrder;
    return zeStatusOk;
}

int zeImage::resetCheck() {
    // A failed status sticks: reset is not tried again, and the pending marks stay set.
    if (pending_ != 0 && status_ == zeStatusOk) reset();
    return status_;
}

void zeImage::initMinMax(int fromType) {
    if (fromType != 1) return;
    switch (dataType_) {
    case zeDataBit: minValue_ = 0; maxValue_ = 1; break;
    case zeDataByte: minValue_ = 0; maxValue_ = 255; break;
    case zeDataShort: minValue_ = 0; maxValue_ = 65535; break;
    default:
        // The lowest float is the negated maximum, since min() would give the smallest positive
        // normal value.
        minValue_ = -std::numeric_limits<float>::max();
        maxValue_ = std::numeric_limits<float>::max();
    }
}
