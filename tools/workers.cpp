// Forked workers, reaped by the parent, each reporting one line through a pipe.
#include "workers.h"

#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace pcdtool {

namespace {

// Children still running, for the interrupt handler of the parent.
volatile pid_t gChildren[Workers::kMaxWorkers];
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The handlers found by the first pool, in the order of kSignals, put back by the last one.
struct sigaction gSaved[3];
// Pools alive in this process; they share the handlers and the table of children.
int gPools = 0;

void stopChildren(int sig) {
    for (int i = 0; i < Workers::kMaxWorkers; ++i)
        if (gChildren[i] > 0) kill(gChildren[i], SIGTERM);
    removeUnfinishedPicture();
    // With the default action back, raising the signal again ends the process by that same signal,
    // so whoever started it sees the true cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

Workers::Workers() {
    // A further pool must not clear slots in use, nor save stopChildren as the handler to restore.
    if (gPools++ > 0) return;
    for (int i = 0; i < kMaxWorkers; ++i) gChildren[i] = 0;
    struct sigaction sa {};
    sa.sa_handler = stopChildren;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &gSaved[i]);
}

Workers::~Workers() {
    // All are signalled before any is waited for, so they shut down side by side.
    for (auto &r : running_) kill(r.first, SIGTERM);
    for (auto &r : running_) {
        while (waitpid(r.first, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(r.second.pipe);
        // A freed slot keeps the handler from later signalling a process id the system may have
        // reused.
        gChildren[r.second.slot] = 0;
    }
    if (--gPools > 0) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &gSaved[i], nullptr);
}

bool Workers::start(int tag, const Job &job, std::string &error) {
    int slot = 0;
    while (slot < kMaxWorkers && gChildren[slot] > 0) ++slot;
    if (slot == kMaxWorkers) {
        error = "too many workers";
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child inherits stopChildren and a copy of the table; left in place, a signal to it
        // would stop its siblings.
        for (int sig : kSignals) signal(sig, SIG_DFL);
        std::string line;
        bool ok = job(line);
        if (line.size() > 4000) line.resize(4000);  // fits the pipe: the child never blocks
        if (!line.empty()) {
            ssize_t w = write(fds[1], line.data(), line.size());
            (void)w;
        }
        std::fflush(stdout);  // the toolkit's failure lines
        // Skips the exit handlers and static destructors copied from the parent.
        _exit(ok ? 0 : 1);
    }
    // With the parent's write end open, the read in wait would block on a child that reported
    // nothing.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    gChildren[slot] = pid;
    running_[pid] = {tag, fds[0], slot};
    return true;
}

bool Workers::wait(Outcome &outcome) {
    while (!running_.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto it = running_.find(pid);
        if (it == running_.end()) continue;
        char text[4096];
        // The child has ended, so its whole line is waiting in the pipe: at most 4000 bytes, which
        // one read takes.
        ssize_t n = read(it->second.pipe, text, sizeof text);
        close(it->second.pipe);
        gChildren[it->second.slot] = 0;
        outcome.tag = it->second.tag;
        // A child ended by a signal counts as failed, whatever it wrote.
        outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcome.line = n > 0 ? std::string(text, size_t(n)) : "";
        running_.erase(it);
        return true;
    }
    return false;
}

}  // namespace pcdtool
