// Forked workers, reaped by the parent, each reporting one line through a pipe.
#include "workers.h"

#include "messages.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace picture {

namespace {

// Children still running, for the interrupt handler of the parent.
volatile pid_t gChildren[Workers::kMaxWorkers];
// gSaved holds the former actions in this same order.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gSaved[3];
// Pools alive in this process. The first installs the signal handlers and the last puts the old
// ones back.
int gPools = 0;
bool gSaidRunningHere = false;

// Once per run: the work goes on, only slower.
void sayRunningHere(const std::string &why) {
    if (gSaidRunningHere) return;
    gSaidRunningHere = true;
    say(why + "; working in this process instead");
}

// Up to 4000 bytes of a memory file, from its start.
std::string readBack(int fd) {
    // The child's writes moved the file offset it shares with this descriptor, so a plain read
    // would start at the end; pread starts at 0 regardless.
    char text[4000];
    ssize_t n = pread(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, size_t(n)) : "";
}

// Restoring the default action and raising the signal again makes this process end by that signal,
// so whoever started it sees an interrupt and not an ordinary exit.
void stopChildren(int sig) {
    for (int i = 0; i < Workers::kMaxWorkers; ++i)
        if (gChildren[i] > 0) kill(gChildren[i], SIGTERM);
    removeUnfinishedPicture();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

Workers::Workers(bool keepErrors) : keepErrors_(keepErrors) {
    if (gPools++ > 0) return;
    for (int i = 0; i < kMaxWorkers; ++i) gChildren[i] = 0;
    struct sigaction sa {};
    sa.sa_handler = stopChildren;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &gSaved[i]);
}

Workers::~Workers() {
    // All children are told to stop before the first is waited for, so they wind down together.
    for (auto &r : running_) kill(r.first, SIGTERM);
    for (auto &r : running_) {
        while (waitpid(r.first, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(r.second.pipe);
        if (r.second.errors >= 0) close(r.second.errors);
        gChildren[r.second.slot] = 0;
    }
    if (--gPools > 0) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &gSaved[i], nullptr);
}

bool Workers::start(int tag, const Job &job, std::string &error, bool mayRunHere) {
    int slot = 0;
    while (slot < kMaxWorkers && gChildren[slot] > 0) ++slot;
    if (slot == kMaxWorkers) {
        error = "too many workers";
        return false;
    }
    int fds[2] = {-1, -1};
    int errors = -1;
    pid_t pid = -1;
    const pid_t parent = getpid();
    // The memory file is made only after the pipe. If either fails, pid stays -1 and is handled
    // below like a failed fork.
    bool made = pipe2(fds, O_CLOEXEC) == 0 &&
                (!keepErrors_ || (errors = memfd_create("worker-errors", MFD_CLOEXEC)) >= 0);
    if (made) {
        std::fflush(nullptr);  // nothing buffered is written twice
        pid = fork();
    }
    if (pid == 0) {
        // A child left behind by a parent that was killed would work on for nothing.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; one that died between fork
        // and prctl shows as a changed parent id.
        if (getppid() != parent) _exit(1);
        close(fds[0]);
        // The inherited handler would signal the sibling workers and remove the parent's
        // unfinished picture.
        for (int sig : kSignals) signal(sig, SIG_DFL);
        if (errors >= 0) dup2(errors, STDERR_FILENO);
        forgetListeners();  // the parent's, which it gives what this child writes
        std::string line;
        bool ok = job(line);
        if (line.size() > 4000) line.resize(4000);  // fits the pipe: the child never blocks
        if (!line.empty()) {
            ssize_t w = write(fds[1], line.data(), line.size());
            (void)w;
        }
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors copied from the parent, which is why the
        // streams are flushed by hand first.
        _exit(ok ? 0 : 1);
    }
    if (pid < 0) {
        // The text is made before the close calls below, which could change errno.
        const std::string why = std::string("cannot start a worker: ") + std::strerror(errno);
        for (int fd : {fds[0], fds[1], errors})
            if (fd >= 0) close(fd);
        if (!mayRunHere) {
            error = why;
            return false;
        }
        sayRunningHere(why);
        // errors stays empty even with keepErrors, as the job wrote to this process's own standard
        // error.
        Outcome here;
        here.tag = tag;
        here.ok = job(here.line);
        ranHere_.push_back(here);
        return true;
    }
    // With the parent's write end closed, reading the pipe of a child that reported nothing gives
    // end of file instead of blocking.
    close(fds[1]);
    gChildren[slot] = pid;
    running_[pid] = {tag, fds[0], slot, errors};
    return true;
}

void Workers::sayWorkingHere(const std::string &why) { sayRunningHere(why); }

bool Workers::wait(Outcome &outcome) {
    // Outcomes of jobs run here are handed out first, oldest first, without waiting for a child.
    if (!ranHere_.empty()) {
        outcome = ranHere_.front();
        ranHere_.erase(ranHere_.begin());
        return true;
    }
    while (!running_.empty()) {
        int status = 0;
        // Blocks until a child ends, so outcomes come in the order of ending, not of starting; tag
        // tells the caller which job it was.
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto it = running_.find(pid);
        if (it == running_.end()) continue;
        // The child has ended and its line is at most 4000 bytes, so one read gets all of it.
        char text[4096];
        ssize_t n = read(it->second.pipe, text, sizeof text);
        close(it->second.pipe);
        gChildren[it->second.slot] = 0;
        outcome.tag = it->second.tag;
        // A child killed by a signal has no exit code and counts as failed, as does one that
        // exited with 1.
        outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        outcome.line = n > 0 ? std::string(text, size_t(n)) : "";
        outcome.errors.clear();
        if (it->second.errors >= 0) {
            outcome.errors = readBack(it->second.errors);
            close(it->second.errors);
        }
        running_.erase(it);
        return true;
    }
    return false;
}

}  // namespace picture
