// Output names: names made from a template, names kept apart, and file
// names made safe to print.
#ifndef PICTURE_NAMING_H
#define PICTURE_NAMING_H

#include "outputtypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// The image number of a pack's name such as img0001.pcd (the digits before
// the dot), or -1 when it has none.
int imageNumberOfName(const std::string &path);

// The file name of a path without its folder and extension.
std::string stemOf(const std::string &path);

// What a --name template can name.
struct NameFields {
    std::string name;    // the pack's file name without its extension
    int n = 1;           // its number in the batch
    std::string res;     // the resolution by name (base/4 is written base_4)
    std::string disc;    // the folder a shelf gives the pack's disc (discFolders)
    std::string serial;  // the disc's serial; empty without an information file
};

// {name} {n} {res} {disc} {serial} replaced; false with a message for an
// unknown field or a result that is no file name.
bool expandName(const std::string &pattern, const NameFields &fields, std::string &out, std::string &error);
bool validNamePattern(const std::string &pattern, std::string &error);
// Whether a template names the disc ({disc} or {serial}).
bool namesDisc(const std::string &pattern);

// Makes names distinct where they would be one file on a folder that ignores
// case: later ones get "-2", "-3", ... before the extension. Says, for each
// one changed, its index, the name it asked for and which earlier one holds
// that name (or one differing from it only in case).
struct Renamed {
    size_t index = 0;
    std::string asked;
    size_t holder = 0;
};
std::vector<Renamed> keepApart(std::vector<std::string> &names);

// The folder each disc's pictures go to when a batch holds several discs:
// the disc's serial, or the disc's own name where it has none or two discs
// share it; names kept apart like file names. One entry for each disc (its
// name and serial, in the batch's order).
std::vector<std::string> discFolders(const std::vector<std::pair<std::string, std::string>> &discs);

// A file name as text that is safe to print and valid UTF-8: control
// characters and bytes that are not UTF-8 as \xHH, the characters that
// turn the direction of text or break lines (U+202E and its kin) as \uXXXX,
// backslashes doubled.
std::string shown(const std::string &name);

// The length of the UTF-8 sequence at s[i], 0 when none starts there; the
// code point of one of length n.
size_t utf8Length(const std::string &s, size_t i);
uint32_t codePointAt(const std::string &s, size_t i, size_t n);
// Controls that do not show: C0 and C1, and those that change the direction
// of text or break lines (U+061C, U+200E, U+200F, U+2028 to U+202E,
// U+2066 to U+2069).
bool invisibleControl(uint32_t cp);

// Makes the output folder dir when it is missing (made: this call made it);
// false with the reason when it cannot be made.
bool makeOutputFolder(const std::string &dir, bool &made, std::string &error);
// The same for the folder an output file goes into (one rule for outputs:
// a file's folder, like an output folder, is made when missing); folder is
// set to it, for removing it again when nothing was written.
bool makeFolderOf(const std::string &file, std::string &folder, bool &made, std::string &error);
// Whether an output path names a folder by its form: it ends in '/'.
bool namesFolder(const std::string &path);

}  // namespace picture

#endif
