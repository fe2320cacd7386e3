/* The tables of pcdtool's modules: shared objects that hold the code of a
 * library only some outputs need (libtiff, OpenEXR, libwebp, exiv2), loaded
 * the first time an output asks for it (modules.h). A module links its
 * library and nothing of the picture library: everything crosses as plain
 * numbers, buffers and streams, so that no state exists twice in a process.
 * A module catches every exception of its library; none crosses.
 *
 * Each module exports one function, pcdtoolModule(abi), which gives its
 * table when it was built for that abi number and null otherwise. */
#ifndef PICTURE_MODULES_ABI_H
#define PICTURE_MODULES_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Changes with any table or structure below. */
#define PCD_MODULE_ABI 1
#define PCD_MODULE_ENTRY "pcdtoolModule"
typedef const void *(*PcdModuleEntry)(int abi);

typedef struct {
    const uint8_t *data;
    size_t size;
} PcdBytes;

/* A field of EXIF as a TIFF tag (metadata writes them, TIFF takes them). */
enum { PCD_TAG_ASCII, PCD_TAG_SHORT, PCD_TAG_LONG, PCD_TAG_UNDEFINED };
typedef struct {
    int exifDirectory; /* the EXIF directory; else the image's */
    uint16_t tag;
    int type;
    const char *value; /* ASCII: the text (NUL-ended); UNDEFINED: the bytes */
    size_t size;       /* of value */
    uint32_t number;   /* SHORT, LONG */
} PcdTiffTag;

/* ------------------------------------------------------------ TIFF (libtiff) */
enum { PCD_TIFF_DEFLATE, PCD_TIFF_LZW, PCD_TIFF_NONE };
typedef struct {
    int width, height, channels, depth;
    int photoYcc;
    int compression;
    int zipQuality; /* libtiff's level, for the strips it codes itself */
    int stripRows;
    PcdBytes icc;   /* empty: none */
    PcdBytes xmp;
    const PcdTiffTag *tags;
    size_t tagCount;
} PcdTiffHeader;
typedef struct {
    int abi;
    /* Starts a TIFF on fd (the module closes a duplicate of it). Null when
     * the stream cannot start (*failed 0) or its first directory cannot be
     * written (*failed 1, errno telling why). */
    void *(*open)(int fd, const PcdTiffHeader *header, int *failed);
    /* Writes the next strip: raw (already coded) or for libtiff to code (data
     * is changed). 0 on failure. */
    int (*writeStrip)(void *tiff, int encode, uint8_t *data, size_t size);
    /* Checks that every strip came, flushes and closes. 0 on failure. */
    int (*finish)(void *tiff);
    /* Closes without finishing (the file is being dropped). */
    void (*abandon)(void *tiff);
} PcdTiffModule;

/* ------------------------------------------------------------ EXR (OpenEXR) */
typedef struct {
    int abi;
    /* Starts a scanline EXR of half-float RGB (709 primaries, ZIP) on f.
     * Errors: the library's words in error (size bytes). */
    void *(*open)(FILE *f, int width, int height, char *error, size_t size);
    /* count rows of native float RGB, rowBytes apart. */
    int (*write)(void *exr, const uint8_t *rows, int count, size_t rowBytes, char *error, size_t size);
    /* Writes the table of line offsets and frees. */
    int (*finish)(void *exr, char *error, size_t size);
    void (*abandon)(void *exr);
} PcdExrModule;

/* ------------------------------------------------------------ WebP (libwebp) */
enum { PCD_WEBP_OK, PCD_WEBP_VERSION, PCD_WEBP_ENCODER, PCD_WEBP_MUX };
typedef struct {
    const uint8_t *rgb; /* width × height × 3 bytes */
    int width, height;
    float quality;
    PcdBytes icc, exif, xmp; /* chunks; empty: none */
} PcdWebpPicture;
typedef struct {
    int abi;
    /* The whole file into *out (freed by release). A PCD_WEBP_ code;
     * *detail: the encoder's error code. */
    int (*encode)(const PcdWebpPicture *picture, PcdBytes *out, int *detail);
    void (*release)(PcdBytes *out);
} PcdWebpModule;

/* --------------------------------------------------- EXIF and XMP (exiv2) */
enum { PCD_META_TEXT, PCD_META_USHORT, PCD_META_ULONG, PCD_META_URATIONAL, PCD_META_BYTES4 };
typedef struct {
    const char *key; /* "Exif.Image.Software", "Xmp.pcd.Resolution" */
    int type;        /* XMP: TEXT only (a language alternative as "lang=x-default ...") */
    const char *text;
    uint32_t number, denominator; /* USHORT, ULONG, URATIONAL; BYTES4: in text */
} PcdMetaEntry;
typedef struct {
    void *context;
    void (*exif)(void *context, const uint8_t *bytes, size_t size);
    void (*xmp)(void *context, const char *text, size_t size);
    void (*tag)(void *context, const PcdTiffTag *tag);
} PcdMetaOutput;
typedef struct {
    int abi;
    /* The EXIF block (little-endian TIFF structure) and the XMP packet of
     * the entries, in their order, with the namespace of the pack's own
     * fields (prefix "pcd"); with tiffTags, the EXIF fields as TIFF tags
     * too. 0 with the reason in error. */
    int (*encode)(const PcdMetaEntry *exif, size_t exifCount, const PcdMetaEntry *xmp, size_t xmpCount,
                  const char *nsUri, int tiffTags, const PcdMetaOutput *out, char *error, size_t size);
} PcdMetadataModule;

#ifdef __cplusplus
}
#endif

#endif
