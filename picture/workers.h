// Worker processes. The toolkit serves requests on separate handles from
// many threads at once; conversions still spread their work over processes
// so that a worker that fails (a damaged pack, memory that cannot be had, a
// fault in an encoder's library) ends alone and is reported as the band a
// single process would have stopped at, its memory goes back to the system
// when it ends, and an interrupt stops every worker and leaves no file.
#ifndef PICTURE_WORKERS_H
#define PICTURE_WORKERS_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace picture {

// Starts children, reaps them and collects the one line each reports. While a
// pool exists, SIGINT, SIGTERM and SIGHUP stop its children, remove the
// unfinished picture of this process and end it; children end when this
// process dies. When no child can start (a process limit), a job that may
// run here runs in this process instead, and that is said once per run.
class Workers {
public:
    // keepErrors: what a child writes to standard error is kept in its
    // Outcome instead of passed on, for the caller to choose what to show.
    explicit Workers(bool keepErrors = false);
    ~Workers();  // stops and reaps children still running
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // A job runs in the child; it returns success and may set a line of text
    // (at most a few kilobytes) for the parent.
    using Job = std::function<bool(std::string &line)>;
    // Starts job under tag. When no child can start, a job that mayRunHere
    // runs to its end in this process (its outcome waits for wait()); false
    // with a message otherwise.
    bool start(int tag, const Job &job, std::string &error, bool mayRunHere = true);

    struct Outcome {
        int tag = 0;
        bool ok = false;         // the job returned true and the child exited 0
        std::string line;
        std::string errors;      // the child's standard error, with keepErrors
    };
    // Waits for any child to end; false when none is running.
    bool wait(Outcome &outcome);
    size_t running() const { return running_.size() + ranHere_.size(); }

    static constexpr int kMaxWorkers = 256;
    // Says, once per run, that work goes on in this process because of why.
    static void sayWorkingHere(const std::string &why);

private:
    struct Child {
        int tag;
        int pipe;
        int slot;
        int errors;  // memory file holding the child's standard error, or -1
    };
    bool keepErrors_;
    std::map<pid_t, Child> running_;
    std::vector<Outcome> ranHere_;  // outcomes of jobs run in this process
};

}  // namespace picture

#endif
