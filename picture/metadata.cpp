// EXIF and XMP encoded by exiv2 into the blobs the encoders write with the
// file's header. The fields are those `pcdtool info` prints, as text the
// same functions make.
#include "metadata.h"

#include "info.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cstdio>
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

// The image number of a name such as img0001.pcd: the digits before the dot.
int numberOfName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t end = name.rfind('.');
    if (end == std::string::npos) end = name.size();
    size_t start = end;
    while (start > 0 && start + 9 > end && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return start == end ? -1 : std::stoi(name.substr(start, end - start));
}

std::string parentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "..";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string rightsText(const PCDimageInfo &info) {
    std::string s = "Usage rights status " + std::to_string(info.rightsStatus);
    const std::string file = text(info.rightsFileName);
    if (!file.empty()) s += "; terms in " + file;
    return s;
}

}  // namespace

void collectMetadata(const std::string &packPath, PCDimage image, PackMetadata &meta) {
    meta.haveInfo = PCDreadImageInfo(image, &meta.info) == pcdStatusOk;
    meta.imageNumber = numberOfName(packPath);
    // photo_cd/images/imgNNNN.pcd: the information file is photo_cd/info.pcd.
    std::string infoFile = findEntry(parentOf(parentOf(packPath)), "info.pcd");
    PCDdiscInfo disc;
    if (!infoFile.empty() && readDiscInfo(infoFile, disc) == pcdStatusOk)
        meta.discSerial = text(disc.serialNumber);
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
            exif["Exif.Image.DateTime"] = exifTime(i.modificationTime);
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
            exif["Exif.Image.Copyright"] = rightsText(i);
            xmp["Xmp.dc.rights"] = "lang=x-default " + rightsText(i);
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
        if (!meta.colorSpace.empty()) {
            xmp["Xmp.pcd.ColorSpace"] = meta.colorSpace;
            exif["Exif.Photo.ColorSpace"] = uint16_t(meta.colorSpace == "srgb" ? 1 : 0xFFFF);
        }
        Exiv2::Blob block;
        Exiv2::ExifParser::encode(block, Exiv2::littleEndian, exif);
        out.exif.assign(block.begin(), block.end());
        if (Exiv2::XmpParser::encode(out.xmp, xmp) != 0) throw std::runtime_error("cannot encode the XMP packet");
        for (const Exiv2::Exifdatum &d : exif) {
            TiffTag t;
            t.exifDirectory = d.groupName() == "Photo";  // Exif.Photo.*: the EXIF directory
            t.tag = d.tag();
            t.text = d.typeId() == Exiv2::asciiString;
            if (t.text) t.value = d.toString();
            else t.number = uint16_t(d.toLong());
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
