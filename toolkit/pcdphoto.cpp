// Image packs: open and close, the sector buffer and file reading, the
// interleave conversions, the image attributes and the information files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "pcdfiles.h"
#include "pcdipe.h"
#include "pcdpriv.h"
#include "pcdthread.h"

char ippath[256];
uint8_t gDitherFlag = 1;

namespace {

// The open's path buffer: ippath, or the thread's own (see pcdthread.h).
thread_local char ownPath[sizeof ippath];
char *openPath(const PCDcallScope &scope) { return pcdScoped(scope, ippath, ownPath); }

constexpr int16_t kToolkitVersion = 2;
constexpr char kInternalVersion[] = "pcdtoolkit 1.0 2026";
static_assert(sizeof kInternalVersion == 20, "19 characters and a NUL");

// The whole path PCDopen was given, for the extension probe when it is too
// long for ippath; null outside PCDopen.
thread_local const char *tOpenPath = nullptr;

// Offsets inside the Image Pack Information sector (the others: pcdformat.h).
constexpr int kIpiSba = 225;          // signature 3, revision 2, command 1, values 6

int16_t storedWidth(int32_t resolution) { return int16_t(pcdStoredWidth(resolution)); }
int16_t storedHeight(int32_t resolution) { return int16_t(pcdStoredHeight(resolution)); }

// imageRect for a resolution and transform: a quarter turn swaps the sides.
void setImageRect(PCDimageRec &rec) {
    int16_t w = storedWidth(rec.resolution), h = storedHeight(rec.resolution);
    bool turned = (rec.transform & 4) != 0;
    rec.imageRect.top = 0;
    rec.imageRect.left = 0;
    rec.imageRect.bottom = turned ? w : h;
    rec.imageRect.right = turned ? h : w;
}

// Reads up to length bytes, retrying partial reads; *got is what arrived.
PCDstatus readFull(int fd, uint8_t *dest, size_t length, size_t *got) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, dest + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *got = done;
            return pcdSystemStatus();
        }
        if (n == 0) break;
        done += size_t(n);
    }
    *got = done;
    return pcdStatusOk;
}

// Reads one window of four sectors at the file position; bytes the file
// does not hold read as zeros so a damaged pack decodes deterministically.
void readWindow(PCDimageRec &rec) {
    size_t got = 0;
    readFull(rec.fileDesc, rec.secBuf, kSecBufBytes, &got);
    if (got < size_t(kSecBufBytes)) std::memset(rec.secBuf + got, 0, kSecBufBytes - got);
}

int32_t rotationCode(uint8_t attributes) {
    static const int32_t codes[4] = {0, 4, 3, 7};
    return codes[attributes & 3];
}

// Sector number as stored (with interleave) to the pack file's numbering.
uint16_t withoutInterleave(uint16_t sector, int16_t image, int16_t other) {
    PCDremoveInterleave(&sector, 1, image, other);
    return sector;
}

void releasePartial(Handle record) {
    PCDimageRec &rec = *reinterpret_cast<PCDimageRec *>(*record);
    if (rec.yccTables != nullptr) pcdDisposeColorRec(rec.yccTables);
    if (rec.ipeState != nullptr) DisposHandle(rec.ipeState);
    if (rec.secBuf != nullptr) PCDrelsesecbuf(reinterpret_cast<PCDimage>(record));
    DisposHandle(record);
}

// A handle whose block is all zeros; null when either allocation fails.
Handle newZeroedHandle(size_t size) {
    Handle h = NewHandle(int32_t(size));
    if (h != nullptr && *h == nullptr) {
        DisposHandle(h);
        h = nullptr;
    }
    if (h != nullptr) std::memset(*h, 0, size);
    return h;
}

// What makes sector 1 an Image Pack Information sector this toolkit reads.
PCDstatus checkIpi(const uint8_t *ipi, uint16_t *version) {
    if (!PCDstrneq(ipi, "PCD_IPI", 7)) return pcdStatusBadFormat;
    *version = be16(ipi + kIpiVersion);
    if (PCDstatus status = PCDdiskVersionCheck(*version); status != pcdStatusOk) return status;
    if ((ipi[kIpiAttributes] & 12) == 12) return pcdStatusUnsupported;  // reserved code
    // Groups without image sectors cannot be numbered (and would divide by
    // zero when sector numbers are converted back).
    if ((ipi[kIpiInterleave] & 15) == 0 && (ipi[kIpiInterleave] >> 4) != 0)
        return pcdStatusBadFormat;
    return pcdStatusOk;
}

// The record's parts and defaults before sector 1 is read.
PCDstatus prepareRecord(PCDimage img, bool tryExtension) {
    PCDimageRec &rec = *imageRec(img);
    rec.yccTables = pcdNewColorRec();
    if (rec.yccTables == nullptr) return pcdStatusNoMemory;
    if (tryExtension) {
        rec.ipeState = newZeroedHandle(sizeof(PCDipeRec));
        if (rec.ipeState == nullptr) return pcdStatusNoMemory;
    }
    rec.highestResolution = 3;
    rec.resolution = 3;
    rec.format = pcdFormatRGB;
    rec.transform = 0;
    rec.planeBytes = 1;
    rec.columnBytes = 3;
    setImageRect(rec);
    rec.paletteCount = 256;
    rec.redBits = 3;
    rec.greenBits = 3;
    rec.blueBits = 2;
    return PCDnewsecbuf(img);
}

// Reads sector 1 of fd into the record's sector buffer.
PCDstatus readIpi(PCDimage img, int32_t fd) {
    PCDimageRec &rec = *imageRec(img);
    rec.progressTotal = 0;
    rec.fileDesc = fd;
    if (PCDstatus status = PCDsetMark(img, kIpiOffset, SEEK_SET); status != pcdStatusOk) return status;
    size_t got = 0;
    if (PCDstatus status = readFull(fd, rec.secBuf, kSectorBytes, &got); status != pcdStatusOk)
        return status;
    // A file that ends inside sector 1 holds no Image Pack Information.
    if (got < size_t(kSectorBytes)) return pcdStatusBadFormat;
    return checkIpi(rec.secBuf, &rec.packVersion);
}

// Builds the image on fd; on failure nothing stays allocated.
// ipeFolder: the extension folder's descriptor (taken over), or -1.
PCDstatus buildImage(int32_t fd, int ipeFolder, const char *ipeDir, PCDimage *image) {
    Handle record = newZeroedHandle(sizeof(PCDimageRec));
    if (record == nullptr) {
        if (ipeFolder >= 0) close(ipeFolder);
        return pcdStatusNoMemory;
    }
    // Until the build succeeds, a failure releases the record and closes
    // the folder it would take over.
    PCDonExit releaseUnlessKept([record, ipeFolder] {
        if (ipeFolder >= 0) close(ipeFolder);
        releasePartial(record);
    });
    PCDimage img = reinterpret_cast<PCDimage>(record);
    PCDimageRec &rec = *imageRec(img);
    rec.fileDesc = -1;
    if (PCDstatus status = prepareRecord(img, ipeFolder >= 0); status != pcdStatusOk) return status;
    if (PCDstatus status = readIpi(img, fd); status != pcdStatusOk) return status;
    releaseUnlessKept.dismiss();
    const uint8_t *ipi = rec.secBuf;

    PCDcolorRec &colors = *colorRec(rec.yccTables);
    std::memset(&colors, 0, sizeof colors);
    std::memcpy(colors.sbaSignature, ipi + kIpiSba, 3);
    std::memcpy(colors.sbaRevision, ipi + kIpiSba + 3, 2);
    colors.sbaCommand = ipi[kIpiSba + 5];
    std::memcpy(colors.sbaValues, ipi + kIpiSba + 6, 6);

    uint8_t attributes = ipi[kIpiAttributes];
    rec.rotation = rotationCode(attributes);
    rec.transform = rec.rotation;
    setImageRect(rec);
    rec.highestResolution = 3 + ((attributes >> 2) & 3);

    uint16_t start = be16(ipi + kIpi16BaseStart), end = be16(ipi + kIpi16BaseEnd);
    int16_t groupImage = int16_t(ipi[kIpiInterleave] & 15);
    int16_t groupOther = int16_t(ipi[kIpiInterleave] >> 4);
    rec.interleaveImage = groupImage;
    rec.interleaveOther = groupOther;
    rec.start16BaseRaw = int16_t(end != 0 ? start : 0);
    uint16_t startFile = withoutInterleave(start, groupImage, groupOther);
    uint16_t endFile = withoutInterleave(end, groupImage, groupOther);
    rec.start16Base = int16_t(endFile != 0 ? startFile : 0);

    if (rec.ipeState != nullptr && pcdIPEinitFolder(img, ipeFolder, ipeDir) != pcdStatusOk) {
        if (rec.ipeState != nullptr) PCDIPEFree(img);
        rec.ipeState = nullptr;
    }
    *image = img;
    return pcdStatusOk;
}

}  // namespace

// ------------------------------------------------------------ Open and close

PCDstatus PCDopen(const char *path, PCDimage *image) {
    if (image == nullptr) return pcdStatusBadArgument;
    *image = nullptr;
    if (path == nullptr) return pcdStatusBadArgument;
    int fd = -1;
    PCDstatus status = pcdOpenRegular(AT_FDCWD, path, &fd);
    if (status != pcdStatusOk) return status;
    const PCDcallScope scope;
    char *ippath = openPath(scope);
    // A path too long for ippath leaves it empty; the probe takes the whole
    // path from tOpenPath all the same.
    size_t length = std::strlen(path);
    if (length < sizeof ::ippath)
        std::memcpy(ippath, path, length + 1);
    else
        ippath[0] = '\0';
    tOpenPath = path;
    status = PCDrefOpen(fd, image);
    tOpenPath = nullptr;
    if (status != pcdStatusOk) ::close(fd);
    ippath[0] = '\0';
    return status;
}

PCDstatus PCDrefOpen(int32_t fd, PCDimage *image) {
    if (image == nullptr) return pcdStatusBadArgument;
    *image = nullptr;
    // A FIFO or a device would block the first read, or never end.
    PCDstatus status = pcdCheckRegular(fd);
    if (status != pcdStatusOk) return status;
    const PCDcallScope scope;
    const char *ippath = openPath(scope);
    const char *packPath = tOpenPath;
    if (packPath == nullptr && ippath[0] != '\0' && std::memchr(ippath, '\0', sizeof ::ippath) != nullptr)
        packPath = ippath;
    char ipeDir[kIpePathBytes] = "";
    const int ipeFolder = packPath != nullptr ? pcdOpenIpeFolder(packPath, ipeDir) : -1;
    return buildImage(fd, ipeFolder, ipeDir, image);
}

PCDstatus PCDrefClose(PCDimage image) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec &rec = *imageRec(image);
    if (rec.yccTables != nullptr) pcdDisposeColorRec(rec.yccTables);
    rec.yccTables = nullptr;
    if (rec.imageInfo != nullptr) DisposHandle(rec.imageInfo);
    rec.imageInfo = nullptr;
    Handle *decoders[4] = {&rec.compressor4Base, &rec.compressor16Y, &rec.compressor16C1,
                           &rec.compressor16C2};
    for (Handle *d : decoders) {
        PCDHcloseCompressor(*d);
        *d = nullptr;
    }
    PCDHdeleteHuffHeaders();
    // Line pointer tables normally live for one pass only; a pass that
    // ended early may have left one behind.
    std::free(rec.lpt4Base);
    std::free(rec.lpt16Base);
    rec.lpt4Base = rec.lpt16Base = nullptr;
    PCDrelsesecbuf(image);
    if (rec.ipeState != nullptr) PCDIPEFree(image);
    std::free(rec.paletteMap);
    DisposHandle(reinterpret_cast<Handle>(image));
    return pcdStatusOk;
}

PCDstatus PCDclose(PCDimage image) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    int32_t fd = imageRec(image)->fileDesc;
    PCDstatus status = PCDrefClose(image);
    if (fd >= 0) ::close(fd);
    return status;
}

PCDstatus PCDgetToolkitVersion(int16_t *version) {
    if (version == nullptr) return pcdStatusBadArgument;
    *version = kToolkitVersion;
    return pcdStatusOk;
}

PCDstatus PCDgetInternalVersion(char *text) {
    if (text == nullptr) return pcdStatusBadArgument;
    std::memcpy(text, kInternalVersion, sizeof kInternalVersion);
    return pcdStatusOk;
}

PCDstatus PCDdiskVersionCheck(uint16_t version) {
    return version < 5 ? pcdStatusUnsupported : pcdStatusOk;
}

int16_t PCDstrneq(const void *a, const void *b, int16_t n) {
    if (n == 0) return 1;
    if (n < 0 || a == nullptr || b == nullptr) return 0;
    return std::memcmp(a, b, size_t(n)) == 0 ? 1 : 0;
}

// ---------------------------------------------------- Reading and the buffer

PCDstatus PCDreadSome(PCDimage image, void *dest, int32_t length) {
    if (!validHandle(image) || dest == nullptr || length < 0) return pcdStatusBadArgument;
    ssize_t n = ::read(imageRec(image)->fileDesc, dest, size_t(length));
    return n < 0 ? pcdSystemStatus() : PCDstatus(pcdStatusOk);
}

PCDstatus PCDsetMark(PCDimage image, int32_t offset, int16_t whence) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    static const int origins[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence < 0 || whence > 2) return pcdStatusBadArgument;
    if (::lseek(imageRec(image)->fileDesc, off_t(offset), origins[whence]) < 0)
        return pcdSystemStatus();
    return pcdStatusOk;
}

void PCDflushbuf(PCDimage image, int16_t sector) {
    if (!validHandle(image) || imageRec(image)->secBuf == nullptr) return;
    PCDimageRec &rec = *imageRec(image);
    int16_t window = int16_t(sector & ~3);
    if (window != rec.bufSector) {
        // A window that cannot be positioned (a negative sector) reads as
        // zeros rather than as whatever follows the current position.
        if (PCDsetMark(image, int32_t(window) * kSectorBytes, SEEK_SET) == pcdStatusOk)
            readWindow(rec);
        else
            std::memset(rec.secBuf, 0, kSecBufBytes);
        rec.bufSector = window;
    }
    int32_t within = sector - window;  // 0..3
    rec.bufCount = int16_t((4 - within) * kSectorBytes);
    rec.bufPtr = rec.secBuf + within * kSectorBytes;
}

uint8_t PCDfillbuf(PCDimage image) {
    if (!validHandle(image) || imageRec(image)->secBuf == nullptr) return 0;
    PCDimageRec &rec = *imageRec(image);
    rec.bufSector = int16_t(rec.bufSector + 4);
    readWindow(rec);
    rec.bufCount = int16_t(kSecBufBytes - 1);
    rec.bufPtr = rec.secBuf + 1;
    return rec.secBuf[0];
}

void PCDemptysecbuf(PCDimage image) {
    if (!validHandle(image)) return;
    imageRec(image)->bufSector = 0;
    imageRec(image)->bufCount = 0;
}

PCDstatus PCDnewsecbuf(PCDimage image) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec &rec = *imageRec(image);
    rec.secBuf = static_cast<uint8_t *>(std::calloc(kSecBufBytes, 1));
    if (rec.secBuf == nullptr) return pcdStatusNoMemory;
    rec.bufIndex = 0;
    rec.bufPtr = rec.secBuf;
    PCDemptysecbuf(image);
    return pcdStatusOk;
}

PCDstatus PCDrelsesecbuf(PCDimage image) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    PCDimageRec &rec = *imageRec(image);
    std::free(rec.secBuf);
    rec.secBuf = nullptr;
    rec.bufPtr = nullptr;
    rec.bufIndex = 0;
    PCDemptysecbuf(image);
    return pcdStatusOk;
}

int32_t PCDbufrows(const PCDrect *rect, int16_t columnBytes, int32_t bufferBytes) {
    if (rect == nullptr || columnBytes <= 0 || bufferBytes < 0) return 0;
    int32_t width = int32_t(rect->right) - rect->left;
    int32_t height = int32_t(rect->bottom) - rect->top;
    if (width <= 0 || height <= 0) return 0;
    int32_t rows = bufferBytes / width / columnBytes;
    return rows < height ? rows : height;
}

namespace {
// Both conversions renumber h as (h / from) * to + h % from: from groups of
// image and other sectors to image sectors only, or back. A description
// without image sectors or without other sectors leaves the numbers alone.
PCDstatus renumber(uint16_t *sectors, int32_t count, int16_t image, int16_t other,
                   bool toInterleaved) {
    if (sectors == nullptr && count > 0) return pcdStatusBadArgument;
    if (count <= 0 || image <= 0 || other <= 0) return pcdStatusOk;
    const uint32_t group = uint32_t(image + other);
    const uint32_t from = toInterleaved ? uint32_t(image) : group;
    const uint32_t to = toInterleaved ? group : uint32_t(image);
    for (int32_t k = 0; k < count; ++k) {
        uint32_t h = sectors[k];
        sectors[k] = uint16_t(h / from * to + h % from);
    }
    return pcdStatusOk;
}
}  // namespace

PCDstatus PCDremoveInterleave(uint16_t *sectors, int32_t count, int16_t image, int16_t other) {
    return renumber(sectors, count, image, other, false);
}

PCDstatus PCDaddInterleave(uint16_t *sectors, int32_t count, int16_t image, int16_t other) {
    return renumber(sectors, count, image, other, true);
}

// ---------------------------------------------------------------- Attributes

namespace {

// A getter of one field: the image and the result location must be given.
template <typename T>
PCDstatus getField(PCDimage image, T PCDimageRec::*field, T *out) {
    if (!validHandle(image) || out == nullptr) return pcdStatusBadArgument;
    *out = imageRec(image)->*field;
    return pcdStatusOk;
}

// Resolution and transform both decide the size of the delivered image.
PCDstatus setGeometry(PCDimage image, int32_t PCDimageRec::*field, int32_t value, int32_t last) {
    if (!validHandle(image) || value < 0 || value > last) return pcdStatusBadArgument;
    imageRec(image)->*field = value;
    setImageRect(*imageRec(image));
    return pcdStatusOk;
}

// A callback and its client value, stored and read as one.
template <typename Proc>
PCDstatus setCallback(PCDimage image, Proc PCDimageRec::*proc, intptr_t PCDimageRec::*arg,
                      Proc function, intptr_t value) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    imageRec(image)->*proc = function;
    imageRec(image)->*arg = value;
    return pcdStatusOk;
}

template <typename Proc>
PCDstatus getCallback(PCDimage image, Proc PCDimageRec::*proc, intptr_t PCDimageRec::*arg,
                      Proc *function, intptr_t *value) {
    if (!validHandle(image) || function == nullptr || value == nullptr) return pcdStatusBadArgument;
    *function = imageRec(image)->*proc;
    *value = imageRec(image)->*arg;
    return pcdStatusOk;
}

}  // namespace

PCDstatus PCDsetResolution(PCDimage image, int32_t resolution) {
    return setGeometry(image, &PCDimageRec::resolution, resolution, 6);
}

PCDstatus PCDgetResolution(PCDimage image, int32_t *resolution) {
    return getField(image, &PCDimageRec::resolution, resolution);
}

PCDstatus PCDsetTransform(PCDimage image, int32_t transform) {
    return setGeometry(image, &PCDimageRec::transform, transform, 7);
}

PCDstatus PCDgetTransform(PCDimage image, int32_t *transform) {
    return getField(image, &PCDimageRec::transform, transform);
}

PCDstatus PCDgetRotation(PCDimage image, int32_t *rotation) {
    return getField(image, &PCDimageRec::rotation, rotation);
}

PCDstatus PCDgetSize(PCDimage image, PCDrect *size) {
    return getField(image, &PCDimageRec::imageRect, size);
}

PCDstatus PCDsetFormat(PCDimage image, int32_t format) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    if (format != pcdFormatLuminance && format != pcdFormatRGB && format != pcdFormatYCC)
        return pcdStatusBadArgument;
    PCDimageRec &rec = *imageRec(image);
    rec.format = format;
    rec.columnBytes = columnBytesForFormat(format, rec.columnBytes);
    return pcdStatusOk;
}

PCDstatus PCDgetFormat(PCDimage image, int32_t *format) {
    return getField(image, &PCDimageRec::format, format);
}

PCDstatus PCDsetPlaneColumn(PCDimage image, int32_t planeBytes, int16_t columnBytes) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    imageRec(image)->planeBytes = planeBytes;
    imageRec(image)->columnBytes = columnBytes;
    return pcdStatusOk;
}

PCDstatus PCDgetPlaneColumn(PCDimage image, int32_t *planeBytes, int16_t *columnBytes) {
    if (!validHandle(image) || planeBytes == nullptr || columnBytes == nullptr)
        return pcdStatusBadArgument;
    *planeBytes = imageRec(image)->planeBytes;
    *columnBytes = imageRec(image)->columnBytes;
    return pcdStatusOk;
}

PCDstatus PCDgetBytesPerRow(PCDimage image, int16_t width, int32_t *rowBytes) {
    if (!validHandle(image) || rowBytes == nullptr) return pcdStatusBadArgument;
    const PCDimageRec &rec = *imageRec(image);
    *rowBytes = bytesPerRowFor(rec.format, width, rec.columnBytes);
    return pcdStatusOk;
}

PCDstatus PCDgetCount(PCDimage image, int32_t *mask, int16_t *count) {
    if (!validHandle(image) || mask == nullptr || count == nullptr) return pcdStatusBadArgument;
    const PCDimageRec &rec = *imageRec(image);
    int32_t bits = 14;  // Base/16, Base/4, Base
    int16_t n = 3;
    for (int32_t res = 4; res <= 5 && rec.highestResolution >= res; ++res) {
        bits |= 1 << res;
        ++n;
    }
    if (rec.highestResolution >= 5 && rec.ipeState != nullptr) {
        // Extension resolutions count only as an unbroken run upwards.
        int16_t ipeMask = pcdIpeResolutionMask(rec.ipeState);
        for (int32_t res = 6; res <= 8 && (ipeMask & (0x20 << (res - 6))) != 0; ++res) {
            bits |= 1 << res;
            ++n;
        }
    }
    *mask = bits;
    *count = n;
    return pcdStatusOk;
}

PCDstatus PCDsetProgress(PCDimage image, PCDprogressProc proc, intptr_t arg) {
    return setCallback(image, &PCDimageRec::progressProc, &PCDimageRec::progressArg, proc, arg);
}

PCDstatus PCDgetProgress(PCDimage image, PCDprogressProc *proc, intptr_t *arg) {
    return getCallback(image, &PCDimageRec::progressProc, &PCDimageRec::progressArg, proc, arg);
}

PCDstatus PCDsetAbort(PCDimage image, PCDabortProc proc, intptr_t arg) {
    return setCallback(image, &PCDimageRec::abortProc, &PCDimageRec::abortArg, proc, arg);
}

PCDstatus PCDgetAbort(PCDimage image, PCDabortProc *proc, intptr_t *arg) {
    return getCallback(image, &PCDimageRec::abortProc, &PCDimageRec::abortArg, proc, arg);
}

PCDstatus PCDsetMessages(PCDimage image, PCDmessageProc proc, intptr_t arg) {
    return setCallback(image, &PCDimageRec::messageProc, &PCDimageRec::messageArg, proc, arg);
}

PCDstatus PCDgetMessages(PCDimage image, PCDmessageProc *proc, intptr_t *arg) {
    return getCallback(image, &PCDimageRec::messageProc, &PCDimageRec::messageArg, proc, arg);
}

// The open leaves sharpen at 0 (the record starts zeroed); nothing reads it.
PCDstatus PCDsetSharpen(PCDimage image, uint8_t sharpen) {
    if (!validHandle(image)) return pcdStatusBadArgument;
    imageRec(image)->sharpen = sharpen;
    return pcdStatusOk;
}

PCDstatus PCDgetSharpen(PCDimage image, uint8_t *sharpen) {
    return getField(image, &PCDimageRec::sharpen, sharpen);
}

PCDstatus PCDlistResolution(int32_t resolution, int16_t *width, int16_t *height) {
    if (width == nullptr || height == nullptr) return pcdStatusBadArgument;
    bool known = resolution >= 0 && resolution <= 6;
    *width = known ? storedWidth(resolution) : 0;
    *height = known ? storedHeight(resolution) : 0;
    return known ? pcdStatusOk : pcdStatusBadArgument;
}

PCDstatus PCDsetDither(uint8_t flag) {
    __atomic_store_n(&gDitherFlag, flag, __ATOMIC_RELAXED);  // a setting of the whole process
    return pcdStatusOk;
}

PCDstatus PCDgetDither(uint8_t *flag) {
    if (flag == nullptr) return pcdStatusBadArgument;
    *flag = __atomic_load_n(&gDitherFlag, __ATOMIC_RELAXED);
    return pcdStatusOk;
}

// ------------------------------------------------------- Information files

namespace {

// The disc information file's first bytes, checked for its signature and
// version.
PCDstatus readInfoBytes(int fd, uint8_t *bytes, size_t length) {
    size_t got = 0;
    if (PCDstatus status = readFull(fd, bytes, length, &got); status != pcdStatusOk) return status;
    if (!PCDstrneq(bytes, "PHOTO_CD", 8)) return pcdStatusBadFormat;
    return PCDdiskVersionCheck(uint16_t(bytes[8] << 8 | bytes[9]));
}

}  // namespace

PCDstatus PCDreadInfoFile(const char *path, PCDdiscInfo *info) {
    if (path == nullptr || info == nullptr) return pcdStatusBadArgument;
    int fd = -1;
    if (PCDstatus status = pcdOpenRegular(AT_FDCWD, path, &fd); status != pcdStatusOk) return status;
    uint8_t bytes[38] = {};  // what a short file does not hold reads as zeros
    if (PCDstatus status = readInfoBytes(fd, bytes, sizeof bytes); status != pcdStatusOk) {
        ::close(fd);
        return status;
    }
    if (::close(fd) != 0) return pcdSystemStatus();
    PCDdiscInfo out{};
    std::memcpy(out.signature, bytes, 8);
    out.versionHigh = bytes[8];
    out.versionLow = bytes[9];
    std::memcpy(out.serialNumber, bytes + 10, 12);
    out.creationTime = be32(bytes + 22);
    out.modificationTime = be32(bytes + 26);
    out.imageCount = be16(bytes + 30);
    out.extra1 = bytes[32];
    out.extra2 = bytes[33];
    std::memcpy(out.extra3, bytes + 34, 3);
    out.extra4 = bytes[37];
    *info = out;
    return pcdStatusOk;
}

namespace {

// Keeps the name up to its last character that is neither blank nor NUL
// (at least one character) and lower-cases its letters.
void tidyRightsFileName(char name[31]) {
    int end = 1;
    for (int k = 29; k >= 1; --k) {
        if (name[k] != ' ' && name[k] != '\0') {
            end = k + 1;
            break;
        }
    }
    name[end] = '\0';
    for (int k = 0; k < end; ++k)
        if (name[k] >= 'A' && name[k] <= 'Z') name[k] = char(name[k] - 'A' + 'a');
}

// Fields copied as they stand: where each lies in the information sector.
struct InfoSpan {
    size_t field, width;
    int offset;
};
#define PCD_INFO_SPAN(name, offset) \
    { offsetof(PCDimageInfo, name), sizeof(PCDimageInfo::name), offset }
const InfoSpan kInfoSpans[] = {
    PCD_INFO_SPAN(softwareVersion, 9),
    PCD_INFO_SPAN(magnification, 11),
    PCD_INFO_SPAN(medium, 21),
    PCD_INFO_SPAN(productType, 22),
    PCD_INFO_SPAN(scannerVendor, 42),
    PCD_INFO_SPAN(scannerProduct, 62),
    PCD_INFO_SPAN(scannerFirmwareRevision, 78),
    PCD_INFO_SPAN(scannerFirmwareDate, 82),
    PCD_INFO_SPAN(scannerSerialNumber, 90),
    PCD_INFO_SPAN(scannerPixelSize, 110),
    PCD_INFO_SPAN(workstationMaker, 112),
    PCD_INFO_SPAN(finisherCharacterSet, 132),
    PCD_INFO_SPAN(finisherEscapes, 133),
    PCD_INFO_SPAN(finisherName, 165),
    PCD_INFO_SPAN(sbaSignature, 225),
    PCD_INFO_SPAN(sbaRevision, 228),
    PCD_INFO_SPAN(sbaCommand, 230),
    PCD_INFO_SPAN(sbaData, 231),
    PCD_INFO_SPAN(rightsStatus, 331),
};
#undef PCD_INFO_SPAN
constexpr int kIpiRightsFileName = 332;
constexpr size_t kRightsFileNameChars = 30;

void infoFromIpi(const uint8_t *ipi, PCDimageInfo &info) {
    std::memset(&info, 0, sizeof info);
    uint8_t *block = reinterpret_cast<uint8_t *>(&info);
    for (const InfoSpan &s : kInfoSpans) std::memcpy(block + s.field, ipi + s.offset, s.width);
    info.version = be16(ipi + kIpiVersion);
    info.scanTime = be32(ipi + 13);
    info.modificationTime = be32(ipi + 17);
    std::memcpy(info.rightsFileName, ipi + kIpiRightsFileName, kRightsFileNameChars);
    tidyRightsFileName(info.rightsFileName);
}

}  // namespace

PCDstatus PCDreadImageInfo(PCDimage image, PCDimageInfo *info) {
    if (!validHandle(image) || info == nullptr) return pcdStatusBadArgument;
    PCDimageRec &rec = *imageRec(image);
    if (rec.imageInfo == nullptr) {
        Handle block = newZeroedHandle(sizeof(PCDimageInfo));
        if (block == nullptr) return pcdStatusNoMemory;
        uint8_t *ipi = static_cast<uint8_t *>(std::calloc(kSectorBytes, 1));
        if (ipi == nullptr) {
            DisposHandle(block);
            return pcdStatusNoMemory;
        }
        // The open has read this sector whole; a failure now leaves zeros.
        size_t got = 0;
        if (PCDsetMark(image, kIpiOffset, SEEK_SET) == pcdStatusOk)
            readFull(rec.fileDesc, ipi, kSectorBytes, &got);
        infoFromIpi(ipi, *reinterpret_cast<PCDimageInfo *>(*block));
        std::free(ipi);
        rec.imageInfo = block;
    }
    std::memcpy(info, *rec.imageInfo, sizeof(PCDimageInfo));
    return pcdStatusOk;
}
