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

// Works byte by byte. The cast keeps bytes above 0x7F from reaching tolower as negative numbers,
// which would be undefined.
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}


}  // namespace

// The length in bytes of the UTF-8 character at i, or 0 when the bytes there are malformed or cut
// off. The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3 bytes.
size_t utf8Length(const std::string &s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    // C0 AF, for example, would decode to 0x2F, a '/' spelled in two bytes.
    if (n == 2 && c < 0xC2) return 0;  // overlong
    if (n == 3) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return 0;  // overlong, surrogate
    }
    if (n == 4) {
        const unsigned char d = static_cast<unsigned char>(s[i + 1]);
        // F0 below 90 is overlong, and F4 90 would be U+110000, past the end of Unicode.
        if ((c == 0xF0 && d < 0x90) || c > 0xF4 || (c == 0xF4 && d >= 0x90)) return 0;
    }
    return n;
}

// Needs the length that utf8Length gave, not 0. E2 80 AE: 0xE2 & 0x0F is 2, then 2 << 6 is 0x80,
// then (0x80 << 6) | 0x2E is U+202E.
uint32_t codePointAt(const std::string &s, size_t i, size_t n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Besides the C0 and C1 controls and DEL, these are the line and paragraph separators and the
// marks that set text direction.
bool invisibleControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

int imageNumberOfName(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t end = name.rfind('.');
    if (end == std::string::npos) end = name.size();
    // Walks back over the digits just before the extension, at most nine, so that stoi cannot
    // overflow an int. In img0001.pcd end is 7 and start stops at 3: "0001" gives 1. Without
    // digits there the result is -1.
    size_t start = end;
    while (start > 0 && start + 9 > end && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return start == end ? -1 : std::stoi(name.substr(start, end - start));
}

std::string stemOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string n = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = n.rfind('.');
    // A leading dot is no extension: ".pcd" stays whole, while "a/img0001.pcd" gives "img0001".
    return dot == std::string::npos || dot == 0 ? n : n.substr(0, dot);
}

// A value as part of a file name: '/' as '_'.
std::string nameSafe(std::string s) {
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

// Copies plain text and replaces each {field}. With the name img0001 and the resolution base,
// "{name}-{res}" gives "img0001-base". On failure out may hold a partial name.
bool expandName(const std::string &pattern, const NameFields &f, std::string &out, std::string &error) {
    out.clear();
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '{') {
            out.push_back(pattern[i++]);
            continue;
        }
        const size_t close = pattern.find('}', i);
        const std::string field = close == std::string::npos ? pattern.substr(i) : pattern.substr(i + 1, close - i - 1);
        if (close == std::string::npos ||
            (field != "name" && field != "n" && field != "res" && field != "disc" && field != "serial")) {
            error = "--name knows {name}, {n}, {res}, {disc} and {serial}, not " +
                    (close == std::string::npos ? field : "{" + field + "}");
            return false;
        }
        out += field == "name"   ? f.name
               : field == "n"    ? std::to_string(f.n)
               : field == "res"  ? nameSafe(f.res)
               : field == "disc" ? nameSafe(f.disc)
                                 : nameSafe(f.serial);
        i = close + 1;
    }
    // Checked on the result, not the pattern, since the values can also make it empty or "..". The
    // name field is inserted unchanged, so a '/' in it fails here.
    if (out.empty() || out.find('/') != std::string::npos || out == "." || out == "..") {
        error = "--name must make a file name without '/': " + pattern;
        return false;
    }
    return true;
}

// Tries the pattern on short sample values. A pattern that passes can still fail with real ones,
// such as "{serial}" with an empty serial, so the result of expandName still matters.
bool validNamePattern(const std::string &pattern, std::string &error) {
    std::string out;
    NameFields f;
    f.name = "x", f.res = "base", f.disc = "d", f.serial = "s";
    return expandName(pattern, f, out, error);
}

bool namesDisc(const std::string &pattern) {
    return pattern.find("{disc}") != std::string::npos || pattern.find("{serial}") != std::string::npos;
}

// Renames later duplicates in place, ignoring case, and reports each change with its index, its
// old name and the index of the first holder. "a.png", "A.png", "a-2.png" become "a.png",
// "A-3.png", "a-2.png": the second cannot take -2 because the third asked for it.
std::vector<Renamed> keepApart(std::vector<std::string> &names) {
    std::vector<Renamed> changed;
    std::map<std::string, int> taken;  // lower-case names, with how often each was asked for
    // All names go in before any is changed, so a new name cannot take one that appears later in
    // the list.
    for (const std::string &n : names) ++taken[lower(n)];
    std::map<std::string, size_t> first;  // lower-case names, with the first that asked for each
    for (size_t i = 0; i < names.size(); ++i) {
        std::string &n = names[i];
        const auto held = first.emplace(lower(n), i);
        if (held.second) continue;
        const size_t dot = n.rfind('.');
        const size_t slash = n.rfind('/');
        // A dot inside a folder's name, as in "out.d/img", does not start an extension.
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        const std::string stem = hasExtension ? n.substr(0, dot) : n;
        const std::string ext = hasExtension ? n.substr(dot) : "";
        std::string other;
        for (int k = 2;; ++k) {
            other = stem + "-" + std::to_string(k) + ext;
            // A successful emplace also reserves the name against later duplicates.
            if (taken.emplace(lower(other), 1).second) break;
        }
        changed.push_back({i, n, held.first->second});
        n = other;
    }
    return changed;
}

// Prefers the serial, the second of each pair, but only when one disc alone has it. ("A", "7"),
// ("B", "7"), ("C", "9") give "A", "B", "9".
std::vector<std::string> discFolders(const std::vector<std::pair<std::string, std::string>> &discs) {
    std::map<std::string, int> serials;
    for (const auto &d : discs)
        if (!d.second.empty()) ++serials[d.second];
    std::vector<std::string> names;
    for (const auto &d : discs) {
        std::string n = !d.second.empty() && serials[d.second] == 1 ? nameSafe(d.second) : "";
        // "." and ".." would point at existing folders instead of naming a new one.
        if (n.empty() || n == "." || n == "..") n = nameSafe(d.first);
        if (n.empty() || n == "." || n == "..") n = "disc";
        names.push_back(n);
    }
    // Names are changed in place, so the result still matches the discs by position.
    keepApart(names);
    return names;
}

// Makes a name printable on one line. Backslashes are doubled, so an escape in the result cannot
// be confused with the same characters in the name.
std::string shown(const std::string &name) {
    std::string o;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const size_t n = utf8Length(name, i);
        const uint32_t cp = n == 0 ? 0 : codePointAt(name, i, n);
        char b[16];
        if (c == '\\') {
            o += "\\\\";
            ++i;
        } else if (n == 0 || (cp < 0xA0 && invisibleControl(cp))) {  // each byte, C1 controls included
            // A malformed byte has length 0 but counts as one here, or the loop would not advance.
            // U+0085, the bytes C2 85, becomes \xC2\x85.
            for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) {
                std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(name[i + k]));
                o += b;
            }
            i += std::max<size_t>(n, 1);
        } else if (invisibleControl(cp)) {  // one that turns or breaks the text around it
            std::snprintf(b, sizeof b, "\\u%04X", unsigned(cp));
            o += b;
            i += n;
        } else {
            o.append(name, i, n);
            i += n;
        }
    }
    return o;
}

bool namesFolder(const std::string &path) { return !path.empty() && path.back() == '/'; }

// A bare file name lies in ".", and one directly under the root in "/".
bool makeFolderOf(const std::string &file, std::string &folder, bool &made, std::string &error) {
    const size_t slash = file.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    return makeOutputFolder(folder, made, error);
}

bool makeOutputFolder(const std::string &path, bool &made, std::string &error) {
    // Drops trailing slashes but keeps a lone "/".
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Makes one level only, so a missing parent is an error. A path that already exists counts as
    // success, with made false.
    made = mkdir(dir.c_str(), 0777) == 0;
    if (made || errno == EEXIST) return true;
    error = "cannot make " + shown(dir) + ": " + std::strerror(errno);
    return false;
}

}  // namespace picture
