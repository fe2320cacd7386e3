// Standard input and output as a pack and a picture. Reading a pack needs to
// seek and some encoders seek back, so both go through a scratch folder.
#ifndef PCDTOOL_PIPES_H
#define PCDTOOL_PIPES_H

#include <string>

namespace pcdtool {

// A private folder under $TMPDIR (or /tmp), removed with what it holds when
// this ends, and by a watcher process when the tool is killed.
class Scratch {
public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool make(std::string &error);
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    int watcher_ = -1;  // the write end of the watcher's pipe
};

// Standard input into a new file at path.
bool standardInputTo(const std::string &path, std::string &error);
// The file's bytes onto standard output.
bool fileToStandardOutput(const std::string &path, std::string &error);

}  // namespace pcdtool

#endif
