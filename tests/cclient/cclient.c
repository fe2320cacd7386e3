/* A C client of the toolkit: links every exported name, opens a pack (the
 * one named, or a minimal one it writes itself), asks for its attributes,
 * reads its record, turns a small map, and checks the answers. Exits 0 when
 * every check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pcdrecords.h"
#include "cclient_names.h"

/* Every exported name, so that the link resolves each one. */
typedef void (*anyFunction)(void);
#define AS_FUNCTION(name) (anyFunction)name,
#define AS_VALUE(name) (const void *)&name,
static const anyFunction exportedFunctions[] = {PCD_EXPORTED_FUNCTIONS(AS_FUNCTION)};
static const void *const exportedValues[] = {PCD_EXPORTED_VALUES(AS_VALUE)};

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "cclient: %s\n", what);
        ++failures;
    }
}

/* Sector 0 empty, sector 1 the information sector: enough to open. */
static int writeMinimalPack(const char *path) {
    static unsigned char file[2 * 2048];
    FILE *f;
    size_t written;
    memset(file, 0, sizeof file);
    memcpy(file + 2048, "PCD_IPI", 7);
    file[2048 + 7] = 1;    /* version 1.0 */
    file[2048 + 1538] = 1; /* stored rotation 1: upright after a quarter turn */
    f = fopen(path, "wb");
    if (f == NULL) return 0;
    written = fwrite(file, 1, sizeof file, f);
    return fclose(f) == 0 && written == sizeof file;
}

int main(int argc, char **argv) {
    char path[4096];
    char version[20];
    int16_t toolkit = 0, width = 0, height = 0, count = 0;
    int32_t mask = 0, rotation = -1;
    PCDimage image = NULL;
    PCDrect size;
    PCDstatus status;
    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    PCDpixmap src, turned;

    {
        size_t i, missing = 0;
        for (i = 0; i < sizeof exportedFunctions / sizeof exportedFunctions[0]; i++)
            missing += exportedFunctions[i] == NULL;
        for (i = 0; i < sizeof exportedValues / sizeof exportedValues[0]; i++)
            missing += exportedValues[i] == NULL;
        check(missing == 0, "exported names resolved");
    }
    /* The records are complete types: a decoder's fields, an image's. */
    check(sizeof(PCDcompressor) > sizeof(PCDimage) && sizeof(PCDimageRec) > 0 &&
              sizeof(((PCDipeRec *)0)->icrd) == pcdIpeRecords * sizeof(PCDicrd),
          "records");

    if (argc > 1) {
        snprintf(path, sizeof path, "%s", argv[1]);
    } else {
        const char *dir = getenv("TMPDIR");
        snprintf(path, sizeof path, "%s/pcd-cclient-%ld.pcd", dir != NULL ? dir : "/tmp",
                 (long)rand());
        if (!writeMinimalPack(path)) {
            fprintf(stderr, "cclient: cannot write %s\n", path);
            return 2;
        }
    }

    check(PCDgetToolkitVersion(&toolkit) == pcdStatusOk && toolkit == 2, "toolkit version");
    check(PCDgetInternalVersion(version) == pcdStatusOk && strlen(version) == 19,
          "internal version");
    check(PCDlistResolution(5, &width, &height) == pcdStatusOk && width == 3072 && height == 2048,
          "resolution ladder");
    check(PCDstatusText(pcdStatusBadFormat) != NULL, "status text");

    status = PCDopen(path, &image);
    check(status == pcdStatusOk && image != NULL, PCDstatusText(status));
    if (image != NULL) {
        check(PCDgetRotation(image, &rotation) == pcdStatusOk && rotation == 4, "rotation");
        check(PCDgetSize(image, &size) == pcdStatusOk && size.bottom == 768 && size.right == 512,
              "size");
        check(PCDgetCount(image, &mask, &count) == pcdStatusOk && (mask & 14) == 14 && count >= 3,
              "availability");
        /* The size follows the resolution and the transform. */
        check(PCDsetResolution(image, 4) == pcdStatusOk && PCDgetSize(image, &size) == pcdStatusOk &&
                  size.bottom == 1536 && size.right == 1024,
              "4Base size upright");
        check(PCDsetTransform(image, 0) == pcdStatusOk && PCDgetSize(image, &size) == pcdStatusOk &&
                  size.bottom == 1024 && size.right == 1536,
              "4Base size as stored");
        /* The record behind the handle is the one the calls describe. */
        check((*image)->rotation == 4 && (*image)->resolution == 4 && (*image)->transform == 0,
              "image record");
        check(PCDclose(image) == pcdStatusOk, "close");
    }
    if (argc <= 1) remove(path);

    src.pixels = pixels;
    src.bounds.top = 0;
    src.bounds.left = 0;
    src.bounds.bottom = 3;
    src.bounds.right = 2;
    src.depth = 8;
    src.rowBytes = 2;
    status = PCDapplyTransform(&src, &turned, 4, NULL, 0, NULL, 0);
    check(status == pcdStatusOk, "transform");
    if (status == pcdStatusOk) {
        static const uint8_t want[6] = {2, 4, 6, 1, 3, 5};
        check(turned.rowBytes == 3 && memcmp(turned.pixels, want, 6) == 0, "turned pixels");
        free(turned.pixels);
    }
    check(PCDclose(NULL) == pcdStatusBadArgument, "null handle");

    /* One image sector and two other sectors per group: interleaved sector 10
     * is image sector 4, and image sector 4 is interleaved sector 12. */
    {
        uint16_t sectors[2] = {10, 0};
        check(PCDremoveInterleave(sectors, 2, 1, 2) == pcdStatusOk && sectors[0] == 4 &&
                  sectors[1] == 0,
              "interleave removed");
        check(PCDaddInterleave(sectors, 1, 1, 2) == pcdStatusOk && sectors[0] == 12,
              "interleave added");
    }

    if (failures == 0) printf("cclient: ok\n");
    return failures == 0 ? 0 : 1;
}
