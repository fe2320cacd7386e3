// Calls into the toolkit. The toolkit runs calls on different handles at the
// same time, and every request here opens a handle of its own, so no lock is
// taken; kToolkitSharedState true puts every call under one lock again.
#ifndef PCDSERVE_LOCK_H
#define PCDSERVE_LOCK_H

#include <mutex>

namespace pcdserve {

constexpr bool kToolkitSharedState = false;

class ToolkitLock {
public:
    ToolkitLock() {
        if (kToolkitSharedState) mutex().lock();
    }
    ~ToolkitLock() {
        if (kToolkitSharedState) mutex().unlock();
    }
    ToolkitLock(const ToolkitLock &) = delete;
    ToolkitLock &operator=(const ToolkitLock &) = delete;

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
};

}  // namespace pcdserve

#endif
