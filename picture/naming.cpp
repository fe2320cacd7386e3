// Output names.
#include "naming.h"

#include "pcdtoolkit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <sys/stat.h>

namespace picture {

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Length of the UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8Length(const std::string &s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    if (n == 2 && c < 0xC2) return 0;  // overlong
    if (n == 3) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return 0;  // overlong, surrogate
    }
    if (n == 4) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return 0;
    }
    return n;
}

}  // namespace

int imageNumberOfName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t end = name.rfind('.');
    if (end == std::string::npos) end = name.size();
    size_t start = end;
    while (start > 0 && start + 9 > end && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return start == end ? -1 : std::stoi(name.substr(start, end - start));
}

std::string stemOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = n.rfind('.');
    return dot == std::string::npos || dot == 0 ? n : n.substr(0, dot);
}

bool expandName(const std::string &pattern, const std::string &name, int n, const std::string &res,
                std::string &out, std::string &error) {
    out.clear();
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '{') {
            out.push_back(pattern[i++]);
            continue;
        }
        const size_t close = pattern.find('}', i);
        const std::string field = close == std::string::npos ? pattern.substr(i) : pattern.substr(i + 1, close - i - 1);
        if (close == std::string::npos || (field != "name" && field != "n" && field != "res")) {
            error = "--name knows {name}, {n} and {res}, not " + (close == std::string::npos ? field : "{" + field + "}");
            return false;
        }
        if (field == "res") {
            std::string r = res;  // base/4 as base_4: a name, not a folder
            std::replace(r.begin(), r.end(), '/', '_');
            out += r;
        } else {
            out += field == "name" ? name : std::to_string(n);
        }
        i = close + 1;
    }
    if (out.empty() || out.find('/') != std::string::npos || out == "." || out == "..") {
        error = "--name must make a file name without '/': " + pattern;
        return false;
    }
    return true;
}

bool validNamePattern(const std::string &pattern, std::string &error) {
    std::string out;
    return expandName(pattern, "x", 1, "base", out, error);
}

std::vector<std::pair<size_t, std::string>> keepApart(std::vector<std::string> &names) {
    std::vector<std::pair<size_t, std::string>> changed;
    std::map<std::string, int> taken;  // lower-case names, with how often each was asked for
    for (const std::string &n : names) ++taken[lower(n)];
    std::map<std::string, int> seen;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string &n = names[i];
        if (++seen[lower(n)] == 1) continue;
        const size_t dot = n.rfind('.');
        const std::string stem = dot == std::string::npos ? n : n.substr(0, dot);
        const std::string ext = dot == std::string::npos ? "" : n.substr(dot);
        std::string other;
        for (int k = 2;; ++k) {
            other = stem + "-" + std::to_string(k) + ext;
            if (taken.emplace(lower(other), 1).second) break;
        }
        changed.push_back({i, n});
        n = other;
    }
    return changed;
}

std::string shown(const std::string &name) {
    std::string o;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t n = utf8Length(name, i);
        if (c == '\\') {
            o += "\\\\";
            ++i;
        } else if (n == 0 || c < 0x20 || c == 0x7F ||
                   (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0)) {  // C1 controls
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
            ++i;
        } else {
            o.append(name, i, n);
            i += n;
        }
    }
    return o;
}

bool makeOutputFolder(const std::string &dir, bool &made, std::string &error) {
    made = mkdir(dir.c_str(), 0777) == 0;
    if (made || errno == EEXIST) return true;
    error = "cannot make " + shown(dir) + ": " + std::strerror(errno);
    return false;
}

}  // namespace picture
