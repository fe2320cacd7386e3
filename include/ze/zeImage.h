// Images of the host imaging library.
//
// zeImage holds the attributes every image has and the virtual operations
// a class may override, in a fixed order. zeMemCacheImg serves pixels from
// pages that its subclass fills through getPage and keeps them in a bounded
// cache; getTile assembles any rectangle of the current image from pages.
// zeFileImg is the base of the classes a file format module provides.
//
// Ownership: whoever received an image (from a format's openFile or by
// constructing it) deletes it, through the virtual destructor, before the
// module that made it is unloaded.
#ifndef ZE_ZEIMAGE_H
#define ZE_ZEIMAGE_H

#include "ze/zeClassList.h"
#include "ze/zeTypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ZE_EXPORT zeImage {
public:
    zeImage();
    zeImage(const zeImage &) = delete;
    zeImage &operator=(const zeImage &) = delete;

    // ---- virtual operations, in slot order
    virtual bool derivesFrom(const zeClassList *record) const;
    virtual const char *getClassName(int index) const;
    virtual ~zeImage();
    // Applies the pending changes; every override ends with its parent's.
    virtual int reset();
    virtual int alterAction(int action);
    virtual const char *getDefaultDescription() const;
    virtual const zeClassList *getClassId() const;
    // Rectangles of samples; the buffer holds nz slices of ny rows of nx
    // pixel-interleaved pixels (c samples each).
    virtual int getSubTile3D(int x, int y, int z, int nx, int ny, int nz, void *buffer);
    virtual int setSubTile3D(int x, int y, int z, int nx, int ny, int nz, const void *buffer);
    virtual int copyTileCfg(const zeImage *from);
    virtual int fillTile3D(int x, int y, int z, int nx, int ny, int nz, const void *pixel);
    virtual int seekTile3D(int x, int y, int z);
    // Pins the page holding (x, y, z) and gives its memory and extent; undo
    // with unlockPageSet over the same point.
    virtual int lockTile3D(int x, int y, int z, void **page, zePgCB *pcb);
    // The c samples of the pixel nearest to (x, y), as doubles.
    virtual int evalXY(double x, double y, double *samples);
    // As evalXY with coordinates from 0 to 1 across the image.
    virtual int evalUV(double u, double v, double *samples);
    virtual bool hasPages() const;
    virtual int lockPageSet(int x, int y, int nx, int ny);
    virtual int unlockPageSet(int x, int y, int nx, int ny);
    virtual int hwEval(int operation, void *argument);
    virtual int flush();
    virtual size_t getCacheSize() const;
    // Writes up to `max` page indexes (row-major in the page grid) of the
    // resident pages; returns how many pages are resident.
    virtual int listResident(int *pages, int max) const;
    virtual int getPage(void *buffer, zePgCB *pcb);
    virtual int setPage(const void *buffer, zePgCB *pcb);
    virtual void *allocPage(size_t bytes);
    virtual void freePage(void *page);
    virtual int appendImg(zeImage *other);

    // ---- requests of a client; each checks the word of changeable attributes
    // Selects image `index` (0 .. number of images - 1); marks it pending.
    int setCurrentImg(int index);
    // Asks for a size; the class decides at reset what it can deliver.
    int setSize(const zeSize &size);
    int setChannelOrder(int order);
    // Applies the pending changes (through reset) and gives the status;
    // non-zero means the image is unusable.
    int resetCheck();

    // Pixel-interleaved rectangle of the current image (slice 0).
    int getTile(int x, int y, int nx, int ny, void *buffer) {
        return getSubTile3D(x, y, 0, nx, ny, 1, buffer);
    }

    // ---- attributes
    int status() const { return status_; }
    int dataType() const { return dataType_; }
    int channelOrder() const { return channelOrder_; }
    int colorModel() const { return colorModel_; }
    const std::string &formatName() const { return formatName_; }
    int numImages() const { return numImages_; }
    int currentImg() const { return currentImg_; }
    int orientation() const { return orientation_; }
    const zeSize &size() const { return size_; }
    const zeSize &pageSize() const { return pageSize_; }
    size_t pageBytes() const { return pageBytes_; }
    uint32_t changeable() const { return changeable_; }
    uint32_t pending() const { return pending_; }
    double minValue() const { return minValue_; }
    double maxValue() const { return maxValue_; }

    static const zeClassList classRecord;

protected:
    // Sample range from the data type (full range when `fromType` is 1).
    void initMinMax(int fromType);

    int status_ = zeStatusOk;
    int dataType_ = zeDataByte;
    int channelOrder_ = zeOrderInterleaved;
    int colorModel_ = 0;
    std::string formatName_;
    int numImages_ = 1;
    int currentImg_ = 0;
    int orientation_ = zeOrientStored;
    zeSize size_;
    zeSize pageSize_;
    size_t pageBytes_ = 0;
    uint32_t changeable_ = 0;
    uint32_t pending_ = 0;
    double minValue_ = 0, maxValue_ = 0;
};

class ZE_EXPORT zeMemCacheImg : public zeImage {
public:
    zeMemCacheImg();
    ~zeMemCacheImg() override;

    bool derivesFrom(const zeClassList *record) const override;
    const char *getClassName(int index) const override;
    // Drops every page (the current image or its shape may have changed),
    // clears the pending word and checks the page geometry.
    int reset() override;
    const zeClassList *getClassId() const override;
    int getSubTile3D(int x, int y, int z, int nx, int ny, int nz, void *buffer) override;
    int lockTile3D(int x, int y, int z, void **page, zePgCB *pcb) override;
    int evalXY(double x, double y, double *samples) override;
    int evalUV(double u, double v, double *samples) override;
    bool hasPages() const override;
    int lockPageSet(int x, int y, int nx, int ny) override;
    int unlockPageSet(int x, int y, int nx, int ny) override;
    int flush() override;
    size_t getCacheSize() const override;
    int listResident(int *pages, int max) const override;
    void *allocPage(size_t bytes) override;
    void freePage(void *page) override;

    // Bytes the cache may hold; at least one page is always kept.
    void setCacheLimit(size_t bytes);
    size_t cacheLimit() const { return cacheLimit_; }
    // Pages filled through getPage since construction (for statistics).
    uint64_t pagesRead() const { return pagesRead_; }

    static const zeClassList classRecord;

private:
    struct Page {
        void *data = nullptr;
        zePgCB pcb;
        int pins = 0;
        uint64_t lastUse = 0;
    };
    // Applies pending changes; 0 when pages can be served.
    int ready();
    // Columns and rows of the page grid of the current image.
    int pageColumns() const;
    int pageRows() const;
    // The resident page at grid (column, row), filled on demand; null with
    // *status set when it cannot be filled.
    Page *page(int column, int row, int *status);
    void evict();
    void dropAll();

    std::map<int, Page> pages_;  // by row * pageColumns() + column
    size_t cacheLimit_ = size_t(64) << 20;
    size_t residentBytes_ = 0;
    uint64_t clock_ = 0;
    uint64_t pagesRead_ = 0;
};

// Link of a host list: file images can be chained by their owner.
struct ZE_EXPORT zeLink {
    zeLink *next = nullptr;
};

class ZE_EXPORT zeFileImg : public zeMemCacheImg, public zeLink {
public:
    zeFileImg();
    ~zeFileImg() override;

    bool derivesFrom(const zeClassList *record) const override;
    const char *getClassName(int index) const override;
    const zeClassList *getClassId() const override;

    // Bracket every file access of a page read, failing ones too.
    void beginFileIO();
    void endFileIO();
    int fileIODepth() const { return fileIODepth_; }
    uint64_t fileIOCount() const { return fileIOCount_; }

    static const zeClassList classRecord;

private:
    int fileIODepth_ = 0;
    uint64_t fileIOCount_ = 0;
};

#endif  // ZE_ZEIMAGE_H
