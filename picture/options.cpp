// Strict option reading over getopt_long: unknown, abbreviated, repeated
// flags with values, missing values and conflicting options are refused in
// one line that names the closest known option.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <getopt.h>

namespace picture {


namespace {

// parseCommandLine recognises the help option by comparing name pointers, which works because
// withHelp copies this one row and the pointer in it.
const Option kHelp = {"help", 'h', nullptr, "this text"};
constexpr size_t kHelpColumn = 26;  // where option descriptions start
// Lies above the letters, so one int tells both kinds apart: the long-only option in row 3 is
// reported as 259, and rowOf turns that back into 3.
constexpr int kLongBase = 256;      // getopt values of long-only options: kLongBase + row

// The help row goes last, so the command's own options keep the same index here as in
// command.options.
std::vector<Option> withHelp(const Command &c) {
    std::vector<Option> all = c.options;
    all.push_back(kHelp);
    return all;
}

std::string dashed(const Option &o) { return std::string("--") + o.name; }

// "  -o, --output FILE" padded to the description column.
std::string optionHead(const Option &o) {
    // Both forms are six characters wide, so the long names line up: "  -h, --help" and "
    // --name".
    std::string h = o.letter ? std::string("  -") + o.letter + ", " : std::string("      ");
    h += dashed(o);
    if (o.value) h += std::string(" ") + o.value;
    return h;
}

// Help may hold several lines separated by '\n'; the second and later ones are indented to the
// description column without the head.
void appendHelpLines(std::string &out, std::string head, const char *help) {
    const char *p = help;
    bool first = true;
    while (true) {
        const char *nl = std::strchr(p, '\n');
        std::string line(p, nl ? size_t(nl - p) : std::strlen(p));
        // Keeps at least two spaces between head and description: a head of 24 characters shares
        // the line, and one of 25 gets a line of its own with the description below it.
        if (first && head.size() + 1 < kHelpColumn) {
            head.resize(kHelpColumn, ' ');
            out += head + line + "\n";
        } else {
            if (first) out += head + "\n";
            out += std::string(kHelpColumn, ' ') + line + "\n";
        }
        first = false;
        if (!nl) break;
        p = nl + 1;
    }
}

// Edit distance (insert, delete, replace, each costing 1) with a single row of the table. row[j]
// is the cost of turning the part of a read so far into the first j characters of b.
size_t distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cell is about to be overwritten, but the next column still needs its old value
            // as the diagonal, so it is saved first and handed on through diag.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// A word as it is meant: no dashes or underscores, lower case, "our" as "or"
// and "grey" as "gray" (the options' spelling).
std::string plain(const std::string &word) {
    std::string s;
    for (char c : word)
        if (c != '-' && c != '_') s.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    // The search resumes where the replacement was put. No replacement contains the spelling it
    // replaces, so the loop ends: "colour" becomes "color" after one step.
    for (const auto &spelling : {std::make_pair("our", "or"), std::make_pair("grey", "gray")})
        for (size_t at = s.find(spelling.first); at != std::string::npos; at = s.find(spelling.first, at))
            s.replace(at, std::strlen(spelling.first), spelling.second);
    return s;
}

// Returns a clause to append to an error message, or "" when no name is near enough, so callers
// can add it without a test.
std::string suggestion(const std::string &word, const std::vector<Option> &options) {
    std::vector<std::string> names;
    for (const Option &o : options) names.push_back(dashed(o));
    std::string near = closest(word, names);
    return near.empty() ? "" : "; did you mean " + near + "?";
}

}  // namespace

// Rows keep the order of the parts, which is also their order in the help. Duplicates are not
// removed.
std::vector<Option> join(std::initializer_list<std::vector<Option>> parts) {
    std::vector<Option> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string closest(const std::string &word, const std::vector<std::string> &names) {
    std::string best;
    // One more than the largest distance accepted, since the test below is strict. A word of up to
    // 11 characters may differ by 3, and "--resolution" with its 12 by 4.
    size_t bestDistance = std::max<size_t>(3, word.size() / 3) + 1;
    const std::string w = plain(word);
    for (const std::string &n : names) {
        size_t d = distance(word, n);
        // The same word spelt otherwise (--color-space, --colour), or one
        // word the start of the other (an abbreviation, --resolution for
        // --res), is as good as a near miss.
        const std::string p = plain(n);
        // At least three characters must agree before a common start counts. "--resolution"
        // against "--res" has an edit distance of 7, but the plain forms agree over all 3
        // characters of "res", so d becomes 1.
        const size_t shorter = std::min(w.size(), p.size());
        if (w == p) d = 0;
        else if (shorter >= 3 && w.compare(0, shorter, p, 0, shorter) == 0) d = std::min<size_t>(d, 1);
        // Being strict, this keeps the earlier name on a tie, so the order of the options decides
        // between equally near ones.
        if (d < bestDistance) bestDistance = d, best = n;
    }
    return best;
}

// Needs command_, which parseCommandLine sets, so has and value may be called only on a Parsed
// that went through it. Help is accepted separately because it is not in command_->options.
void Parsed::check(const char *name) const {
    for (const Option &o : command_->options)
        if (std::strcmp(o.name, name) == 0) return;
    if (std::strcmp(name, kHelp.name) == 0) return;
    std::fprintf(stderr, "pcdtool: internal error: %s has no option --%s\n", command_->name, name);
    std::abort();
}

bool Parsed::has(const char *name) const {
    check(name);
    for (const auto &g : given_)
        if (g.first == name) return true;
    return false;
}

// Runs through all the given pairs so that the last one wins: with --res given twice, the second
// value is returned. A flag that was given yields "", not the fallback.
std::string Parsed::value(const char *name, const std::string &fallback) const {
    check(name);
    std::string v = fallback;
    for (const auto &g : given_)
        if (g.first == name) v = g.second;
    return v;
}

int usageError(const std::string &message, const Command *command) {
    // Reads "pcdtool: NAME: message (see pcdtool NAME --help)", or without both NAMEs when command
    // is null. The temporary string behind the last c_str() lives until the whole call has ended.
    std::fprintf(stderr, "pcdtool: %s%s%s (see pcdtool %s--help)\n", command ? command->name : "",
                 command ? ": " : "", message.c_str(),
                 command ? (std::string(command->name) + " ").c_str() : "");
    return kUsageError;
}

// Stops at the first error or at help, and then parsed holds only what came before it; use its
// contents only after kParsed.
int parseCommandLine(const Command &command, int argc, char **argv, Parsed &parsed) {
    parsed = Parsed();
    parsed.command_ = &command;
    const std::vector<Option> options = withHelp(command);
    std::vector<option> table;
    // '-': arguments come back in order (whatever POSIXLY_CORRECT says), so
    // options may follow them; ':' tells a missing value from an unknown option.
    std::string shorts = "-:";
    for (size_t i = 0; i < options.size(); ++i) {
        const Option &o = options[i];
        // The fourth field is what getopt_long returns for the long form. Giving the letter there
        // makes -h and --help arrive as the same value.
        table.push_back({o.name, o.value ? required_argument : no_argument, nullptr,
                         o.letter ? o.letter : kLongBase + int(i)});
        if (o.letter) {
            shorts += o.letter;
            if (o.value) shorts += ':';
        }
    }
    // getopt_long finds the end of the table by this all-zero row.
    table.push_back({nullptr, 0, nullptr, 0});
    // Turns a getopt value back into an index of options, or -1 for an unknown letter. An optopt
    // of 0 must not be passed in, since it would match the first row without a letter.
    auto rowOf = [&](int val) -> int {
        if (val >= kLongBase) return val - kLongBase;
        for (size_t i = 0; i < options.size(); ++i)
            if (options[i].letter == val) return int(i);
        return -1;
    };

    // Keeps getopt from printing its own messages; errors are reported through usageError instead.
    opterr = 0;
    optind = 0;  // a full restart of getopt's state
    int index = -1;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), table.data(), &index)) != -1) {
        const char *used = argv[optind - 1];
        // With '-' at the head of shorts, getopt returns an argument that is no option as the
        // value 1, with its text in optarg.
        if (c == 1) {
            parsed.positional.push_back(optarg);
            continue;
        }
        if (c == '?' || c == ':') {
            // optopt is 0 for an unknown long name, and otherwise the value of the option
            // concerned. A known row with ':' lacks its value; a known row with '?' is a flag
            // written as --flag=value.
            const int row = optopt ? rowOf(optopt) : -1;
            if (row >= 0 && c == ':')
                return usageError((options[size_t(row)].letter && used[1] != '-'
                                       ? std::string("-") + options[size_t(row)].letter
                                       : dashed(options[size_t(row)])) +
                                      " needs a value",
                                  &command);
            if (row >= 0) return usageError(dashed(options[size_t(row)]) + " takes no value", &command);
            std::string word = used;
            if (optopt) word = std::string("-") + char(optopt);
            else word = word.substr(0, word.find('='));
            return usageError("unknown option " + word + suggestion(word, options), &command);
        }
        const int row = rowOf(c);
        const Option &o = options[size_t(row)];
        // getopt_long takes unambiguous abbreviations; a name that a later
        // option could make ambiguous is no name to rely on, so only whole
        // names count.
        if (o.value && optarg == argv[optind - 1] && optind >= 2) used = argv[optind - 2];
        if (used[0] == '-' && used[1] == '-') {
            std::string word = std::string(used).substr(0, std::string(used).find('='));
            if (word != dashed(o))
                return usageError("unknown option " + word + "; did you mean " + dashed(o) + "?", &command);
        }
        // Help wins over whatever follows it, and over conflicts, because it returns at once; an
        // error earlier on the line has already been reported.
        if (o.name == kHelp.name) {
            putOut(commandHelp(command));
            return kHelpShown;
        }
        parsed.given_.push_back({o.name, o.value ? optarg : ""});
    }
    // What is left here follows "--", where getopt stops, and is positional even when it starts
    // with a dash.
    for (int i = optind; i < argc; ++i) parsed.positional.push_back(argv[i]);
    // Checked only once all options are read, so their order does not matter. Both names must be
    // declared by the command, or has() aborts.
    for (const auto &pair : command.conflicts)
        if (parsed.has(pair.first) && parsed.has(pair.second))
            return usageError(std::string("--") + pair.first + " and --" + pair.second +
                                  " cannot be used together",
                              &command);
    return kParsed;
}

std::string commandHelp(const Command &command) {
    std::string out = std::string("usage: pcdtool ") + command.name + " " + command.synopsis + "\n";
    // about must not be null; an empty one leaves out the line.
    if (*command.about) out += std::string(command.about) + "\n";
    out += "\noptions:\n";
    for (const Option &o : withHelp(command)) appendHelpLines(out, optionHead(o), o.help);
    for (const auto &pair : command.conflicts)
        out += std::string("--") + pair.first + " and --" + pair.second + " exclude each other.\n";
    return out;
}

namespace {
int gLostOutput = 0;  // errno of the first write to standard output that failed
}  // namespace

void putOut(const std::string &text) {
    // Only the first failure is kept: later writes may fail for a different reason that hides the
    // cause.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && gLostOutput == 0) gLostOutput = errno;
}

// Call it last, since standard output is closed afterwards. It returns the code to exit with.
int finishStandardOutput(int code, const char *program) {
    errno = 0;
    // The stream's error flag stays set, so this also finds writes that failed earlier without
    // going through putOut; the reason may then be unknown.
    bool lost = std::ferror(stdout) != 0;
    if (std::fflush(stdout) != 0) {
        lost = true;
        if (gLostOutput == 0) gLostOutput = errno;
    }
    errno = 0;
    // Some errors show only at the close, so it is checked as well as the flush.
    if (std::fclose(stdout) != 0) {
        lost = true;
        if (gLostOutput == 0) gLostOutput = errno;
    }
    if (!lost) return code;
    std::fprintf(stderr, "%s: standard output: %s\n", program,
                 gLostOutput != 0 ? std::strerror(gLostOutput) : "not all of it could be written");
    // A failure code already set is kept: 0 becomes 1, but 2 stays 2.
    return code == 0 ? 1 : code;
}

std::string choicesOf(const Command &command) {
    std::string out;
    for (const Option &o : command.options)
        if (o.choices != nullptr) out += dashed(o) + " " + o.choices + "\n";
    return out;
}

std::string overviewHelp(const std::vector<const Command *> &commands) {
    std::string out = "usage: pcdtool COMMAND [options] ARGUMENTS\n\ncommands:\n";
    // Names are set in like options, so both help texts share one description column.
    for (const Command *c : commands) appendHelpLines(out, std::string("  ") + c->name, c->summary);
    out += "\n`pcdtool COMMAND --help` tells a command's options; `pcdtool --version` the version.\n"
           "Options may come before or after the arguments; `--` ends the options.\n"
           "Exit codes: 0 success, 1 a file could not be read or written, 2 wrong usage or\n"
           "nothing could be done.\n";
    return out;
}

// out is written only on success. lo and hi must lie within int, since the value is narrowed after
// the range check.
bool parseInt(const std::string &s, long lo, long hi, int &out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // Each test catches another case: an empty string leaves *end at 0 and would pass as 0, "12x"
    // stops at the x, and a number too long for a long sets errno.
    if (s.empty() || *end != 0 || errno != 0 || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

}  // namespace picture
