/*
 * A GdkPixbuf loader of image packs. Viewers get what pcdtool convert gives
 * by default: the highest resolution the pack can actually deliver, upright
 * (by the toolkit's resolution rule; 64Base with the extension files when a
 * file is loaded by name and they lie beside it). A caller that asks for a
 * size gets the smallest resolution that covers it (thumbnails come from the
 * small base planes). A pack that arrives in pieces is read from a memory
 * file once it is whole, straight into the pixbuf's rows; it has no place,
 * so no extension files.
 */
#define _GNU_SOURCE
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pcdtoolkit.h"

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray *data;
} PcdLoad;

static void set_status_error(GError **error, PCDstatus status) {
    int code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    if (status == pcdStatusUnsupported) code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    if (status == pcdStatusNoMemory) code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    if (status > 0 && status < 3000 && status != pcdStatusEndOfFile) code = GDK_PIXBUF_ERROR_FAILED;
    g_set_error(error, GDK_PIXBUF_ERROR, code, "Photo CD image pack: %s [%d]", PCDstatusText(status),
                status);
}

/* A memory file holding bytes, positioned at its start; -1 with errno. */
static int memory_file(const guint8 *bytes, size_t length) {
    int fd = memfd_create("pcd-pack", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = saved;
            return -1;
        }
        done += (size_t)n;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* Decodes the opened pack. Each load has a handle of its own, so loads on
 * several threads run at once (see pcdtoolkit.h). */
static gboolean deliver(PcdLoad *load, PCDimage image, GError **error) {
    int32_t mask = 0, transform = 0, failed = -1;
    PCDstatus why = pcdStatusOk;
    char file[1024] = "";
    PCDstatus st = PCDgetReadable(image, &mask, &failed, &why, file, sizeof file);
    if (st == pcdStatusOk) st = PCDgetRotation(image, &transform);
    const int32_t best = PCDhighestResolution(mask);
    if (st == pcdStatusOk && best < 1) st = why;
    if (st != pcdStatusOk) {
        set_status_error(error, st);
        return FALSE;
    }
    int32_t width = 0, height = 0;
    PCDresolutionSize(best, transform, &width, &height);
    int asked_width = width, asked_height = height;
    if (load->size_func) {
        load->size_func(&asked_width, &asked_height, load->user_data);
        if (asked_width <= 0 || asked_height <= 0) return TRUE; /* the size was all it wanted */
    }
    const int32_t res = PCDcoveringResolution(mask, transform, asked_width, asked_height);
    PCDresolutionSize(res, transform, &width, &height);

    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (pixbuf == NULL) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory for the picture of a Photo CD image pack");
        return FALSE;
    }
    st = PCDsetResolution(image, res);
    if (st == pcdStatusOk) st = PCDsetFormat(image, pcdFormatRGB);
    if (st == pcdStatusOk) st = PCDsetTransform(image, transform);
    if (st == pcdStatusOk) st = PCDsetPlaneColumn(image, 1, 3);
    if (st == pcdStatusOk)
        st = PCDgetDeliveredBlock(image, NULL, gdk_pixbuf_get_pixels(pixbuf), gdk_pixbuf_get_rowstride(pixbuf));
    if (st != pcdStatusOk) {
        g_object_unref(pixbuf);
        set_status_error(error, st);
        return FALSE;
    }
    if (failed > 0) {
        /* What the pack lost, for a viewer that wants to say so. */
        gchar *note = g_strdup_printf("%s unreadable: %s [%d]%s%s", PCDresolutionName(failed),
                                      PCDstatusText(why), why, file[0] ? " " : "", file);
        gdk_pixbuf_set_option(pixbuf, "pcd-unreadable", note);
        g_free(note);
    }
    if (load->prepared_func) load->prepared_func(pixbuf, NULL, load->user_data);
    if (load->updated_func) load->updated_func(pixbuf, 0, 0, width, height, load->user_data);
    g_object_unref(pixbuf);
    return TRUE;
}

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    (void)error;
    PcdLoad *load = g_new0(PcdLoad, 1);
    load->size_func = size_func;
    load->prepared_func = prepared_func;
    load->updated_func = updated_func;
    load->user_data = user_data;
    load->data = g_byte_array_new();
    return load;
}

static gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error) {
    (void)error;
    PcdLoad *load = context;
    g_byte_array_append(load->data, buf, size);
    return TRUE;
}

static gboolean stop_load(gpointer context, GError **error) {
    PcdLoad *load = context;
    gboolean ok = FALSE;
    int fd = memory_file(load->data->data, load->data->len);
    if (fd < 0) {
        int e = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "cannot hold a Photo CD image pack: %s",
                    g_strerror(e));
    } else {
        PCDimage image = NULL;
        PCDstatus st = PCDrefOpen(fd, &image);
        if (st != pcdStatusOk) {
            set_status_error(error, st);
        } else {
            ok = deliver(load, image, error);
            PCDrefClose(image);
        }
        close(fd);
    }
    g_byte_array_unref(load->data);
    g_free(load);
    return ok;
}

static void keep_pixbuf(GdkPixbuf *pixbuf, GdkPixbufAnimation *animation, gpointer user_data) {
    (void)animation;
    *(GdkPixbuf **)user_data = g_object_ref(pixbuf);
}

/* A whole file by name (gdk_pixbuf_new_from_file): opened by its path, so
 * that its extension files are found as pcdtool finds them. */
static GdkPixbuf *load_file(FILE *f, GError **error) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    ssize_t n = readlink(link, path, sizeof path - 1);
    PCDimage image = NULL;
    PCDstatus st;
    gboolean byPath = n > 0 && path[0] == '/';
    if (byPath) {
        path[n] = '\0';
        st = PCDopen(path, &image);
    } else {
        st = PCDrefOpen(fileno(f), &image);
    }
    if (st != pcdStatusOk) {
        set_status_error(error, st);
        return NULL;
    }
    GdkPixbuf *pixbuf = NULL;
    PcdLoad load = {NULL, keep_pixbuf, NULL, &pixbuf, NULL};
    if (!deliver(&load, image, error) && pixbuf != NULL) {
        g_object_unref(pixbuf);
        pixbuf = NULL;
    }
    if (byPath)
        PCDclose(image);
    else
        PCDrefClose(image);
    return pixbuf;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = load_file;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

/* The signature "PCD_IPI" starts the second 2048-byte sector: the pattern
 * takes any first sector, then the signature. */
enum { kSignatureAt = 2048 };

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static char prefix[kSignatureAt + 8], mask[kSignatureAt + 8];
    static GdkPixbufModulePattern signature[] = {{prefix, mask, 100}, {NULL, NULL, 0}};
    static gchar *mime_types[] = {"image/x-photo-cd", NULL};
    static gchar *extensions[] = {"pcd", NULL};
    memset(prefix, 'x', kSignatureAt);
    memset(mask, '*', kSignatureAt);
    memcpy(prefix + kSignatureAt, "PCD_IPI", 8);
    memcpy(mask + kSignatureAt, "       ", 8);

    info->name = "pcd";
    info->signature = signature;
    info->description = "Photo CD image pack";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "other";
}
