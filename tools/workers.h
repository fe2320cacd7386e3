// Worker processes for pcdtool: the toolkit serves one request at a time per
// process, so parallel work runs in forked children.
#ifndef PCDTOOL_WORKERS_H
#define PCDTOOL_WORKERS_H

#include <functional>
#include <map>
#include <string>

#include <sys/types.h>

namespace pcdtool {

// Starts children, reaps them and collects the one line each reports. While a
// pool exists, SIGINT, SIGTERM and SIGHUP stop its children, remove the
// unfinished picture of this process and end it.
class Workers {
public:
    Workers();
    ~Workers();  // stops and reaps children still running
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // A job runs in the child; it returns success and may set a line of text
    // (at most a few kilobytes) for the parent.
    using Job = std::function<bool(std::string &line)>;
    // Starts job under tag; false with a message when no child could start.
    bool start(int tag, const Job &job, std::string &error);

    struct Outcome {
        int tag = 0;
        bool ok = false;         // the job returned true and the child exited 0
        std::string line;
    };
    // Waits for any child to end; false when none is running.
    bool wait(Outcome &outcome);
    size_t running() const { return running_.size(); }

    static constexpr int kMaxWorkers = 256;

private:
    struct Child {
        int tag;
        int pipe;
        int slot;
    };
    std::map<pid_t, Child> running_;
};

}  // namespace pcdtool

#endif
