// One picture decoded on several threads: each thread opens its own handle
// of the same pack and decodes its band of rows (requests on separate
// handles run at once), giving the bytes one request gives.
#ifndef PICTURE_THREADS_H
#define PICTURE_THREADS_H

#include "pcdtoolkit.h"

#ifdef __cplusplus
#include <functional>

namespace picture {

// The threads a picture's decoding takes: asked when above 0, else
// PCD_THREADS when it holds a positive number, else the cores this process
// may use (usableCores); at most kMaxDecodeThreads.
int decodeThreads(int asked = 0);
constexpr int kMaxDecodeThreads = 64;

// Threads worth starting for rows x width pixels when up to `threads` may
// run: a band of fewer pixels costs more to open than it saves.
int threadsFor(int rows, int width, int threads);

// Runs part(k) for k = 0 .. count-1 at once, part 0 on this thread; returns
// when all have ended.
void onThreads(int count, const std::function<void(int k)> &part);

// Opens another handle of the request's pack for a thread (the same file,
// its extension found as the first handle's was); release closes it (or
// keeps it for the next request: every setting is given anew). Both may be
// called from several threads at once.
struct Reopener {
    std::function<PCDstatus(PCDimage &image)> open;
    std::function<void(PCDimage image)> release;
};

// PCDgetDeliveredBlock of rect (null: the whole picture) split into bands of
// rows on up to `threads` threads: the first band on image itself, the
// others each on a handle from reopen, set up as image is (resolution,
// format, transform, layout, sharpening, colour buttons, output table, the
// extension's 64Base). The other handles' toolkit lines reach image's
// message procedure on this thread, in band order, after all have ended,
// up to the first band that failed, whose status is the request's.
PCDstatus deliveredBlockOnThreads(PCDimage image, const PCDrect *rect, uint8_t *buffer, int32_t rowBytes,
                                  int threads, const Reopener &reopen);

}  // namespace picture

extern "C" {
#endif

/* For C callers (the desktop loader): deliveredBlockOnThreads with the
 * threads decodeThreads(threads) gives; the other handles are opened by path
 * when it is not null (its extension found beside it), else on the file
 * that descriptor fd is open on. */
PCDstatus picture_delivered_block(PCDimage image, const char *path, int fd, const PCDrect *rect,
                                  uint8_t *buffer, int32_t rowBytes, int threads);

#ifdef __cplusplus
}
#endif

#endif
