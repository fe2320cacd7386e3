// The metadata module: exiv2 encoding the EXIF block and the XMP packet of
// the entries the picture library gives (metadata.cpp), and the EXIF fields
// as TIFF tags.
#include "abi.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2's AutoPtr

namespace {

// exiv2 frees the names of a registered namespace only when asked: at exit,
// before its own statics go.
void tearDown() {
    // Namespaces are dropped first, while the XMP toolkit is still running; terminate then shuts
    // the toolkit down.
    Exiv2::XmpProperties::unregisterNs();
    Exiv2::XmpParser::terminate();
}

// Runs its body once per process, under call_once, so concurrent first calls wait for it. The URI
// of the first call is the one bound to the prefix "pcd"; a different URI in a later call has no
// effect.
void setUp(const char *nsUri) {
    static std::once_flag once;
    std::call_once(once, [nsUri] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::XmpProperties::registerNs(nsUri, "pcd");
        // Exit handlers run in reverse order of registration, so statics built before this point
        // are still alive when tearDown runs.
        std::atexit(tearDown);
    });
}

// The C++ type assigned picks the EXIF type of the field, hence the casts. Indexing finds or
// creates the key, so a repeated key overwrites its value, while the BYTES4 case appends.
void setExif(Exiv2::ExifData &exif, const PcdMetaEntry &e) {
    switch (e.type) {
    case PCD_META_USHORT: exif[e.key] = uint16_t(e.number); break;
    case PCD_META_ULONG: exif[e.key] = uint32_t(e.number); break;
    case PCD_META_URATIONAL: exif[e.key] = Exiv2::URational(e.number, e.denominator); break;
    case PCD_META_BYTES4: {  // a 4-byte field of type UNDEFINED (versions, the components' order)
        Exiv2::DataValue v(Exiv2::undefined);
        // The length is fixed because the bytes may contain NUL; text must point to at least 4 of
        // them.
        v.read(reinterpret_cast<const Exiv2::byte *>(e.text), 4);
        exif.add(Exiv2::ExifKey(e.key), &v);
        break;
    }
    default: exif[e.key] = std::string(e.text); break;
    }
}

// Turns the encoded fields into tags by their exiv2 type. A rational field has no case and throws,
// so entries meant for TIFF tags must not include PCD_META_URATIONAL.
void tiffTags(const Exiv2::ExifData &exif, const PcdMetaOutput &out) {
    for (const Exiv2::Exifdatum &d : exif) {
        PcdTiffTag t{};
        t.exifDirectory = d.groupName() == "Photo";  // Exif.Photo.*: the EXIF directory
        t.tag = d.tag();
        std::string value;
        switch (d.typeId()) {
        case Exiv2::asciiString: t.type = PCD_TAG_ASCII, value = d.toString(); break;
        case Exiv2::unsignedShort: t.type = PCD_TAG_SHORT, t.number = uint32_t(d.toLong()); break;
        case Exiv2::unsignedLong: t.type = PCD_TAG_LONG, t.number = uint32_t(d.toLong()); break;
        case Exiv2::undefined:
            t.type = PCD_TAG_UNDEFINED;
            value.resize(d.size());
            d.copy(reinterpret_cast<Exiv2::byte *>(&value[0]), Exiv2::littleEndian);
            break;
        default: throw std::runtime_error("no TIFF tag for " + d.key());
        }
        // The pointer leads into a string that lives for this round of the loop only, so the
        // callback must copy what it wants to keep.
        t.value = value.c_str();
        t.size = value.size();
        out.tag(out.context, &t);
    }
}

int encode(const PcdMetaEntry *exifEntries, size_t exifCount, const PcdMetaEntry *xmpEntries, size_t xmpCount,
           const char *nsUri, int asTiffTags, const PcdMetaOutput *out, char *error, size_t size) {
    try {
        setUp(nsUri);
        Exiv2::ExifData exif;
        Exiv2::XmpData xmp;
        for (size_t i = 0; i < exifCount; ++i) setExif(exif, exifEntries[i]);
        for (size_t i = 0; i < xmpCount; ++i) xmp[xmpEntries[i].key] = std::string(xmpEntries[i].text);
        Exiv2::Blob block;
        Exiv2::ExifParser::encode(block, Exiv2::littleEndian, exif);
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, xmp) != 0) throw std::runtime_error("cannot encode the XMP packet");
        // Output starts after both encodings have succeeded. The tags come last and can still
        // throw, so a return of 0 can follow blocks already delivered.
        out->exif(out->context, block.data(), block.size());
        out->xmp(out->context, packet.data(), packet.size());
        if (asTiffTags) tiffTags(exif, *out);
    } catch (const Exiv2::AnyError &e) {
        std::snprintf(error, size, "%s", e.what());
        return 0;
    } catch (const std::exception &e) {
        std::snprintf(error, size, "%s", e.what());
        return 0;
    }
    return 1;
}

const PcdMetadataModule kTable = {PCD_MODULE_ABI, encode};

}  // namespace

// C linkage keeps the name unmangled, so that dlsym finds it as PCD_MODULE_ENTRY. A different abi
// number gets null, and the loader then closes the library.
extern "C" __attribute__((visibility("default"))) const void *pcdtoolModule(int abi) {
    return abi == PCD_MODULE_ABI ? &kTable : nullptr;
}
