// The command lines of our programs (pcdtool and the image server it starts):
// each command declares its options as rows of a table; getopt_long reads
// them strictly and the help text is made from the same rows, so what a
// command accepts and what it says it accepts agree.
#ifndef PICTURE_OPTIONS_H
#define PICTURE_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace picture {

// One option: --name, optionally -c, a flag when value is null.
struct Option {
    const char *name;   // long name without the dashes
    char letter;        // short form, 0 for none
    const char *value;  // the value's placeholder in the help, nullptr for a flag
    const char *help;   // one or more lines ('\n' between them)
    // The values it takes, when they are few, space-separated: for the
    // completion (pcdtool --values COMMAND) and the man page (a test compares).
    const char *choices = nullptr;
};

struct Command {
    const char *name;
    const char *synopsis;  // what follows "pcdtool NAME" in the usage line
    const char *summary;   // one line for `pcdtool --help`
    const char *about;     // lines under the usage line of `pcdtool NAME --help`, or ""
    std::vector<Option> options;                           // -h/--help is added to every command
    std::vector<std::pair<const char *, const char *>> conflicts;  // names that exclude each other
};

// The options of several tables in one list, for commands that share options.
std::vector<Option> join(std::initializer_list<std::vector<Option>> parts);

// What a command line held. Asking for an option the command does not declare
// is a programming error and aborts, so a misspelt name shows at once.
class Parsed {
public:
    std::vector<std::string> positional;
    bool has(const char *name) const;
    // The last value given, or fallback.
    std::string value(const char *name, const std::string &fallback = "") const;

private:
    friend int parseCommandLine(const Command &, int, char **, Parsed &);
    const Command *command_ = nullptr;
    std::vector<std::pair<std::string, std::string>> given_;  // name, value
    void check(const char *name) const;
};

enum ParseOutcome { kParsed = 0, kHelpShown = 1, kUsageError = 2 };

// Reads argv[first..] (argv[first - 1] is the command's name) into parsed.
// -h/--help prints the command's help; a wrong command line is reported in
// one line on standard error.
int parseCommandLine(const Command &command, int argc, char **argv, Parsed &parsed);

// `pcdtool COMMAND --help` and the overview of `pcdtool --help`.
std::string commandHelp(const Command &command);
std::string overviewHelp(const std::vector<const Command *> &commands);

// Prints "pcdtool: message" (with the command when given) and returns 2.
int usageError(const std::string &message, const Command *command = nullptr);

// "--name value value ..." for each option of command with choices, a line each.
std::string choicesOf(const Command &command);

// A whole decimal number from lo to hi.
bool parseInt(const std::string &s, long lo, long hi, int &out);

// Writes text on standard output, remembering why when it is lost.
void putOut(const std::string &text);
// Ends a program's run: standard output flushed and closed; when any of it
// was lost (a full disk, a reader that has gone) "PROGRAM: standard output:
// REASON" on standard error and 1 instead of success.
int finishStandardOutput(int code, const char *program);

// The closest of names to word within a small edit distance, or "".
std::string closest(const std::string &word, const std::vector<std::string> &names);

}  // namespace picture

#endif
