/* Palette calls from C and C++ (xcolor.cpp), with the X library's XColor
 * (PCD_TEST_XLIB: Xlib.h included first, so PCDcolor is XColor) or with the
 * header's own record.
 * A one-colour palette maps every index to that colour, its 16-bit levels
 * scaled to bytes and its pixel value and flags carried along. */
#ifdef PCD_TEST_XLIB
#include <X11/Xlib.h>
#endif
#include <stdio.h>
#include <string.h>

#include "pcdtoolkit.h"

#ifdef PCD_TEST_XLIB
typedef XColor Colour;
#else
typedef PCDcolor Colour;
#endif

int main(int argc, char **argv) {
    Colour colour, *map = NULL;
    PCDcolor *same = &colour; /* compiles cleanly only when the types agree */
    PCDimage image = NULL;
    uint16_t count = 0, i;
    uint8_t r = 0, g = 0, b = 0;
    int bad = 0;

    if (argc != 2 || PCDopen(argv[1], &image) != pcdStatusOk) {
        fprintf(stderr, "xcolor: cannot open the pack\n");
        return 2;
    }
    memset(&colour, 0, sizeof colour);
    colour.pixel = 123456789UL;
    colour.red = 65535;
    colour.green = 32768;
    colour.blue = 257;
    colour.flags = 7;
    if (PCDsetColors(image, same, 1, 3, 3, 2) != pcdStatusOk ||
        PCDgetColors(image, &map, &count, &r, &g, &b) != pcdStatusOk || map == NULL) {
        fprintf(stderr, "xcolor: palette calls failed\n");
        PCDclose(image);
        return 1;
    }
    for (i = 0; i < 256; i++)
        bad += map[i].pixel != 123456789UL || map[i].red != 255 || map[i].green != 127 ||
               map[i].blue != 1 || map[i].flags != 7;
    if (count != 1 || r != 3 || g != 3 || b != 2) bad++;
    PCDclose(image);
    if (bad) fprintf(stderr, "xcolor: %d wrong palette entries\n", bad);
    return bad ? 1 : 0;
}
