/*
 * Loads a file through GdkPixbuf as a viewer does and writes the pixels as a
 * binary PPM, or prints the GError (its message, domain and code) and exits 1:
 *   pixbuf_check file PATH OUT.ppm            gdk_pixbuf_new_from_file
 *   pixbuf_check size PATH W H OUT.ppm        gdk_pixbuf_new_from_file_at_size
 *   pixbuf_check stream PATH OUT.ppm          a loader for the MIME type, fed in pieces
 *   pixbuf_check typed PATH OUT.ppm           a loader for the format "pcd", fed in pieces
 *   pixbuf_check sniff PATH OUT.ppm           a loader without a type, fed in pieces
 *   pixbuf_check info PATH                    the format's name, width and height
 *   pixbuf_check type PATH                    the content type the MIME database gives
 *   pixbuf_check icon PATH                    that type's generic icon
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(GError *error) {
    if (error)
        fprintf(stderr, "error: %s [%s %d]\n", error->message, g_quark_to_string(error->domain), error->code);
    else
        fprintf(stderr, "error: no picture\n");
    if (error) g_error_free(error);
    return 1;
}

static int save_ppm(GdkPixbuf *pixbuf, const char *out) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    FILE *f = fopen(out, "wb");
    if (f == NULL) return 1;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) fwrite(pixels + (size_t)y * stride + (size_t)x * channels, 1, 3, f);
    int bad = fclose(f) != 0;
    g_object_unref(pixbuf);
    return bad;
}

/* Feeds the file in pieces of 3000 bytes to a loader for image/x-photo-cd
 * (how "mime"), for the format "pcd" (how "type") or without a type. */
static GdkPixbuf *stream(const char *path, const char *how, GError **error) {
    gchar *bytes = NULL;
    gsize length = 0;
    if (!g_file_get_contents(path, &bytes, &length, error)) return NULL;
    GdkPixbufLoader *loader = strcmp(how, "mime") == 0   ? gdk_pixbuf_loader_new_with_mime_type("image/x-photo-cd", error)
                              : strcmp(how, "type") == 0 ? gdk_pixbuf_loader_new_with_type("pcd", error)
                                                         : gdk_pixbuf_loader_new();
    gboolean ok = loader != NULL;
    for (gsize at = 0; ok && at < length; at += 3000)
        ok = gdk_pixbuf_loader_write(loader, (const guchar *)bytes + at, MIN(3000, length - at), error);
    GdkPixbuf *pixbuf = NULL;
    if (loader != NULL) {
        if (gdk_pixbuf_loader_close(loader, ok ? error : NULL) && ok) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        }
        g_object_unref(loader);
    }
    g_free(bytes);
    return pixbuf;
}

int main(int argc, char **argv) {
    GError *error = NULL;
    GdkPixbuf *pixbuf = NULL;
    if (argc == 4 && strcmp(argv[1], "file") == 0) {
        pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
    } else if (argc == 6 && strcmp(argv[1], "size") == 0) {
        pixbuf = gdk_pixbuf_new_from_file_at_size(argv[2], atoi(argv[3]), atoi(argv[4]), &error);
    } else if (argc == 4 && strcmp(argv[1], "stream") == 0) {
        pixbuf = stream(argv[2], "mime", &error);
    } else if (argc == 4 && strcmp(argv[1], "typed") == 0) {
        pixbuf = stream(argv[2], "type", &error);
    } else if (argc == 4 && strcmp(argv[1], "sniff") == 0) {
        pixbuf = stream(argv[2], "none", &error);
    } else if (argc == 3 && strcmp(argv[1], "info") == 0) {
        int w = 0, h = 0;
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(argv[2], &w, &h);
        if (format == NULL) return fail(NULL);
        gchar *name = gdk_pixbuf_format_get_name(format);
        printf("%s %d %d\n", name, w, h);
        g_free(name);
        return 0;
    } else if (argc == 3 && (strcmp(argv[1], "type") == 0 || strcmp(argv[1], "icon") == 0)) {
        GFile *file = g_file_new_for_path(argv[2]);
        GFileInfo *info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, 0, NULL, &error);
        g_object_unref(file);
        if (info == NULL) return fail(error);
        const char *type = g_file_info_get_content_type(info);
        if (strcmp(argv[1], "type") == 0) {
            printf("%s\n", type);
        } else {
            gchar *icon = g_content_type_get_generic_icon_name(type);
            printf("%s\n", icon ? icon : "");
            g_free(icon);
        }
        g_object_unref(info);
        return 0;
    } else {
        fprintf(stderr, "usage: see the head of pixbuf_check.c\n");
        return 2;
    }
    if (pixbuf == NULL) return fail(error);
    return save_ppm(pixbuf, argc == 6 ? argv[5] : argv[3]);
}
