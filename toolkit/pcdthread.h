// Per-thread values of the toolkit and the exported variables that show them.
//
// Values that carry one call's state (progress bookkeeping, the open's path
// buffer, the conversion tables and what they were built from) live per
// thread. Their exported variables are the storage of one thread at a time:
// of the outermost call that starts while no other thread holds them, until
// that call ends. A caller on one thread therefore reads and writes them
// exactly as it always did; a call that starts while another thread holds
// them works on its thread's own copy.
#ifndef PCDTHREAD_H
#define PCDTHREAD_H

#include <cstdint>

// Entered by every call that touches such values; nests freely on a thread.
class PCDcallScope {
  public:
    PCDcallScope();
    ~PCDcallScope();
    PCDcallScope(const PCDcallScope &) = delete;
    PCDcallScope &operator=(const PCDcallScope &) = delete;
    // Whether this thread's calls work on the exported variables.
    bool exported() const { return exported_; }
    // Whether another call of this thread is running (this one was called
    // from a callback of it).
    bool nested() const { return nested_; }

  private:
    bool exported_;
    bool nested_;
};

// The storage of a value for the current scope: the exported variable while
// this thread holds them, else the thread's own copy.
template <typename T>
T &pcdScoped(const PCDcallScope &scope, T &exported, T &own) {
    return scope.exported() ? exported : own;
}

#endif  // PCDTHREAD_H
