// One path for the lines of the library and the toolkit.
#include "messages.h"

#include <cstdio>

namespace picture {

namespace {

// Head of this thread's chain of Listenings, linked through outer_ from the innermost outwards.
thread_local Listening *gInnermost = nullptr;
Listener gDefault;

void fromToolkit(const char *line, intptr_t) { say(line); }

}  // namespace

// Linking here and unlinking in the destructor works as a stack, so Listenings have to end in
// reverse order, on the thread that made them.
Listening::Listening(Listener listener) : listener_(std::move(listener)), outer_(gInnermost) { gInnermost = this; }

Listening::~Listening() { gInnermost = outer_; }

void say(const std::string &line) {
    if (gInnermost != nullptr) {
        // What the listener itself says goes to the one outside it.
        Listening *self = gInnermost;
        gInnermost = self->outer_;
        self->listener_(line);
        gInnermost = self;
        return;
    }
    if (gDefault) return gDefault(line);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void sayEach(const std::string &lines) {
    size_t at = 0;
    // Empty lines are passed over, and the last line needs no newline: "a\n\nb" says a, then b.
    // There end is the size, so at steps past it and the loop stops.
    while (at < lines.size()) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        if (end > at) say(lines.substr(at, end - at));
        at = end + 1;
    }
}

std::string Collected::joined() const {
    std::string s;
    // An s still empty marks the first line, which gets no separator.
    for (const std::string &l : lines_) s += (s.empty() ? "" : "; ") + l;
    return s;
}

std::string Collected::folded(const std::string &message) const {
    return lines_.empty() ? message : message + " (" + joined() + ")";
}

void listenTo(PCDimage image) { PCDsetMessages(image, fromToolkit, 0); }

void setDefaultListener(Listener listener) { gDefault = std::move(listener); }

void forgetListeners() {
    gInnermost = nullptr;
    gDefault = nullptr;
}

}  // namespace picture
