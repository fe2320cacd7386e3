// The lines the library and the toolkit have to say beside a result: a
// warning (a resolution passed over), a note (work going on in this process),
// the name of a toolkit pass that failed. A front-end receives them while a
// Listening of its own lives on the thread (pcdtool folds them into its
// lines, the server logs them, the Python package attaches them to its
// exception); without one they go to the process's default listener, else
// to standard error, one a line.
#ifndef PICTURE_MESSAGES_H
#define PICTURE_MESSAGES_H

#include "pcdtoolkit.h"

#include <functional>
#include <string>
#include <vector>

namespace picture {

using Listener = std::function<void(const std::string &line)>;

// While it lives, the lines said on this thread go to its listener (the
// one before it gets them again when it ends).
class Listening {
public:
    explicit Listening(Listener listener);
    ~Listening();
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;

private:
    Listener listener_;
    Listening *outer_;
    friend void say(const std::string &line);
    friend void forgetListeners();
};

// Where lines go on threads without a Listening; set once, at start-up (it
// may be called from any thread).
void setDefaultListener(Listener listener);

// Gives line to this thread's listener, else the default, else writes it on
// standard error.
void say(const std::string &line);

// Each of several lines (as a child process's standard error holds them).
void sayEach(const std::string &lines);

// Lines said while it lives, kept instead of passed on.
class Collected {
public:
    Collected() : listening_([this](const std::string &line) { lines_.push_back(line); }) {}
    const std::vector<std::string> &lines() const { return lines_; }
    // "a; b" (empty when nothing was said).
    std::string joined() const;
    // A failure's one line: message, then what was said in brackets.
    std::string folded(const std::string &message) const;

private:
    std::vector<std::string> lines_;
    Listening listening_;
};

// The toolkit's diagnostic lines of image go to say() of the thread that
// decodes (instead of the toolkit's own printing).
void listenTo(PCDimage image);

// In a forked child: the parent's listeners (and its default) are not this
// process's, so lines go to standard error (which the parent may keep and
// say again).
void forgetListeners();

}  // namespace picture

#endif
