// One block request: what the roads and the residual passes work with.
#ifndef PCDREQUEST_H
#define PCDREQUEST_H

#include "pcdpriv.h"

// Made by PCDgetBlock for its own time (or, for the exported pass calls,
// from the image record and the call's arguments); the image record's fields
// stay as the caller set them while it runs.
struct PCDrequest {
    PCDimage image;
    int32_t resolution;
    int32_t format;
    PCDrect stored;            // the rectangle in stored orientation
    uint8_t *origin;           // output byte of stored pixel (stored.top, stored.left)
    int32_t colStep, rowStep;  // bytes to the next stored column and row
    int32_t planeBytes;        // bytes from one channel to the next
};

// A request over strip from the image's settings and the given layout.
PCDrequest pcdRequestOf(PCDimage image, const PCDrect &strip, uint8_t *origin, int32_t colStep,
                        int32_t rowStep);

// The residual passes over the request's rectangle (pcdhufftop).
PCDstatus pcdApply4Base(const PCDrequest &q);
PCDstatus pcdApply16Luma(const PCDrequest &q);
PCDstatus pcdApply16Chroma(const PCDrequest &q);

#endif  // PCDREQUEST_H
