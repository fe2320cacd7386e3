// EXIF and XMP encoded by exiv2 into the blobs the encoders write with the
// file's header. The fields are those `pcdtool info` prints, as text the
// same functions make.
#include "metadata.h"

#include "info.h"
#include "naming.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <mutex>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2's AutoPtr

namespace picture {

const char kToolVersion[] = "pcdtool 1.0";

namespace {

const char kNamespace[] = "http://pcdtoolkit.invalid/ns/1.0/";

void setUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::XmpProperties::registerNs(kNamespace, "pcd");
    });
}

// A text field of the format, as info prints it.
template <size_t N> std::string text(const char (&field)[N]) { return textField(field, N); }

std::string nameOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "..";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A 4-byte field of type UNDEFINED (versions, the components' order).
void setBytes(Exiv2::ExifData &exif, const char *key, const char (&bytes)[5]) {
    Exiv2::DataValue v(Exiv2::undefined);
    v.read(reinterpret_cast<const Exiv2::byte *>(bytes), 4);
    exif.add(Exiv2::ExifKey(key), &v);
}

// What EXIF asks of every file besides the pack's own fields.
void containerFields(const PackMetadata &meta, Exiv2::ExifData &exif) {
    setBytes(exif, "Exif.Photo.ExifVersion", "0232");  // 2.32: the first with OffsetTime
    setBytes(exif, "Exif.Photo.FlashpixVersion", "0100");
    if (meta.container == FileKind::Tiff) return;  // TIFF's own fields state the resolution
    // A block of its own (PNG eXIf, JPEG APP1) says how large the picture is
    // and at what resolution; 72 pixels an inch is the customary "none given".
    exif["Exif.Image.XResolution"] = Exiv2::URational(72, 1);
    exif["Exif.Image.YResolution"] = Exiv2::URational(72, 1);
    exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
    exif["Exif.Photo.PixelXDimension"] = uint32_t(meta.width);
    exif["Exif.Photo.PixelYDimension"] = uint32_t(meta.height);
    if (meta.container != FileKind::Jpeg) return;
    // JPEG codes Y, Cb, Cr (grey: Y alone), its chroma sited at the centre
    // as the JPEG library samples it.
    setBytes(exif, "Exif.Photo.ComponentsConfiguration", meta.channels == 1 ? "\1\0\0\0" : "\1\2\3\0");
    exif["Exif.Image.YCbCrPositioning"] = uint16_t(1);
}

}  // namespace

const char kExifTimeOffset[] = "+00:00";

std::string rightsStatement(const PCDimageInfo &info) {
    const std::string file = text(info.rightsFileName);
    const std::string terms = "erms of use in " + file + " on the disc";
    if (info.rightsStatus == 1) return "Usage restrictions apply" + (file.empty() ? "" : "; t" + terms);
    return file.empty() ? "" : "T" + terms;
}

void collectMetadata(const std::string &packPath, PCDimage image, PackMetadata &meta) {
    meta.haveInfo = PCDreadImageInfo(image, &meta.info) == pcdStatusOk;
    meta.imageNumber = imageNumberOfName(packPath);
    meta.discSerial = discOfPack(packPath).serial;
}

PackDisc discOfPack(const std::string &packPath) {
    PackDisc disc;
    // The pack's folder as a real path where there is one (not inside a disc
    // image), so that "." and ".." have names.
    const size_t slash = packPath.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : packPath.substr(0, slash);
    if (char *real = realpath(folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    // photo_cd/images/imgNNNN.pcd (or a file of photo_cd itself): the
    // information file is photo_cd/info.pcd; a folder of loose packs may hold
    // its information file beside them.
    std::string photoCd = folder;
    if (strcasecmp(nameOf(folder).c_str(), "images") == 0 && strcasecmp(nameOf(parentOf(folder)).c_str(), "photo_cd") == 0)
        photoCd = parentOf(folder);
    const bool onDisc = strcasecmp(nameOf(photoCd).c_str(), "photo_cd") == 0;
    disc.folder = onDisc ? parentOf(photoCd) : folder;
    disc.name = nameOf(disc.folder);
    // A disc image is named as the folder it would be copied into: without its extension.
    const size_t dot = disc.name.rfind('.');
    if (dot != std::string::npos && dot > 0 && isDiscImage(disc.folder)) disc.name.resize(dot);
    if (insideImage(packPath)) disc.name = stemOf(disc.name);  // disc.iso: disc
    const std::string infoFile = findEntry(photoCd, "info.pcd");
    PCDdiscInfo info;
    if (!infoFile.empty() && readDiscInfo(infoFile, info) == pcdStatusOk)
        disc.serial = text(info.serialNumber);
    return disc;
}

std::string imageUniqueId(const PackMetadata &meta) {
    if (meta.discSerial.empty() || meta.imageNumber < 0) return "";
    std::string bytes = meta.discSerial.substr(0, 12);
    bytes.resize(12, '\0');
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(char(uint32_t(meta.imageNumber) >> s));
    std::string hex;
    for (unsigned char c : bytes) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

std::string exifTime(uint32_t seconds) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y:%m:%d %H:%M:%S", &tm);
    return b;
}

bool encodeMetadata(const PackMetadata &meta, EmbeddedMetadata &out, std::string &error) {
    setUp();
    try {
        Exiv2::ExifData exif;
        Exiv2::XmpData xmp;
        exif["Exif.Image.Software"] = kToolVersion;
        xmp["Xmp.xmp.CreatorTool"] = kToolVersion;
        if (meta.haveInfo) {
            const PCDimageInfo &i = meta.info;
            exif["Exif.Photo.DateTimeDigitized"] = exifTime(i.scanTime);
            exif["Exif.Photo.OffsetTimeDigitized"] = kExifTimeOffset;
            exif["Exif.Image.DateTime"] = exifTime(i.modificationTime);
            exif["Exif.Photo.OffsetTime"] = kExifTimeOffset;
            xmp["Xmp.exif.DateTimeDigitized"] = isoTime(i.scanTime);
            xmp["Xmp.xmp.ModifyDate"] = isoTime(i.modificationTime);
            xmp["Xmp.pcd.ScanTime"] = std::to_string(i.scanTime);
            xmp["Xmp.pcd.ModificationTime"] = std::to_string(i.modificationTime);
            exif["Exif.Image.Make"] = text(i.scannerVendor);
            exif["Exif.Image.Model"] = text(i.scannerProduct);
            xmp["Xmp.tiff.Make"] = text(i.scannerVendor);
            xmp["Xmp.tiff.Model"] = text(i.scannerProduct);
            xmp["Xmp.pcd.ScannerFirmware"] = scannerFirmware(i);
            xmp["Xmp.pcd.ScannerSerial"] = text(i.scannerSerialNumber);
            xmp["Xmp.pcd.Workstation"] = text(i.workstationMaker);
            xmp["Xmp.pcd.Photofinisher"] = text(i.finisherName);
            xmp["Xmp.pcd.Medium"] = std::to_string(i.medium);
            xmp["Xmp.pcd.ProductType"] = text(i.productType);
            // Only what the disc states: a status of 0 or "not specified"
            // without a rights file claims nothing, and the raw status is
            // kept in the pack's own namespace.
            const std::string rights = rightsStatement(i);
            if (!rights.empty()) {
                exif["Exif.Image.Copyright"] = rights;
                xmp["Xmp.dc.rights"] = "lang=x-default " + rights;
            }
            xmp["Xmp.pcd.RightsStatus"] = std::to_string(i.rightsStatus);
            xmp["Xmp.pcd.RightsFile"] = text(i.rightsFileName);
        }
        const std::string id = imageUniqueId(meta);
        if (!id.empty()) exif["Exif.Photo.ImageUniqueID"] = id;
        if (!meta.discSerial.empty()) xmp["Xmp.pcd.DiscSerial"] = meta.discSerial;
        if (meta.imageNumber >= 0) xmp["Xmp.pcd.ImageNumber"] = std::to_string(meta.imageNumber);
        xmp["Xmp.pcd.Resolution"] = meta.resolution;
        xmp["Xmp.pcd.ExtensionResiduals"] = meta.extensionResiduals ? "True" : "False";
        xmp["Xmp.pcd.Interpolated64Base"] = meta.interpolated64 ? "True" : "False";
        xmp["Xmp.pcd.Orientation"] =
            "transform " + std::to_string(meta.transform) + " applied to the pixels; no orientation tag";
        if (!meta.colorSpace.empty()) xmp["Xmp.pcd.ColorSpace"] = meta.colorSpace;
        // Required in every file: anything but sRGB (grey, PhotoYCC, the wide
        // spaces) is "uncalibrated", its profile or the XMP saying what it is.
        exif["Exif.Photo.ColorSpace"] = uint16_t(meta.colorSpace == "srgb" ? 1 : 0xFFFF);
        containerFields(meta, exif);
        Exiv2::Blob block;
        Exiv2::ExifParser::encode(block, Exiv2::littleEndian, exif);
        out.exif.assign(block.begin(), block.end());
        if (Exiv2::XmpParser::encode(out.xmp, xmp) != 0) throw std::runtime_error("cannot encode the XMP packet");
        for (const Exiv2::Exifdatum &d : exif) {
            if (meta.container != FileKind::Tiff) break;
            TiffTag t;
            t.exifDirectory = d.groupName() == "Photo";  // Exif.Photo.*: the EXIF directory
            t.tag = d.tag();
            switch (d.typeId()) {
            case Exiv2::asciiString: t.value = d.toString(); break;
            case Exiv2::unsignedShort: t.type = TiffTag::Type::Short, t.number = uint32_t(d.toLong()); break;
            case Exiv2::unsignedLong: t.type = TiffTag::Type::Long, t.number = uint32_t(d.toLong()); break;
            case Exiv2::undefined:
                t.type = TiffTag::Type::Undefined;
                t.value.resize(d.size());
                d.copy(reinterpret_cast<Exiv2::byte *>(&t.value[0]), Exiv2::littleEndian);
                break;
            default: throw std::runtime_error("no TIFF tag for " + d.key());
            }
            out.tiffTags.push_back(t);
        }
    } catch (const Exiv2::AnyError &e) {
        error = std::string("cannot encode the metadata: ") + e.what();
        return false;
    } catch (const std::exception &e) {
        error = std::string("cannot encode the metadata: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace picture
