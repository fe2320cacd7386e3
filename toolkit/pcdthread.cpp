// Which thread's calls work on the exported variables.
#include "pcdthread.h"

#include <atomic>

namespace {
// True while some thread's outermost call holds the exported variables; the
// acquire and release order one holder's writes before the next one's reads.
std::atomic<bool> exportedHeld{false};

struct ThreadScopes {
    int depth = 0;
    bool exported = false;
};
thread_local ThreadScopes scopes;
}  // namespace

PCDcallScope::PCDcallScope() {
    ThreadScopes &t = scopes;
    nested_ = t.depth != 0;
    if (t.depth++ == 0) {
        bool expected = false;
        t.exported = exportedHeld.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                          std::memory_order_relaxed);
    }
    exported_ = t.exported;
}

PCDcallScope::~PCDcallScope() {
    ThreadScopes &t = scopes;
    if (--t.depth == 0 && t.exported) {
        t.exported = false;
        exportedHeld.store(false, std::memory_order_release);
    }
}
