// EXIF and XMP encoded by exiv2 (the metadata module, modules/exif.cpp) into
// the blobs the encoders write with the file's header. The fields are those
// `pcdtool info` prints, as text the same functions make.
#include "metadata.h"

#include "info.h"
#include "naming.h"
#include "outputtypes.h"

#include "modules.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

namespace picture {

const char kToolVersion[] = "pcdtool 1.0";

namespace {

const char kNamespace[] = "http://pcdtoolkit.invalid/ns/1.0/";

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

// The fields of EXIF and XMP in the order they are set, for the module.
class Fields {
public:
    void text(const char *key, const std::string &value) { exif.push_back({key, PCD_META_TEXT, keep(value), 0, 0}); }
    void ushort(const char *key, uint16_t v) { exif.push_back({key, PCD_META_USHORT, nullptr, v, 0}); }
    void ulong(const char *key, uint32_t v) { exif.push_back({key, PCD_META_ULONG, nullptr, v, 0}); }
    void rational(const char *key, uint32_t n, uint32_t d) { exif.push_back({key, PCD_META_URATIONAL, nullptr, n, d}); }
    void bytes(const char *key, const char (&b)[5]) { exif.push_back({key, PCD_META_BYTES4, b, 0, 0}); }
    void xmpText(const char *key, const std::string &value) { xmp.push_back({key, PCD_META_TEXT, keep(value), 0, 0}); }
    std::vector<PcdMetaEntry> exif, xmp;

private:
    const char *keep(const std::string &s) { return texts_.emplace_back(s).c_str(); }
    std::deque<std::string> texts_;  // a deque does not move what it holds
};

// What EXIF asks of every file besides the pack's own fields.
void containerFields(const PackMetadata &meta, Fields &f) {
    f.bytes("Exif.Photo.ExifVersion", "0232");  // 2.32: the first with OffsetTime
    f.bytes("Exif.Photo.FlashpixVersion", "0100");
    if (meta.container == FileKind::Tiff) return;  // TIFF's own fields state the resolution
    // A block of its own (PNG eXIf, JPEG APP1) says how large the picture is
    // and at what resolution; 72 pixels an inch is the customary "none given".
    f.rational("Exif.Image.XResolution", 72, 1);
    f.rational("Exif.Image.YResolution", 72, 1);
    f.ushort("Exif.Image.ResolutionUnit", 2);
    f.ulong("Exif.Photo.PixelXDimension", uint32_t(meta.width));
    f.ulong("Exif.Photo.PixelYDimension", uint32_t(meta.height));
    if (meta.container != FileKind::Jpeg) return;
    // JPEG codes Y, Cb, Cr (grey: Y alone), its chroma sited at the centre
    // as the JPEG library samples it.
    f.bytes("Exif.Photo.ComponentsConfiguration", meta.channels == 1 ? "\1\0\0\0" : "\1\2\3\0");
    f.ushort("Exif.Image.YCbCrPositioning", 1);
}

// What the module gives back. The callbacks throw nothing into the module
// (its frames are another runtime's): a failure is kept for after it.
struct Gathered {
    EmbeddedMetadata &out;
    bool failed = false;
};
template <class F> void gather(void *context, F &&f) {
    Gathered &g = *static_cast<Gathered *>(context);
    try {
        f(g.out);
    } catch (...) {
        g.failed = true;
    }
}
extern "C" {
void putExif(void *context, const uint8_t *bytes, size_t size) {
    gather(context, [&](EmbeddedMetadata &m) { m.exif.assign(reinterpret_cast<const char *>(bytes), size); });
}
void putXmp(void *context, const char *text, size_t size) {
    gather(context, [&](EmbeddedMetadata &m) { m.xmp.assign(text, size); });
}
void putTag(void *context, const PcdTiffTag *tag) {
    gather(context, [&](EmbeddedMetadata &m) {
        TiffTag t;
        t.exifDirectory = tag->exifDirectory != 0;
        t.tag = tag->tag;
        t.type = TiffTag::Type(tag->type);
        if (tag->value != nullptr) t.value.assign(tag->value, tag->size);
        t.number = tag->number;
        m.tiffTags.push_back(t);
    });
}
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
    const std::string need = outputTypeOf(meta.container).title + " output with EXIF and XMP";
    const PcdMetadataModule *lib = module<PcdMetadataModule>("exif", need.c_str(), error);
    if (lib == nullptr) {
        error += "; --strip writes it without them";
        return false;
    }
    Fields f;
    f.text("Exif.Image.Software", kToolVersion);
    f.xmpText("Xmp.xmp.CreatorTool", kToolVersion);
    if (meta.haveInfo) {
        const PCDimageInfo &i = meta.info;
        f.text("Exif.Photo.DateTimeDigitized", exifTime(i.scanTime));
        f.text("Exif.Photo.OffsetTimeDigitized", kExifTimeOffset);
        f.text("Exif.Image.DateTime", exifTime(i.modificationTime));
        f.text("Exif.Photo.OffsetTime", kExifTimeOffset);
        f.xmpText("Xmp.exif.DateTimeDigitized", isoTime(i.scanTime));
        f.xmpText("Xmp.xmp.ModifyDate", isoTime(i.modificationTime));
        f.xmpText("Xmp.pcd.ScanTime", std::to_string(i.scanTime));
        f.xmpText("Xmp.pcd.ModificationTime", std::to_string(i.modificationTime));
        f.text("Exif.Image.Make", text(i.scannerVendor));
        f.text("Exif.Image.Model", text(i.scannerProduct));
        f.xmpText("Xmp.tiff.Make", text(i.scannerVendor));
        f.xmpText("Xmp.tiff.Model", text(i.scannerProduct));
        f.xmpText("Xmp.pcd.ScannerFirmware", scannerFirmware(i));
        f.xmpText("Xmp.pcd.ScannerSerial", text(i.scannerSerialNumber));
        f.xmpText("Xmp.pcd.Workstation", text(i.workstationMaker));
        f.xmpText("Xmp.pcd.Photofinisher", text(i.finisherName));
        f.xmpText("Xmp.pcd.Medium", std::to_string(i.medium));
        f.xmpText("Xmp.pcd.ProductType", text(i.productType));
        // Only what the disc states: a status of 0 or "not specified"
        // without a rights file claims nothing, and the raw status is
        // kept in the pack's own namespace.
        const std::string rights = rightsStatement(i);
        if (!rights.empty()) {
            f.text("Exif.Image.Copyright", rights);
            f.xmpText("Xmp.dc.rights", "lang=x-default " + rights);
        }
        f.xmpText("Xmp.pcd.RightsStatus", std::to_string(i.rightsStatus));
        f.xmpText("Xmp.pcd.RightsFile", text(i.rightsFileName));
    }
    const std::string id = imageUniqueId(meta);
    if (!id.empty()) f.text("Exif.Photo.ImageUniqueID", id);
    if (!meta.discSerial.empty()) f.xmpText("Xmp.pcd.DiscSerial", meta.discSerial);
    if (meta.imageNumber >= 0) f.xmpText("Xmp.pcd.ImageNumber", std::to_string(meta.imageNumber));
    f.xmpText("Xmp.pcd.Resolution", meta.resolution);
    f.xmpText("Xmp.pcd.ExtensionResiduals", meta.extensionResiduals ? "True" : "False");
    f.xmpText("Xmp.pcd.Interpolated64Base", meta.interpolated64 ? "True" : "False");
    f.xmpText("Xmp.pcd.Orientation",
              "transform " + std::to_string(meta.transform) + " applied to the pixels; no orientation tag");
    if (!meta.colorSpace.empty()) f.xmpText("Xmp.pcd.ColorSpace", meta.colorSpace);
    // Required in every file: anything but sRGB (grey, PhotoYCC, the wide
    // spaces) is "uncalibrated", its profile or the XMP saying what it is.
    f.ushort("Exif.Photo.ColorSpace", uint16_t(meta.colorSpace == "srgb" ? 1 : 0xFFFF));
    containerFields(meta, f);
    Gathered gathered{out};
    const PcdMetaOutput sink = {&gathered, putExif, putXmp, putTag};
    char why[512] = "";
    const bool ok = lib->encode(f.exif.data(), f.exif.size(), f.xmp.data(), f.xmp.size(), kNamespace,
                                meta.container == FileKind::Tiff, &sink, why, sizeof why) != 0;
    if (ok && !gathered.failed) return true;
    error = std::string("cannot encode the metadata: ") + (ok ? "out of memory" : why);
    return false;
}

}  // namespace picture
