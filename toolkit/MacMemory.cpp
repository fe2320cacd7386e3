// Memory handles, the caller's memory allowance, and the status texts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pcdpriv.h"

int32_t ToolkitAllowance = 262144;
int32_t pcdAllowanceRemaining = 262144;

namespace {
constexpr int32_t kMinimumAllowance = 0x12000;
// The allowance is one process-wide account: its two values change together.
std::mutex allowanceLock;
}

Handle NewHandle(int32_t size) {
    Handle h = static_cast<Handle>(std::malloc(sizeof(char *)));
    if (h == nullptr) return nullptr;
    // A block of 0 bytes still gets an address so that the handle is valid;
    // a negative size gets no block, as if memory had run out.
    *h = size < 0 ? nullptr : static_cast<char *>(std::malloc(size > 0 ? size_t(size) : 1));
    return h;
}

PCDstatus ReallocHandle(Handle h, int32_t size) {
    if (h == nullptr || size < 0) return pcdStatusBadArgument;
    errno = 0;
    void *block = std::realloc(*h, size > 0 ? size_t(size) : 1);
    if (block == nullptr) return errno != 0 ? pcdSystemStatus() : PCDstatus(pcdStatusNoMemory);
    *h = static_cast<char *>(block);
    return pcdStatusOk;
}

void DisposHandle(Handle h) {
    if (h == nullptr) return;
    std::free(*h);
    *h = nullptr;
    std::free(h);
}

void HPurge(Handle h) {
    if (h == nullptr) return;
    std::free(*h);
    *h = nullptr;
}

PCDstatus PCDsetAllowance(int32_t bytes) {
    if (bytes < kMinimumAllowance) bytes = kMinimumAllowance;
    const std::lock_guard<std::mutex> hold(allowanceLock);
    // Bookkeeping only; kept within 32 bits instead of wrapping.
    int64_t remaining = int64_t(pcdAllowanceRemaining) + bytes - ToolkitAllowance;
    if (remaining > INT32_MAX) remaining = INT32_MAX;
    if (remaining < INT32_MIN) remaining = INT32_MIN;
    pcdAllowanceRemaining = int32_t(remaining);
    ToolkitAllowance = bytes;
    return pcdAllowanceRemaining < 0 ? pcdStatusNoMemory : pcdStatusOk;
}

PCDstatus PCDgetAllowance(int32_t *bytes) {
    if (bytes == nullptr) return pcdStatusBadArgument;
    const std::lock_guard<std::mutex> hold(allowanceLock);
    *bytes = ToolkitAllowance;
    return pcdStatusOk;
}

PCDstatus pcdSystemStatus() {
    // errno 0 (a failure that set none) still reports a failure.
    const PCDstatus s = PCDstatus(errno & 0xFFFF);
    return s != pcdStatusOk ? s : PCDstatus(EIO);
}

namespace {
// The system's words for an error number. The words of a known number are
// constant; the text of an unknown one is made in a buffer that strerror
// shares between threads, so it is made in one of this thread's own.
const char *systemText(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (strerrordesc_np(number) == nullptr) {
        thread_local char unknown[40];
        std::snprintf(unknown, sizeof unknown, "Unknown error %d", number);
        return unknown;
    }
#endif
    return std::strerror(number);
}
}  // namespace

const char *PCDstatusText(PCDstatus status) {
    switch (status) {
#define PCD_STATUS_CASE(name, value, text) \
    case value:                            \
        return text;
        PCD_STATUS_LIST(PCD_STATUS_CASE)
#undef PCD_STATUS_CASE
        default:
            return status > 0 ? systemText(status) : "unknown status";
    }
}
