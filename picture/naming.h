// Output names: names made from a template, names kept apart, and file
// names made safe to print.
#ifndef PICTURE_NAMING_H
#define PICTURE_NAMING_H

#include "outputtypes.h"

#include <string>
#include <vector>

namespace picture {

// The image number of a pack's name such as img0001.pcd (the digits before
// the dot), or -1 when it has none.
int imageNumberOfName(const std::string &path);

// The file name of a path without its folder and extension.
std::string stemOf(const std::string &path);

// {name} {n} {res} replaced; false with a message for an unknown field.
bool expandName(const std::string &pattern, const std::string &name, int n, const std::string &res,
                std::string &out, std::string &error);
bool validNamePattern(const std::string &pattern, std::string &error);

// Makes names distinct where they would be one file on a folder that ignores
// case: later ones get "-2", "-3", ... before the extension. Returns the
// index and the first name of each one changed.
std::vector<std::pair<size_t, std::string>> keepApart(std::vector<std::string> &names);

// A file name as text that is safe to print and valid UTF-8: control
// characters and bytes that are not UTF-8 as \xHH, backslashes doubled.
std::string shown(const std::string &name);

// Makes the output folder dir when it is missing (made: this call made it);
// false with the reason when it cannot be made.
bool makeOutputFolder(const std::string &dir, bool &made, std::string &error);

}  // namespace picture

#endif
