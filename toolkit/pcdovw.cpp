// Overview packs: open and close, attributes, the buffered reader that all
// reading of the pack goes through, and block requests.
#include "pcdcat.h"
#include "pcdfiles.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Opens an overview pack, holds the settings for reading it, and delivers its images row by row.
// Opening builds a zeroed record behind a handle, reads the signature, version, image count and
// attribute bytes, and turns the first image upright. The setters then change the selection,
// transform, resolution, format and steps in that record, and a block request reads them all when
// it is called. Reads go through one sector buffer in the record, so the position of the
// descriptor and the buffer counts must change together. Selecting an image resets the transform,
// and setting a format recomputes the column step, so these come before any explicit transform or
// step.
const uint8_t quadmap[8][4] = {
    {1, 2, 3, 4}, {3, 4, 1, 2}, {2, 1, 4, 3}, {4, 3, 2, 1},
    {3, 1, 4, 2}, {1, 3, 2, 4}, {4, 2, 3, 1}, {2, 4, 1, 3},
};

namespace {

// Transform that shows a stored rotation upright.
constexpr int32_t kUprightTransform[4] = {0, 4, 3, 7};

// A null result stands for a handle that fails the check; the callers turn it into
// pcdStatusBadArgument before touching a field.
PCDoverviewRec *recOf(PCDoverview ov) { return validHandle(ov) ? overviewRec(ov) : nullptr; }

// A getter of one field: the overview and the result location must be given.
template <typename T>
PCDstatus getField(PCDoverview overview, T PCDoverviewRec::*field, T *out) {
    // T is deduced from both the member and the result pointer, so a getter whose result type
    // differs from its field does not compile.
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || out == nullptr) return pcdStatusBadArgument;
    *out = o->*field;
    return pcdStatusOk;
}

// Images count from 1, the attribute array from 0. The low two bits of the byte pick the
// transform: a byte ending in binary 01 gives 4, one ending in 10 gives 3. A number out of range
// gives 0, not an error.
int32_t uprightOf(const PCDoverviewRec *o, int image) {
    // Only 2036 attribute bytes exist; the count is held to that at open.
    if (image < 1 || image > kOverviewMaxImages) return 0;
    return kUprightTransform[o->imageAttributes[image - 1] & 3];
}

// Size of the image as shown, not as stored: transforms 4 to 7 have bit 4 set and swap height and
// width. Block and quadrant rectangles are measured against this size.
PCDrect sizeOf(const PCDoverviewRec *o) {
    const int16_t h = int16_t(pcdStoredHeight(o->resolution)), w = int16_t(pcdStoredWidth(o->resolution));
    if (o->transform & 4) return PCDrect{0, 0, w, h};
    return PCDrect{0, 0, h, w};
}

// Frees what the record owns except the record itself and the descriptor. It also works on a
// half-built record, because unset parts are null, and clearing each pointer makes a second call
// harmless.
void releaseParts(PCDoverviewRec *o) {
    if (o->yccTables != nullptr) pcdDisposeColorRec(o->yccTables);
    o->yccTables = nullptr;
    if (o->secBuf != nullptr) DisposHandle(o->secBuf);
    o->secBuf = nullptr;
    std::free(o->paletteMap);
    o->paletteMap = nullptr;
}

// One read of up to count bytes; the status of a failed call, 5 at the end.
PCDstatus readOnce(int fd, uint8_t *dest, int32_t count, int32_t *got) {
    // A signal that interrupts the call is no failure, so the read is repeated. Fewer bytes than
    // asked count as success, and the callers loop for the rest. They must ask for at least one
    // byte, since a read of zero would look like the end of the file.
    ssize_t n;
    do {
        n = ::read(fd, dest, size_t(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return pcdSystemStatus();
    if (n == 0) return pcdStatusEndOfFile;
    *got = int32_t(n);
    return pcdStatusOk;
}

// The header and the attribute bytes of the first sector.
PCDstatus readHeader(PCDoverview ov) {
    // The two reads follow each other without a seek, so the attribute bytes must start right
    // behind the header. Signature and version are checked before the count is believed.
    PCDoverviewRec *o = overviewRec(ov);
    uint8_t header[kOverviewHeaderBytes];
    if (PCDstatus status = PCDOreadSome(ov, header, kOverviewHeaderBytes); status != pcdStatusOk)
        return status;
    if (!PCDstrneq(header, "PCD_OPA", 7)) return pcdStatusBadFormat;
    o->packVersion = be16(header + 7);
    if (PCDstatus status = PCDdiskVersionCheck(o->packVersion); status != pcdStatusOk) return status;
    // The attribute bytes fill the rest of the first sector: no pack can
    // hold more images than that, whatever its header claims.
    const uint16_t count = be16(header + 10);
    // The count stays unsigned until it is limited. A claimed 40000 becomes 2036 here; narrowed to
    // int16_t first, it would turn negative and pass the limit.
    o->imageCount = int16_t(count > kOverviewMaxImages ? kOverviewMaxImages : count);
    return PCDOreadSome(ov, o->imageAttributes, kOverviewAttributeBytes);
}

}  // namespace

// ------------------------------------------------------------ Open, close

PCDstatus PCDOopen(const char *path, PCDoverview *overview) {
    // The result is cleared before anything can fail, so the caller finds null after an error.
    // PCDOrefOpen does not take the descriptor over when it fails, which is why it is closed here.
    if (overview == nullptr) return pcdStatusBadArgument;
    *overview = nullptr;
    if (path == nullptr) return pcdStatusBadArgument;
    int fd = -1;
    if (PCDstatus status = pcdOpenRegular(AT_FDCWD, path, &fd); status != pcdStatusOk) return status;
    const PCDstatus status = PCDOrefOpen(fd, overview);
    if (status != pcdStatusOk) ::close(fd);
    return status;
}

// Works on a descriptor the caller opened, and leaves it open on failure. No seek comes before the
// header is read, so the descriptor should stand at the start of the pack.
PCDstatus PCDOrefOpen(int32_t fd, PCDoverview *overview) {
    if (overview == nullptr) return pcdStatusBadArgument;
    *overview = nullptr;
    if (fd < 0) return pcdStatusBadArgument;
    // A FIFO or a device would block the first read, or never end.
    if (PCDstatus status = pcdCheckRegular(fd); status != pcdStatusOk) return status;
    PCDoverview ov = reinterpret_cast<PCDoverview>(NewHandle(int32_t(sizeof(PCDoverviewRec))));
    // Either the handle or the block behind it can be missing. The cleanup below is not armed yet,
    // so this exit disposes of the handle itself.
    if (ov == nullptr || *ov == nullptr) {
        DisposHandle(reinterpret_cast<Handle>(ov));
        return pcdStatusNoMemory;
    }
    PCDoverviewRec *o = *ov;
    // Zeroing comes before the cleanup is armed: releaseParts tells by null pointers which parts
    // exist, and a null secBuf makes the first read allocate the buffer.
    std::memset(o, 0, sizeof *o);
    o->fileDesc = fd;
    o->selected = 1;
    o->resolution = 1;
    o->format = pcdFormatRGB;
    // Together with a column step of 3 this describes interleaved RGB: the three components lie
    // one byte apart and the next pixel starts three bytes on.
    o->planeBytes = 1;
    o->columnBytes = 3;
    // Covers each early return below. The parts go first, because the record that points to them
    // lives in the handle.
    PCDonExit releaseUnlessKept([ov] {
        releaseParts(overviewRec(ov));
        DisposHandle(reinterpret_cast<Handle>(ov));
    });
    o->yccTables = pcdNewColorRec();
    if (o->yccTables == nullptr) return pcdStatusNoMemory;
    if (PCDstatus status = readHeader(ov); status != pcdStatusOk) return status;
    releaseUnlessKept.dismiss();
    // Needs the attribute bytes, so it follows readHeader. They are read in full whatever the
    // count says, so this holds for a pack of no images too.
    o->transform = uprightOf(o, 1);
    *overview = ov;
    return pcdStatusOk;
}

// Frees the record but leaves the descriptor open, for overviews made by PCDOrefOpen. The handle
// must not be used afterwards.
PCDstatus PCDOrefClose(PCDoverview overview) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr) return pcdStatusBadArgument;
    releaseParts(o);
    DisposHandle(reinterpret_cast<Handle>(overview));
    return pcdStatusOk;
}

PCDstatus PCDOclose(PCDoverview overview) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr) return pcdStatusBadArgument;
    // The descriptor is copied out first because PCDOrefClose frees the record that holds it. If
    // closing the descriptor then fails, the overview is gone all the same.
    const int fd = o->fileDesc;
    if (PCDstatus status = PCDOrefClose(overview); status != pcdStatusOk) return status;
    if (::close(fd) != 0) return pcdSystemStatus();
    return pcdStatusOk;
}

// ------------------------------------------------------------ Attributes

PCDstatus PCDOgetCount(PCDoverview overview, int16_t *count) {
    return getField(overview, &PCDoverviewRec::imageCount, count);
}

PCDstatus PCDOgetSelect(PCDoverview overview, int16_t *image) {
    return getField(overview, &PCDoverviewRec::selected, image);
}

PCDstatus PCDOsetSelect(PCDoverview overview, int16_t image) {
    PCDoverviewRec *o = recOf(overview);
    // A pack with a count of 0 refuses every selection.
    if (o == nullptr || image < 1 || image > o->imageCount) return pcdStatusBadArgument;
    o->selected = image;
    // Replaces any transform set by the caller, so PCDOsetTransform has to follow the selection.
    o->transform = uprightOf(o, image);
    return pcdStatusOk;
}

// Answers from the attribute byte of the selected image, whatever transform is set;
// PCDOgetTransform gives the one in force.
PCDstatus PCDOgetRotation(PCDoverview overview, int32_t *rotation) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || rotation == nullptr) return pcdStatusBadArgument;
    *rotation = uprightOf(o, o->selected);
    return pcdStatusOk;
}

PCDstatus PCDOgetTransform(PCDoverview overview, int32_t *transform) {
    return getField(overview, &PCDoverviewRec::transform, transform);
}

PCDstatus PCDOsetTransform(PCDoverview overview, int32_t transform) {
    PCDoverviewRec *o = recOf(overview);
    // The range matters beyond this call: the transform indexes the eight rows of quadmap.
    if (o == nullptr || transform < 0 || transform > 7) return pcdStatusBadArgument;
    o->transform = transform;
    return pcdStatusOk;
}

PCDstatus PCDOgetResolution(PCDoverview overview, int32_t *resolution) {
    return getField(overview, &PCDoverviewRec::resolution, resolution);
}

PCDstatus PCDOsetResolution(PCDoverview overview, int32_t resolution) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || (resolution != 0 && resolution != 1)) return pcdStatusBadArgument;
    o->resolution = resolution;
    return pcdStatusOk;
}

PCDstatus PCDOgetFormat(PCDoverview overview, int32_t *format) {
    return getField(overview, &PCDoverviewRec::format, format);
}

PCDstatus PCDOsetFormat(PCDoverview overview, int32_t format) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || format < pcdFormatLuminance || format > pcdFormatYCC)
        return pcdStatusBadArgument;
    o->format = format;
    // The new step depends on the format and the old step, so a caller with its own layout calls
    // PCDOsetPlaneColumn after this. The plane step is left alone.
    o->columnBytes = columnBytesForFormat(format, o->columnBytes);
    return pcdStatusOk;
}

PCDstatus PCDOgetPlaneColumn(PCDoverview overview, int32_t *planeBytes, int16_t *columnBytes) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || planeBytes == nullptr || columnBytes == nullptr)
        return pcdStatusBadArgument;
    *planeBytes = o->planeBytes;
    *columnBytes = o->columnBytes;
    return pcdStatusOk;
}

// Both steps are stored as given. A column step that does not fit 16 bits is refused later, by
// PCDOgetBlockR.
PCDstatus PCDOsetPlaneColumn(PCDoverview overview, int32_t planeBytes, int16_t columnBytes) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr) return pcdStatusBadArgument;
    o->planeBytes = planeBytes;
    o->columnBytes = columnBytes;
    return pcdStatusOk;
}

PCDstatus PCDOgetBytesPerRow(PCDoverview overview, int16_t width, int32_t *rowBytes) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || rowBytes == nullptr || width < 0) return pcdStatusBadArgument;
    *rowBytes = bytesPerRowFor(o->format, width, o->columnBytes);
    return pcdStatusOk;
}

PCDstatus PCDOgetSize(PCDoverview overview, PCDrect *size) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || size == nullptr) return pcdStatusBadArgument;
    *size = sizeOf(o);
    return pcdStatusOk;
}

PCDstatus PCDOgetFriend(PCDoverview overview, char name[12]) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || name == nullptr) return pcdStatusBadArgument;
    char pattern[] = "img####.pcd";
    int n = o->selected;
    // Fills the four digits from the right, with leading zeros: image 27 gives img0027.pcd. The
    // count limit of 2036 keeps every selection within four digits, and name and NUL take exactly
    // the 12 bytes of the result.
    for (int i = 6; i >= 3; --i, n /= 10) pattern[i] = char('0' + n % 10);
    std::memcpy(name, pattern, sizeof pattern);
    return pcdStatusOk;
}

PCDstatus PCDOgetQuadRect(PCDoverview overview, int32_t quadrant, PCDrect *rect) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || rect == nullptr || quadrant < 0 || quadrant > 4 || o->transform < 0 ||
        o->transform > 7)
        return pcdStatusBadArgument;
    // The size is already turned by the transform, so the quadrant is in the coordinates
    // PCDOgetBlockR expects. Quadrant 0 keeps the whole image.
    PCDrect r = sizeOf(o);
    const int16_t h = r.bottom, w = r.right;
    if (quadrant != 0) {
        // The table turns the requested quadrant into its place in the shown image: 1 top left, 2
        // top right, 3 bottom left, 4 bottom right. Under transform 4, quadrant 1 maps to 3 and so
        // lies at the bottom left.
        switch (quadmap[o->transform][quadrant - 1]) {
            case 1: r.bottom = int16_t(h >> 1), r.right = int16_t(w >> 1); break;
            case 2: r.left = int16_t((w >> 1) + 1), r.bottom = int16_t(h >> 1); break;
            case 3: r.top = int16_t((h >> 1) + 1), r.right = int16_t(w >> 1); break;
            default: r.left = int16_t((w >> 1) + 1), r.top = int16_t((h >> 1) + 1); break;
        }
    }
    *rect = r;
    return pcdStatusOk;
}

// ------------------------------------------------------------ Buffered reading

PCDstatus PCDOreadSome(PCDoverview overview, void *dest, int32_t count) {
    // Delivers exactly count bytes or a status. When the file ends midway, the bytes before the
    // end are already copied and consumed.
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || count < 0 || (dest == nullptr && count > 0)) return pcdStatusBadArgument;
    uint8_t *out = static_cast<uint8_t *>(dest);
    if (o->secBuf == nullptr) {
        Handle h = NewHandle(kSecBufBytes);
        if (h == nullptr || *h == nullptr) {
            // No buffer: read straight into the destination.
            DisposHandle(h);
            // bufCount stays 0 on this path, so PCDOsetMark makes no correction for buffered
            // bytes. The next call tries to allocate the buffer again.
            while (count > 0) {
                int32_t got = 0;
                if (PCDstatus status = readOnce(o->fileDesc, out, count, &got); status != pcdStatusOk)
                    return status;
                out += got;
                count -= got;
            }
            return pcdStatusOk;
        }
        o->secBuf = h;
        o->bufCount = 0;
        o->bufIndex = 0;
    }
    uint8_t *buf = reinterpret_cast<uint8_t *>(*o->secBuf);
    while (count > 0) {
        // Refilling only an empty buffer keeps the descriptor exactly bufCount bytes ahead of the
        // reading position, which PCDOsetMark relies on. A failed read leaves the count at 0.
        if (o->bufCount <= 0) {
            int32_t got = 0;
            if (PCDstatus status = readOnce(o->fileDesc, buf, kSecBufBytes, &got);
                status != pcdStatusOk)
                return status;
            o->bufCount = got;
            o->bufIndex = 0;
        }
        // A request may span refills: with 100 bytes left and 300 wanted, this round copies 100,
        // and the next ones take the other 200 from fresh data.
        const int32_t n = count < o->bufCount ? count : o->bufCount;
        std::memcpy(out, buf + o->bufIndex, size_t(n));
        out += n;
        count -= n;
        o->bufIndex += n;
        o->bufCount -= n;
    }
    return pcdStatusOk;
}

PCDstatus PCDOsetMark(PCDoverview overview, int32_t offset, int16_t whence) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr) return pcdStatusBadArgument;
    // Unread bytes the descriptor has already passed. A relative move beyond them is shortened by
    // this amount: 5000 forward with 2000 unread becomes a seek of 3000.
    const int32_t buffered = o->secBuf != nullptr && o->bufCount > 0 ? o->bufCount : 0;
    off_t target = offset;
    // Values other than 0 and 1 go to lseek unchanged.
    const int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence;
    if (how == SEEK_CUR) {
        // Within the buffer, forwards or back over bytes already read.
        if (offset < buffered && offset >= -o->bufIndex) {
            o->bufIndex += offset;
            o->bufCount -= offset;
            return pcdStatusOk;
        }
        // The file stands buffered bytes ahead of the reading position.
        target = off_t(offset) - buffered;
    } else if (how == SEEK_SET && buffered > 0) {
        // The descriptor stands at the end of the buffered data, so the unread part covers p -
        // buffered up to p. With p at 8192 and 2048 unread, offset 7000 lies inside: 856 bytes are
        // skipped and 1192 remain. If the position cannot be read, the real seek below decides.
        const off_t p = ::lseek(o->fileDesc, 0, SEEK_CUR);
        if (p >= 0 && p - buffered <= offset && offset < p) {
            const int32_t skip = int32_t(offset - (p - buffered));
            o->bufIndex += skip;
            o->bufCount -= skip;
            return pcdStatusOk;
        }
    }
    // A refused move leaves the reading position and the buffer as they were.
    if (::lseek(o->fileDesc, target, how) < 0) return pcdSystemStatus();
    o->bufCount = 0;
    return pcdStatusOk;
}

// ------------------------------------------------------------ Block requests

namespace {

// One delivered row in the overview's format.
PCDstatus convertRow(const PCDoverviewRec *o, const uint8_t *y, const uint8_t *c1,
                     const uint8_t *c2, int16_t left, uint8_t *out, int32_t colStep,
                     uint32_t width) {
    // Luminance uses neither the chroma rows nor the plane step; only RGB needs the colour tables.
    switch (o->format) {
    case pcdFormatLuminance: return PCDiOnetoOne(y, left, out, int16_t(colStep), width);
    case pcdFormatRGB:
        return PCDiYCCtoRGB(o->yccTables, y, c1, c2, left, out, o->planeBytes, int16_t(colStep),
                            width);
    default: return PCDiYCCtoYCC(y, c1, c2, left, out, o->planeBytes, int16_t(colStep), width);
    }
}

}  // namespace

PCDstatus PCDOgetBlock(PCDoverview overview, uint8_t *buffer, int32_t rowBytes) {
    return PCDOgetBlockR(overview, nullptr, buffer, rowBytes);
}

PCDstatus PCDOgetBlockR(PCDoverview overview, const PCDrect *rect, uint8_t *buffer,
                        int32_t rowBytes) {
    PCDoverviewRec *o = recOf(overview);
    if (o == nullptr || buffer == nullptr) return pcdStatusBadArgument;
    // An opened pack has image 1 selected even when its count is 0; the comparison with the count
    // refuses that case here.
    if (o->selected < 1 || o->selected > o->imageCount || o->transform < 0 || o->transform > 7 ||
        (o->resolution != 0 && o->resolution != 1))
        return pcdStatusBadArgument;
    const PCDrect whole = sizeOf(o);
    PCDrect r = rect != nullptr ? *rect : whole;
    // The reader must never run past a row or a thumbnail: refuse before
    // anything is read. An empty rectangle inside delivers nothing and reads
    // nothing, as for image packs.
    if (!PCDrectContains(&whole, &r)) return pcdStatusBadArgument;
    if (r.top == r.bottom || r.left == r.right) return pcdStatusOk;
    int32_t start = 0, colStep = 0, rowStep = 0;
    // The rectangle goes in by address, in shown coordinates. The width, the row loop and the
    // converters use it as this call leaves it, so nothing may be derived from it earlier.
    PCDcalcInputXform(o->transform, o->resolution, o->columnBytes, &r, rowBytes, &start, &colStep,
                      &rowStep);
    // The row converters take a 16-bit column step.
    if (colStep < INT16_MIN || colStep > INT16_MAX) return pcdStatusBadArgument;
    const uint32_t width = uint32_t(r.right - r.left);
    uint8_t *out = buffer + start;
    uint8_t *line = nullptr;
    if (PCDstatus status = PCDOprepareDisk(overview, r.top, &line); status != pcdStatusOk)
        return status;
    // Armed only once PCDOprepareDisk has succeeded; from then on it releases the line on every
    // way out of the loop.
    const PCDonExit releaseLine([line] { PCDOrelseDisk(line); });
    // Rows are requested in rising order, starting at the row given to PCDOprepareDisk, while the
    // output moves by rowStep. An error midway leaves the rows already converted in the caller's
    // buffer.
    for (int y = r.top; y < r.bottom; ++y, out += rowStep) {
        uint8_t *ly = nullptr, *lc1 = nullptr, *lc2 = nullptr;
        if (PCDstatus status = PCDOnextDisk(overview, int16_t(y), line, &ly, &lc1, &lc2);
            status != pcdStatusOk)
            return status;
        if (PCDstatus status = convertRow(o, ly, lc1, lc2, r.left, out, colStep, width);
            status != pcdStatusOk)
            return status;
    }
    return pcdStatusOk;
}
