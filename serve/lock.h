// The toolkit keeps process-wide state and serves one request at a time per
// process: every call into it runs under this lock. It goes once the library
// is safe for threads (kToolkitSharedState false).
#ifndef PCDSERVE_LOCK_H
#define PCDSERVE_LOCK_H

#include <mutex>

namespace pcdserve {

constexpr bool kToolkitSharedState = true;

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
