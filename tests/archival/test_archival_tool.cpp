// The archival road as people run it: pcdtool on a writer-made disc, the
// files read back with libpng, libtiff, libjpeg, OpenEXR, lcms2 and exiv2,
// and with Debian's own tools.
#include "colorref.h"
#include "pcdwriter.h"
#include "../tool/toolrun.h"

#include <ImfRgbaFile.h>
#include <ImfArray.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2's AutoPtr

#include <cmath>
#include <ctime>
#include <sys/stat.h>

using namespace tooltest;
using pcdtest::TempDir;

namespace {

// A decoded file: samples as numbers (codes, or light for floats) and the
// embedded profile.
struct Samples {
    // A reader that can't open its file returns this with zero sizes and an empty v, so callers
    // check the bits or the vector's size before they index into it.
    int width = 0, height = 0, bits = 0;
    std::vector<double> v;  // interleaved RGB
    std::string icc;
    // Unchecked, so x, y and k must lie inside the picture. In a 768 wide file, x 10, y 2, k 1 is
    // sample (2 * 768 + 10) * 3 + 1 = 4639. The cast makes the product a size_t before it is added
    // up.
    double at(int x, int y, int k) const { return v[(size_t(y) * width + x) * 3 + k]; }
};

// Reads 8-bit files as well as 16-bit ones, and takes three channels for granted: a grey or alpha
// file would be walked with the wrong stride. The samples keep the file's own scale, up to 255 or
// 65535, and bits tells which.
Samples readPng16(const std::string &path) {
    Samples s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, so it has to be set before the first
    // call that reads. The error path returns a new, empty Samples, so a half-read picture is
    // never handed on as a result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return Samples();
    }
    png_init_io(png, f);
    // The identity transform leaves the samples as PNG stores them, high byte first, which is why
    // the loop below joins them by hand: bytes 18 and 52 give 18 * 256 + 52 = 4660.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    s.width = int(png_get_image_width(png, info));
    s.height = int(png_get_image_height(png, info));
    s.bits = png_get_bit_depth(png, info);
    png_charp name;
    int comp;
    png_bytep prof;
    png_uint_32 len;
    // The profile is binary and holds zero bytes, so it is copied by length. The copy must be made
    // before the read struct is destroyed, since libpng owns prof.
    if (png_get_iCCP(png, info, &name, &comp, &prof, &len)) s.icc.assign(reinterpret_cast<char *>(prof), len);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < s.height; ++y)
        for (int i = 0; i < s.width * 3; ++i)
            s.v.push_back(s.bits == 16 ? rows[y][2 * i] * 256 + rows[y][2 * i + 1] : rows[y][i]);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return s;
}

// Takes one strip-organised, interleaved RGB image row by row. libtiff hands the samples over in
// the machine's byte order, so the 16-bit and float rows can be read through a plain cast, with no
// joining of bytes as for PNG and PPM.
Samples readTiffSamples(const std::string &path) {
    Samples s;
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return s;
    uint32_t w = 0, h = 0, n = 0;
    uint16_t bits = 0;
    void *icc = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    // libtiff keeps ownership of the profile's memory, so the bytes are copied here while the file
    // is still open.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &n, &icc)) s.icc.assign(static_cast<char *>(icc), n);
    s.width = int(w);
    s.height = int(h);
    s.bits = bits;
    std::vector<uint8_t> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
        TIFFReadScanline(t, row.data(), y, 0);
        for (uint32_t i = 0; i < w * 3; ++i) {
            if (bits == 8) s.v.push_back(row[i]);
            else if (bits == 16) s.v.push_back(reinterpret_cast<uint16_t *>(row.data())[i]);
            else s.v.push_back(reinterpret_cast<float *>(row.data())[i]);
        }
    }
    TIFFClose(t);
    return s;
}

Samples readJpegSamples(const std::string &path) {
    Samples s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    jpeg_decompress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    // The profile travels in APP2 segments, which libjpeg drops unless told to keep them before
    // the header is read. Without this line jpeg_read_icc_profile would find nothing, and the file
    // would look as if it had no profile.
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    JOCTET *icc = nullptr;
    unsigned len = 0;
    if (jpeg_read_icc_profile(&c, &icc, &len)) s.icc.assign(reinterpret_cast<char *>(icc), len);
    // jpeg_read_icc_profile joins the segments in a buffer from malloc that the caller must free.
    // With no profile the pointer is still null, and freeing that does nothing.
    std::free(icc);
    jpeg_start_decompress(&c);
    s.width = int(c.output_width);
    s.height = int(c.output_height);
    s.bits = 8;
    std::vector<uint8_t> row(size_t(s.width) * 3);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
        s.v.insert(s.v.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
    return s;
}

Samples readPpm16(const std::string &path) {
    Samples s;
    std::string file = slurp(path);
    int maxval = 0, used = 0;
    // %n stores how many characters were read and does not count towards the result, hence the 3.
    // For "P6 768 512 65535" used is 16; one whitespace byte follows the maximum, so the pixels
    // start at byte 17. A header with comments in it does not match and gives no samples.
    if (std::sscanf(file.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &used) != 3) return s;
    s.bits = maxval == 65535 ? 16 : 8;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(file.data()) + used + 1;
    for (size_t i = 0; i < size_t(s.width) * s.height * 3; ++i)
        s.v.push_back(s.bits == 16 ? p[2 * i] * 256 + p[2 * i + 1] : p[i]);
    return s;
}

// The extension picks the reader, and anything but png, tif and jpg goes to the PPM reader.
Samples readAny(const std::string &path) {
    const std::string ext = path.substr(path.rfind('.') + 1);
    if (ext == "png") return readPng16(path);
    if (ext == "tif") return readTiffSamples(path);
    if (ext == "jpg") return readJpegSamples(path);
    return readPpm16(path);
}

// The value of "key" in a JSON text, after `after` (a string unquoted, a
// number as written); the document is the tool's own, one object per line.
std::string jsonValue(const std::string &json, const std::string &key, const std::string &after = "") {
    size_t at = after.empty() ? 0 : json.find("\"" + after + "\":");
    if (at == std::string::npos) return "<missing>";
    at = json.find("\"" + key + "\":", at);
    if (at == std::string::npos) return "<missing>";
    // Skips the key, its two quotes and the colon: for serial that is 6 + 3 = 9 characters,
    // landing on the first character of the value. This relies on there being no space after the
    // colon.
    at += key.size() + 3;
    if (json[at] != '"') return json.substr(at, json.find_first_of(",}", at) - at);
    std::string v;
    // A backslash is dropped and the character after it taken as it is, so an escaped quote does
    // not end the value. Escapes such as \n are not translated: they would come out as the bare
    // letter.
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) v.push_back(json[i] == '\\' ? json[++i] : json[i]);
    return v;
}

// Works in UTC whatever the machine's time zone. With the EXIF pattern, 1000000000 gives
// 2001:09:09 01:46:40. The longest pattern used here needs 20 characters and the ending zero, well
// inside the buffer.
std::string utcExif(uint32_t seconds, const char *format) {
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, format, &tm);
    return b;
}

// EXIF and XMP share one map without clashing, because exiv2 starts each key with the name of its
// family. If a key occurs twice, the later value replaces the earlier one.
struct Metadata {
    std::map<std::string, std::string> fields;  // every EXIF and XMP key exiv2 reads
    std::string get(const std::string &k) const {
        auto it = fields.find(k);
        return it == fields.end() ? "<missing>" : it->second;
    }
    bool has(const std::string &k) const { return fields.count(k) != 0; }
};

Metadata readMetadata(const std::string &path) {
    Metadata m;
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    for (const auto &d : image->exifData()) m.fields[d.key()] = d.toString();
    for (const auto &d : image->xmpData()) m.fields[d.key()] = d.toString();
    return m;
}

// The flat colour of the disc's first pack, in and beyond reference white.
constexpr uint8_t kFlat[3] = {120, 130, 160};

// The packs are built once and shared by the tests, which also share one output folder. Output
// names therefore matter: two conversions to the same name overwrite each other, and some tests
// read a file again that an earlier step of the same test wrote.
class Archival : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        dir_ = new TempDir;
        disc_ = dir_->path + "/disc";
        const std::string images = disc_ + "/PHOTO_CD/IMAGES";
        // mkdir makes one level at a time, so the parents come first.
        mkdir(disc_.c_str(), 0755);
        mkdir((disc_ + "/PHOTO_CD").c_str(), 0755);
        mkdir(images.c_str(), 0755);
        pcdtest::DiscInfoFields d;
        d.serialNumber = "ARCHIVE00042";
        ASSERT_TRUE(pcdtest::writeFile(disc_ + "/PHOTO_CD/INFO.PCD", pcdtest::makeDiscInfo(d)));
        pcdtest::PackOptions o;
        o.highest = 3;
        pcdtest::Planes flat(768, 512);
        std::fill(flat.y.begin(), flat.y.end(), kFlat[0]);
        std::fill(flat.c1.begin(), flat.c1.end(), kFlat[1]);
        std::fill(flat.c2.begin(), flat.c2.end(), kFlat[2]);
        // The options hold a pointer to the planes, not a copy, so flat has to stay alive until
        // makeImagePack has run.
        o.source = &flat;
        o.info.scanTime = 1000000000;
        o.info.modificationTime = 1200000000;
        o.info.medium = 3;
        o.info.productType = "FILM 135";
        o.info.scannerVendor = "SCANWORKS";
        o.info.scannerProduct = "FS-9";
        o.info.scannerFirmwareRevision = "2.1";
        o.info.scannerFirmwareDate = "19990101";
        o.info.scannerSerialNumber = "SN-77";
        o.info.workstationMaker = "WS 4";
        o.info.finisherName = "CORNER PHOTO";
        o.info.rightsStatus = 2;
        o.info.rightsFileName = "rights.txt";
        // The number in this name is what the tests expect elsewhere: image number 7, the last
        // four bytes of the unique ID, and IMG0007.tif from the disc command. Renaming the pack
        // means changing those too.
        flatPack_ = images + "/IMG0007.PCD";
        ASSERT_TRUE(pcdtest::writeFile(flatPack_, pcdtest::makeImagePack(o).bytes));
        pcdtest::Planes bright(768, 512);
        std::fill(bright.y.begin(), bright.y.end(), 250);
        // 156 and 137 are the chroma codes of a neutral colour, so this pack is a plain grey. Its
        // luma of 250 decodes to 1.402 * 250 / 255 = 1.375 in video terms, about 1.92 times
        // reference white in linear light.
        std::fill(bright.c1.begin(), bright.c1.end(), 156);
        std::fill(bright.c2.begin(), bright.c2.end(), 137);
        // Just the picture changes; the other options, scan details included, carry over from the
        // flat pack.
        o.source = &bright;
        brightPack_ = dir_->path + "/bright.pcd";
        ASSERT_TRUE(pcdtest::writeFile(brightPack_, pcdtest::makeImagePack(o).bytes));
        pcdtest::PackOptions scene;
        scene.highest = 4;
        scene.rotation = 1;
        scene.seed = 31;
        scenePack_ = dir_->path + "/scene.pcd";
        ASSERT_TRUE(pcdtest::writeFile(scenePack_, pcdtest::makeImagePack(scene).bytes));
        // The options are used again for the second scene, so each setting that differs is set
        // anew, the rotation included.
        scene.highest = 5;
        scene.rotation = 0;
        scene.seed = 47;
        scene.with64Base = false;
        sixteenPack_ = dir_->path + "/sixteen.pcd";
        ASSERT_TRUE(pcdtest::writeFile(sixteenPack_, pcdtest::makeImagePack(scene).bytes));
    }
    static void TearDownTestSuite() { delete dir_; }

    // Converts with args into name under a fresh name; the path.
    static std::string convert(const std::string &pack, const std::string &name, const std::string &args) {
        // --force lets a test write the same name twice. A failed run is recorded with EXPECT,
        // since ASSERT can't be used in a function that returns a value; the test goes on and gets
        // a path that may not exist.
        const std::string out = dir_->path + "/" + name;
        ToolRun r = pcdtool(dir_->path, "convert " + pack + " --force -o " + out + " " + args);
        EXPECT_EQ(r.code, 0) << args << ": " << r.err;
        return out;
    }

    static TempDir *dir_;
    static std::string disc_, flatPack_, brightPack_, scenePack_, sixteenPack_;
};
TempDir *Archival::dir_ = nullptr;
std::string Archival::disc_, Archival::flatPack_, Archival::brightPack_, Archival::scenePack_,
    Archival::sixteenPack_;

// Every field `info --json` gives, read back from each kind of file, on the
// 8-bit default road and on the archival one.
TEST_F(Archival, MetadataMatchesInfo) {
    const std::string pack = pcdtool(dir_->path, "info --json " + flatPack_).out;
    const std::string disc = pcdtool(dir_->path, "info --json " + disc_ + "/PHOTO_CD/INFO.PCD").out;
    const std::string serial = jsonValue(disc, "serial");
    // Checked against the value from the setup, because the expected unique ID below is built from
    // this string.
    ASSERT_EQ(serial, "ARCHIVE00042");
    auto info = [&](const char *key) { return jsonValue(pack, key, "info"); };
    const uint32_t scan = uint32_t(std::stoul(info("scan_time")));
    const uint32_t modified = uint32_t(std::stoul(info("modification_time")));
    std::string id;
    // The ID is the serial's 12 bytes and the image number as four bytes, high byte first, in hex:
    // 41524348... to 00000007, 32 digits in all. The length 4 must be given, or the string would
    // end at its first zero byte. The unsigned char keeps bytes from 0x80 up at two digits.
    for (unsigned char c : serial + std::string("\0\0\0\x07", 4)) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", c);
        id += b;
    }
    const char *cases[][2] = {{"meta.png", ""}, {"meta.tif", ""}, {"meta.jpg", ""},
                              {"meta16.png", "--depth 16"}, {"meta16.tif", "--depth 16 --colorspace rec2020"},
                              {"metap.jpg", "--colorspace prophoto"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        const Metadata m = readMetadata(convert(flatPack_, c[0], c[1]));
        EXPECT_EQ(m.get("Exif.Image.Make"), info("scanner_vendor"));
        EXPECT_EQ(m.get("Exif.Image.Model"), info("scanner_product"));
        EXPECT_EQ(m.get("Xmp.tiff.Make"), info("scanner_vendor"));
        EXPECT_EQ(m.get("Xmp.tiff.Model"), info("scanner_product"));
        EXPECT_EQ(m.get("Exif.Photo.DateTimeDigitized"), utcExif(scan, "%Y:%m:%d %H:%M:%S"));
        EXPECT_EQ(m.get("Exif.Image.DateTime"), utcExif(modified, "%Y:%m:%d %H:%M:%S"));
        EXPECT_EQ(m.get("Xmp.exif.DateTimeDigitized"), utcExif(scan, "%Y-%m-%dT%H:%M:%SZ"));
        EXPECT_EQ(m.get("Xmp.pcd.ScanTime"), info("scan_time"));
        EXPECT_EQ(m.get("Xmp.pcd.ModificationTime"), info("modification_time"));
        EXPECT_EQ(m.get("Xmp.pcd.ScannerFirmware"), info("scanner_firmware"));
        EXPECT_EQ(m.get("Xmp.pcd.ScannerSerial"), info("scanner_serial"));
        EXPECT_EQ(m.get("Xmp.pcd.Workstation"), info("workstation"));
        EXPECT_EQ(m.get("Xmp.pcd.Photofinisher"), info("photofinisher"));
        EXPECT_EQ(m.get("Xmp.pcd.Medium"), info("medium"));
        EXPECT_EQ(m.get("Xmp.pcd.ProductType"), info("product_type"));
        EXPECT_EQ(m.get("Xmp.pcd.RightsStatus"), info("rights_status"));
        EXPECT_EQ(m.get("Xmp.pcd.RightsFile"), info("rights_file"));
        // No restriction status, but a rights file: it is named.
        const std::string rights = "Terms of use in " + info("rights_file") + " on the disc";
        EXPECT_EQ(m.get("Exif.Image.Copyright"), rights);
        // dc:rights is a text with language variants, and exiv2 prints the language in front of
        // the words.
        EXPECT_EQ(m.get("Xmp.dc.rights"), "lang=\"x-default\" " + rights);
        EXPECT_EQ(m.get("Exif.Photo.ImageUniqueID"), id);
        EXPECT_EQ(m.get("Xmp.pcd.DiscSerial"), serial);
        EXPECT_EQ(m.get("Xmp.pcd.ImageNumber"), "7");
        EXPECT_EQ(m.get("Xmp.pcd.Resolution"), "base");
        EXPECT_EQ(m.get("Xmp.pcd.ExtensionResiduals"), "False");
        // Compares the name and the space after it, so a new version number does not break the
        // test.
        EXPECT_EQ(m.get("Exif.Image.Software").compare(0, 8, "pcdtool "), 0);
        // The turn is already made in the pixels. An orientation tag as well would have viewers
        // turn the picture a second time.
        EXPECT_FALSE(m.has("Exif.Image.Orientation"));
        EXPECT_NE(m.get("Xmp.pcd.Orientation").find("applied to the pixels"), std::string::npos);
    }
}

TEST_F(Archival, StripWritesNoMetadata) {
    for (const char *name : {"strip.png", "strip.tif", "strip.jpg"}) {
        SCOPED_TRACE(name);
        const Metadata m = readMetadata(convert(flatPack_, name, "--strip --depth 8 --colorspace srgb"));
        // The map can't simply be expected empty: exiv2 also lists a TIFF's structural tags, such
        // as its width, as Exif.Image keys. So the test looks for XMP and for two tags that come
        // from the scan.
        for (const auto &f : m.fields) {
            EXPECT_NE(f.first.compare(0, 4, "Xmp."), 0) << f.first;
            EXPECT_NE(f.first, "Exif.Image.Make");
            EXPECT_NE(f.first, "Exif.Photo.DateTimeDigitized");
        }
    }
}

// Each file's embedded profile, read back with lcms2, turns the file's pixel
// into the colour the pack holds within a fraction of a just-noticeable
// difference, in every space, depth and kind that embeds one. JPEG's own
// rounding moves a pixel by a code or two (over 0.5 in the wide spaces): its
// profile is applied to the pixel of the lossless 8-bit file.
TEST_F(Archival, EmbeddedProfilesGiveTheKnownColour) {
    double lin[3];
    colorref::linearOfCodes(kFlat[0], kFlat[1], kFlat[2], lin);
    const cmsCIELab want = colorref::labOf709(lin);
    const char *spaces[] = {"srgb", "linear", "adobergb", "prophoto", "rec2020"};
    const char *kinds[][2] = {{"png", "--depth 16"}, {"tif", "--depth 16"}, {"tif", "--depth 8"},
                              {"png", "--depth 8"}, {"jpg", "--quality 100"}};
    for (const char *space : spaces)
        for (const auto &k : kinds) {
            // The linear space is tried at 16 bits alone, so its 8-bit and JPEG rows are skipped.
            if (std::string(space) == "linear" && std::string(k[1]) != "--depth 16") continue;
            // Two letters of the arguments tell the files apart: "--depth 16" gives d1, "--depth
            // 8" gives d8 and "--quality 100" gives qy, as in srgbd8.png. Other arguments could
            // collide, so check these positions when adding a row.
            const std::string name = std::string(space) + k[1][2] + k[1][8] + "." + k[0];
            SCOPED_TRACE(name);
            Samples s = readAny(convert(flatPack_, name, std::string("--rendering scene --colorspace ") + space + " " + k[1]));
            ASSERT_FALSE(s.icc.empty());
            if (std::string(k[0]) == "jpg") {
                // This is the file the "--depth 8" PNG row has just written, so that row must stay
                // ahead of the JPEG one in kinds. The profiles must be equal before the pixels are
                // swapped, or the check would no longer be about the JPEG's profile.
                const Samples lossless = readPng16(dir_->path + "/" + space + "d8.png");
                ASSERT_EQ(lossless.icc, s.icc);
                // A step of 997 is not a multiple of 3, so the samples checked move through red,
                // green and blue in turn.
                for (size_t i = 0; i < s.v.size(); i += 997) ASSERT_NEAR(s.v[i], lossless.v[i], 2) << i;
                s.v = lossless.v;
            }
            ASSERT_EQ(s.v.size(), size_t(768) * 512 * 3);
            cmsHPROFILE p = cmsOpenProfileFromMem(s.icc.data(), cmsUInt32Number(s.icc.size()));
            ASSERT_NE(p, nullptr);
            cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
            // Doubles in RGB run from 0 to 1, hence the division by top below. Relative
            // colorimetric keeps Lab relative to the D50 white, the same white labOf709 adapts to,
            // so the two can be compared directly.
            cmsHTRANSFORM t = cmsCreateTransform(p, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
            ASSERT_NE(t, nullptr);
            const double top = s.bits == 16 ? 65535 : 255;
            double rgb[3] = {s.at(400, 300, 0) / top, s.at(400, 300, 1) / top, s.at(400, 300, 2) / top};
            cmsCIELab got;
            cmsDoTransform(t, rgb, &got, 1);
            EXPECT_LT(cmsDeltaE(&got, &want), 0.5) << got.L << " " << got.a << " " << got.b;
            cmsDeleteTransform(t);
            cmsCloseProfile(lab);
            cmsCloseProfile(p);
        }
}

// Floats keep the light above reference white; compressed highlights keep it
// below the top code, clipped ones flatten it there.
TEST_F(Archival, LinearFloatsKeepHighlightsAboveReferenceWhite) {
    double lin[3];
    colorref::linearOfCodes(250, 156, 137, lin);
    // Makes sure the pack really lies above reference white (about 1.92 here); otherwise the
    // checks below could pass without showing anything about highlights.
    ASSERT_GT(lin[0], 1.8);
    const Samples f = readTiffSamples(convert(brightPack_, "bright.tif", "--colorspace linear --depth 32"));
    ASSERT_EQ(f.bits, 32);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(f.at(10, 10, k), lin[k], 1e-5 * lin[k]);

    Imf::RgbaInputFile exr(convert(brightPack_, "bright.exr", "").c_str());
    const Imath::Box2i box = exr.dataWindow();
    ASSERT_EQ(box.max.x - box.min.x + 1, 768);
    Imf::Array2D<Imf::Rgba> px(box.max.y - box.min.y + 1, 768);
    // Strides count pixels, not bytes, and the pointer stands for pixel (0, 0). The data window's
    // bounds are inclusive, which explains the + 1 in the sizes above.
    exr.setFrameBuffer(&px[0][0], 1, 768);
    exr.readPixels(box.min.y, box.max.y);
    // EXR's half floats carry 11 significant bits, a rounding of up to about 0.0005 of the value,
    // so the tolerance is wider than the 1e-5 for 32-bit floats.
    EXPECT_NEAR(float(px[100][100].r), lin[0], 1e-3 * lin[0]);
    EXPECT_NEAR(float(px[100][100].g), lin[1], 1e-3 * lin[1]);
    EXPECT_NEAR(float(px[100][100].b), lin[2], 1e-3 * lin[2]);

    const Samples clip = readPng16(convert(brightPack_, "clip.png", "--depth 16 --rendering scene"));
    const Samples soft = readPng16(convert(brightPack_, "soft.png", "--depth 16 --highlights compress --rendering scene"));
    EXPECT_EQ(clip.at(5, 5, 1), 65535);
    EXPECT_LT(soft.at(5, 5, 1), 65535);
    EXPECT_GT(soft.at(5, 5, 1), 64000);
}

// One picture at every depth: --depth 16 renders for display, so each of
// its samples is the default 8-bit file's within one level (outside the
// table's highlight roll-off when highlights are compressed), at Base and at
// 16Base; --rendering scene gives the scene's light instead, another picture.
TEST_F(Archival, DepthSixteenIsTheDefaultPictureWithMoreBits) {
    struct Case {
        const char *name;
        std::string pack;
        const char *where;
    };
    const Case cases[] = {{"base", scenePack_, "--res base"},
                          {"16base", sixteenPack_, "--res 16base --rect 1000,600,900,700"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string where = std::string(c.where) + " --strip";
        const Samples eight = readPng16(convert(c.pack, std::string(c.name) + "-8.png", where));
        ASSERT_EQ(eight.bits, 8);
        struct Road {
            const char *args;
            bool withinALevel;
        };
        // The three roads write the same file name in turn, so each result is read before the next
        // conversion replaces it.
        for (const Road r : {Road{"--depth 16", true}, Road{"--depth 16 --highlights compress", true},
                             Road{"--depth 16 --rendering scene", false}}) {
            SCOPED_TRACE(r.args);
            const Samples deep = readPng16(convert(c.pack, std::string(c.name) + "-16.png", where + " " + r.args));
            ASSERT_EQ(deep.bits, 16);
            ASSERT_EQ(deep.v.size(), eight.v.size());
            const bool compress = std::string(r.args).find("compress") != std::string::npos;
            double sum = 0, worst = 0;
            size_t counted = 0;
            for (size_t p = 0; p < eight.v.size(); p += 3) {
                // The roll-off is judged by the whole pixel: if one channel of the 8-bit file
                // reaches 229, all three are left out. That is why the outer loop goes by pixels
                // and the inner one by channels.
                if (compress && std::max({eight.v[p], eight.v[p + 1], eight.v[p + 2]}) >= 229) continue;
                for (size_t k = p; k < p + 3; ++k) {
                    // 65535 / 255 = 257, so this puts a 16-bit code on the 8-bit scale: 51500
                    // becomes 200.39, which is 0.39 from level 200.
                    const double d = std::fabs(deep.v[k] / 257.0 - eight.v[k]);
                    worst = std::max(worst, d);
                    sum += d;
                    ++counted;
                }
            }
            // Keeps the compress case honest: were most pixels skipped as highlights, the limits
            // below would say little, and with none counted the mean would divide by zero.
            ASSERT_GT(counted, eight.v.size() / 2);
            const double mean = sum / double(counted);
            RecordProperty(std::string(c.name) + (r.withinALevel ? "" : "_scene") + (compress ? "_compress" : "") +
                               "_mean_difference",
                           std::to_string(mean));
            if (r.withinALevel) {
                // The extra 0.5 / 257 allows for the 16-bit sample's own rounding by half a code.
                // Plain rounding to 8 bits gives a mean difference of about 0.25, so 0.35 leaves
                // little room for a shift of the whole picture.
                EXPECT_LE(worst, 1.0 + 0.5 / 257);
                EXPECT_LT(mean, 0.35);
            } else {
                EXPECT_GT(mean, 5.0) << "the scene rendering is another picture";
            }
        }
    }
}

// The archival road gives the same bytes in worker processes as in one, and a
// rectangle is the same pixels of the whole picture.
TEST_F(Archival, WorkersAndRectanglesAreExact) {
    for (const char *ext : {"ppm", "pam", "png", "tif"}) {
        SCOPED_TRACE(ext);
        const std::string args = "--depth 16 --colorspace adobergb --strip";
        const std::string one = convert(scenePack_, std::string("one.") + ext, args + " --jobs 1");
        const std::string many = convert(scenePack_, std::string("many.") + ext, args + " --jobs 3");
        // Compared inside EXPECT_TRUE so that a failure does not print two whole image files.
        EXPECT_TRUE(slurp(one) == slurp(many));
    }
    // Uses the file from the loop's ppm round, so ppm must stay in that list. The rectangle is
    // given as x, y, width, height: pixel (0, 0) of the part is pixel (101, 57) of the whole.
    const Samples whole = readPpm16(dir_->path + "/one.ppm");
    const Samples part = readAny(convert(scenePack_, "part.ppm", "--depth 16 --colorspace adobergb --rect 101,57,300,211"));
    ASSERT_EQ(part.width, 300);
    ASSERT_EQ(part.height, 211);
    for (int y = 0; y < 211; ++y)
        for (int x = 0; x < 300; ++x)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(part.at(x, y, k), whole.at(x + 101, y + 57, k)) << x << "," << y;
}

TEST_F(Archival, DiscTakesTheArchivalOptions) {
    const std::string out = dir_->path + "/discout";
    ToolRun r = pcdtool(dir_->path, "disc " + disc_ + " -o " + out + " --type tif --depth 16 --colorspace prophoto");
    ASSERT_EQ(r.code, 0) << r.err;
    const Samples s = readTiffSamples(out + "/IMG0007.tif");
    EXPECT_EQ(s.bits, 16);
    EXPECT_FALSE(s.icc.empty());
    EXPECT_EQ(readMetadata(out + "/IMG0007.tif").get("Xmp.pcd.ImageNumber"), "7");
}

TEST_F(Archival, RefusedCombinationsSayWhy) {
    const struct {
        // The words are a piece of the message on the error stream, so rewording a refusal in the
        // tool means changing it here as well.
        const char *out, *args, *words;
    } cases[] = {
        {"x.jpg", "--depth 16", "--depth 16 writes PNG, TIFF, PPM or PAM"},
        {"x.png", "--depth 32 --colorspace linear", "--depth 32"},
        {"x.tif", "--depth 32", "--depth 32 writes scene-linear"},
        {"x.tif", "--depth 12", "--depth takes 8, 16 or 32"},
        {"x.png", "--colorspace xyz", "unknown colour space"},
        {"x.png", "--highlights soft", "--highlights takes clip or compress"},
        {"x.png", "--rendering vivid", "--rendering takes display or scene"},
        {"x.tif", "--colorspace linear --depth 32 --rendering display", "scene-referred"},
        {"x.exr", "--rendering display", "scene-referred"},
        {"x.pgm", "--format gray --depth 16", "RGB only"},
        {"x.png", "--depth 16 --brightness 5", "colour buttons"},
        {"x.png", "--colorspace rec2020 --scene-balance", "colour buttons"},
        {"x.exr", "--colorspace srgb", "EXR output is scene-linear"},
        {"x.tif", "--colorspace linear --depth 32 --highlights compress", "floats keep every highlight"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = dir_->path + "/refused/" + c.out;
        // From the second case on the folder exists and this call fails, which does no harm.
        mkdir((dir_->path + "/refused").c_str(), 0755);
        // Runs the tool directly, because convert() expects exit code 0 and these runs must end
        // with 2.
        ToolRun r = pcdtool(dir_->path, "convert " + flatPack_ + " -o " + out + " " + c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // A refusal must come before any output is created, even a partial file. The folder is
        // shared by the cases, so something left behind by one also fails those after it.
        EXPECT_TRUE(listDir(dir_->path + "/refused").empty());
    }
}

// Debian's own tools read what the archival road writes.
TEST_F(Archival, DebianToolsOpenTheFiles) {
    const std::string tif = convert(flatPack_, "deb.tif", "--depth 16 --colorspace adobergb");
    const std::string jpg = convert(flatPack_, "deb.jpg", "--colorspace rec2020");
    const std::string png = convert(flatPack_, "deb.png", "--depth 16 --colorspace prophoto");
    const std::string d = dir_->path;
    const std::string commands[] = {
        "tiffinfo " + tif,
        "tificc " + tif + " " + d + "/deb-srgb.tif",
        "jpgicc " + jpg + " " + d + "/deb-srgb.jpg",
        "exiv2 -pa " + tif,
        "exiv2 -pa " + jpg,
        "exiv2 -pa " + png,
    };
    for (const std::string &c : commands) {
        // Each command starts with the tool's name, which is looked up first. A missing tool fails
        // the test with a hint, but the loop goes on to the others.
        const std::string tool = c.substr(0, c.find(' '));
        if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) {
            ADD_FAILURE() << tool << " is missing (scripts/setup installs it)";
            continue;
        }
        const ToolRun r = run(d, c);
        EXPECT_EQ(r.code, 0) << c << ": " << r.out << r.err;
        if (tool == "exiv2") {
            EXPECT_NE(r.out.find("Xmp.pcd.ScanTime"), std::string::npos) << c;
        }
    }
}

}  // namespace
