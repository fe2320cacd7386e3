/*
 * A GdkPixbuf loader of Photo CD files. An image pack gives viewers what
 * pcdtool convert gives by default, upright: the highest resolution it can
 * actually deliver by the toolkit's resolution rule (64Base with the
 * extension residuals for a file loaded by name with its extension files
 * beside it; a stream has no place, so no extension files). A caller that
 * asks for a size gets the smallest resolution that covers it (thumbnailers,
 * previews). An
 * overview pack gives the first thumbnail of the disc, upright: 192x128, or
 * 96x64 when that covers the asked size. A disc information file holds no
 * picture and is refused as an unknown type.
 *
 * Streams: GdkPixbuf chooses a loader for a stream without a type from the
 * MIME database's signatures over its first 4096 bytes, which hold an image
 * pack's (at byte 2048) and an overview pack's (at 0) once
 * pcdtoolkit-mime.xml is installed; without it, only a loader made for the
 * type "pcd" or "image/x-photo-cd" reads a stream.
 *
 * The file arrives in pieces; the toolkit reads it from a memory file once
 * it is whole, straight into the pixbuf's rows.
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
#include "threads.h"

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray *data;
    GString *said; /* the toolkit's lines while decoding, for the error */
} PcdLoad;

/* The toolkit's lines go into the load's error instead of standard error. */
static void keep_line(const char *line, intptr_t arg) {
    GString *said = (GString *)arg;
    g_string_append(said, said->len > 0 ? "; " : " (");
    g_string_append(said, line);
}

static void set_status_error(GError **error, const char *kind, PCDstatus status, const GString *said) {
    int code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    if (status == pcdStatusUnsupported) code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    if (status == pcdStatusNoMemory) code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    if (status > 0 && status < 3000 && status != pcdStatusEndOfFile) code = GDK_PIXBUF_ERROR_FAILED;
    const gboolean lines = said != NULL && said->len > 0;
    g_set_error(error, GDK_PIXBUF_ERROR, code, "Photo CD %s: %s [%d]%s%s", kind, PCDstatusText(status), status,
                lines ? said->str : "", lines ? ")" : "");
}

/* A memory file holding bytes, positioned at its start; -1 with errno. */
static int memory_file(const guint8 *bytes, size_t length) {
    /* Close-on-exec keeps the descriptor out of programs the viewer starts during a load. */
    int fd = memfd_create("pcd-pack", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            /* A write that returns 0 sets no errno, so ENOSPC stands in. The value is saved first
               because close may overwrite errno. */
            int saved = n < 0 ? errno : ENOSPC;
            close(fd);
            errno = saved;
            return -1;
        }
        /* A write may take fewer bytes than asked; the next round goes on from here. */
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

/* What fills a pixbuf: an image pack's picture or an overview's selected
 * thumbnail, at a resolution and transform. */
typedef struct {
    PCDimage image;
    const char *path; /* the image pack's file, or NULL: the file fd is open on */
    int fd;
    PCDoverview overview;
    int res;
    int32_t transform;
    const char *note; /* what the pack lost, or NULL */
} Fill;

static PCDstatus fill_rows(const Fill *fill, guchar *pixels, int rowstride) {
    PCDstatus st;
    if (fill->image != NULL) {
        st = PCDsetResolution(fill->image, fill->res);
        if (st == pcdStatusOk) st = PCDsetFormat(fill->image, pcdFormatRGB);
        if (st == pcdStatusOk) st = PCDsetTransform(fill->image, fill->transform);
        if (st == pcdStatusOk) st = PCDsetPlaneColumn(fill->image, 1, 3);
        /* In bands on threads, each on a handle of its own (PCD_THREADS or
         * the cores this process may use). */
        if (st == pcdStatusOk)
            st = picture_delivered_block(fill->image, fill->path, fill->fd, NULL, pixels, rowstride, 0);
        return st;
    }
    st = PCDOsetResolution(fill->overview, fill->res);
    if (st == pcdStatusOk) st = PCDOsetTransform(fill->overview, fill->transform);
    if (st == pcdStatusOk) st = PCDOsetFormat(fill->overview, pcdFormatRGB);
    if (st == pcdStatusOk) st = PCDOsetPlaneColumn(fill->overview, 1, 3);
    if (st == pcdStatusOk) st = PCDOgetBlock(fill->overview, pixels, rowstride);
    return st;
}

/* A width x height pixbuf filled and handed to the caller. */
static gboolean emit(PcdLoad *load, int width, int height, const Fill *fill, const char *kind,
                     GError **error) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (pixbuf == NULL) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "not enough memory for the picture of a Photo CD %s", kind);
        return FALSE;
    }
    PCDstatus st = fill_rows(fill, gdk_pixbuf_get_pixels(pixbuf), gdk_pixbuf_get_rowstride(pixbuf));
    if (st != pcdStatusOk) {
        g_object_unref(pixbuf);
        set_status_error(error, kind, st, load->said);
        return FALSE;
    }
    /* What the pack lost, for a viewer that wants to say so. */
    if (fill->note != NULL) gdk_pixbuf_set_option(pixbuf, "pcd-unreadable", fill->note);
    if (load->prepared_func) load->prepared_func(pixbuf, NULL, load->user_data);
    if (load->updated_func) load->updated_func(pixbuf, 0, 0, width, height, load->user_data);
    g_object_unref(pixbuf);
    return TRUE;
}

/* Decodes the opened pack. Each load has a handle of its own, so loads on
 * several threads run at once (see pcdtoolkit.h). */
static gboolean deliver(PcdLoad *load, PCDimage image, const char *path, int fd, GError **error) {
    int32_t mask = 0, transform = 0, failed = -1;
    PCDstatus why = pcdStatusOk;
    char file[1024] = "";
    PCDstatus st = PCDgetReadable(image, &mask, &failed, &why, file, sizeof file);
    if (st == pcdStatusOk) st = PCDgetRotation(image, &transform);
    const int32_t best = PCDhighestResolution(mask);
    if (st == pcdStatusOk && best < 1) st = why;
    if (st != pcdStatusOk) {
        set_status_error(error, "image pack", st, load->said);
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

    gchar *note = failed > 0 ? g_strdup_printf("%s unreadable: %s [%d]%s%s", PCDresolutionName(failed),
                                               PCDstatusText(why), why, file[0] ? " " : "", file)
                             : NULL;
    Fill fill = {image, path, fd, NULL, res, transform, note};
    gboolean ok = emit(load, width, height, &fill, "image pack", error);
    g_free(note);
    return ok;
}

/* Thumbnail 1 of an opened overview pack, upright. */
static gboolean deliver_overview(PcdLoad *load, PCDoverview overview, GError **error) {
    int16_t count = 0;
    int32_t transform = 0;
    PCDrect size;
    PCDstatus st = PCDOgetCount(overview, &count);
    if (st == pcdStatusOk && count < 1) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "Photo CD overview pack: it holds no thumbnail");
        return FALSE;
    }
    if (st == pcdStatusOk) st = PCDOsetSelect(overview, 1);
    if (st == pcdStatusOk) st = PCDOgetRotation(overview, &transform);
    if (st == pcdStatusOk) st = PCDOsetTransform(overview, transform);
    if (st == pcdStatusOk) st = PCDOsetResolution(overview, 1);
    if (st == pcdStatusOk) st = PCDOgetSize(overview, &size);
    if (st != pcdStatusOk) {
        set_status_error(error, "overview pack", st, NULL);
        return FALSE;
    }
    int width = size.right - size.left, height = size.bottom - size.top;
    int asked_width = width, asked_height = height;
    if (load->size_func) {
        load->size_func(&asked_width, &asked_height, load->user_data);
        if (asked_width <= 0 || asked_height <= 0) return TRUE;
    }
    int res = 1;
    if ((width >> 1) >= asked_width && (height >> 1) >= asked_height) {
        res = 0;
        width >>= 1;
        height >>= 1;
    }
    Fill fill = {NULL, NULL, -1, overview, res, transform, NULL};
    return emit(load, width, height, &fill, "overview pack", error);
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
    load->said = g_string_new(NULL);
    return load;
}

static gboolean load_increment(gpointer context, const guchar *buf, guint size, GError **error) {
    (void)error;
    PcdLoad *load = context;
    /* The array copies the bytes, so buf need not outlive the call. */
    g_byte_array_append(load->data, buf, size);
    return TRUE;
}

/* The file in fd as an image pack, else as an overview pack; a disc
 * information file is named as such. Each open starts at the file's start.
 * An image pack with a path is opened by it, so that its extension files
 * are found. */
static gboolean deliver_file(PcdLoad *load, int fd, const char *path, GError **error) {
    PCDimage image = NULL;
    PCDstatus st = path != NULL ? PCDopen(path, &image) : PCDrefOpen(fd, &image);
    if (st == pcdStatusOk) {
        PCDsetMessages(image, keep_line, (intptr_t)load->said);
        gboolean ok = deliver(load, image, path, fd, error);
        if (path != NULL)
            PCDclose(image);
        else
            PCDrefClose(image);
        return ok;
    }
    if ((st != pcdStatusBadFormat && st != pcdStatusEndOfFile) || lseek(fd, 0, SEEK_SET) != 0) {
        set_status_error(error, "image pack", st, NULL);
        return FALSE;
    }
    PCDoverview overview = NULL;
    PCDstatus ost = PCDOrefOpen(fd, &overview);
    if (ost == pcdStatusOk) {
        gboolean ok = deliver_overview(load, overview, error);
        PCDOrefClose(overview);
        return ok;
    }
    char own[32];
    PCDdiscInfo info;
    g_snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    if (ost == pcdStatusBadFormat && PCDreadInfoFile(own, &info) == pcdStatusOk) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                            "a Photo CD disc information file holds no picture");
        return FALSE;
    }
    set_status_error(error, ost == pcdStatusBadFormat ? "image pack" : "overview pack",
                     ost == pcdStatusBadFormat ? st : ost, NULL);
    return FALSE;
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
        ok = deliver_file(load, fd, NULL, error);
        close(fd);
    }
    g_byte_array_unref(load->data);
    g_string_free(load->said, TRUE);
    g_free(load);
    return ok;
}

static void keep_pixbuf(GdkPixbuf *pixbuf, GdkPixbufAnimation *animation, gpointer user_data) {
    (void)animation;
    *(GdkPixbuf **)user_data = g_object_ref(pixbuf);
}

/* A whole file by name (gdk_pixbuf_new_from_file): an image pack is opened
 * by its path, so that its extension files are found as pcdtool finds them. */
static GdkPixbuf *load_file(FILE *f, GError **error) {
    char link[64], path[4096];
    g_snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) path[n] = '\0';
    if (lseek(fileno(f), 0, SEEK_SET) != 0) {
        int e = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(e), "cannot read a Photo CD file: %s",
                    g_strerror(e));
        return NULL;
    }
    GdkPixbuf *pixbuf = NULL;
    PcdLoad load = {NULL, keep_pixbuf, NULL, &pixbuf, NULL, g_string_new(NULL)};
    if (!deliver_file(&load, fileno(f), n > 0 && path[0] == '/' ? path : NULL, error) && pixbuf != NULL) {
        g_object_unref(pixbuf);
        pixbuf = NULL;
    }
    g_string_free(load.said, TRUE);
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

/* Signatures, for GdkPixbuf builds that choose a loader by them (those that
 * sniff with the MIME database go by pcdtoolkit-mime.xml): "PCD_IPI" starts
 * an image pack's second 2048-byte sector (any first sector), "PCD_OPA" an
 * overview pack. */
enum { kSignatureAt = 2048 };

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static char prefix[kSignatureAt + 8], mask[kSignatureAt + 8];
    static GdkPixbufModulePattern signature[] = {
        {prefix, mask, 100}, {"PCD_OPA", NULL, 100}, {NULL, NULL, 0}};
    static gchar *mime_types[] = {"image/x-photo-cd", NULL};
    static gchar *extensions[] = {"pcd", NULL};
    memset(prefix, 'x', kSignatureAt);
    memset(mask, 'x', kSignatureAt);
    memcpy(prefix + kSignatureAt, "PCD_IPI", 8);
    memcpy(mask + kSignatureAt, "       ", 8);

    info->name = "pcd";
    info->signature = signature;
    info->description = "Photo CD image pack or overview pack";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "other";
}
