// What pcdtool finds in Photo CD files and disc folders.
#ifndef PICTURE_INFO_H
#define PICTURE_INFO_H

#include "discfiles.h"
#include "pcdtoolkit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// A text field of the format (blank- or NUL-padded, not terminated, in ISO
// 8859-1) as UTF-8, control characters as '?'.
std::string textField(const char *p, size_t n);

// A stored time (seconds since 1970-01-01 00:00 UTC) as ISO 8601 in UTC.
std::string isoTime(uint32_t seconds);

// The scanner's firmware revision and date, as one text.
std::string scannerFirmware(const PCDimageInfo &info);


// A stored time in words for people ("1992-05-01 00:00:00 UTC"); empty for 0.
std::string timeWords(uint32_t seconds);

// What a pack's information says, for people: (label, value in words) in
// the order `info` lists them, blank fields left out; empty when the pack or
// its information cannot be read.
std::vector<std::pair<std::string, std::string>> packFacts(const std::string &path);

// The record `info --json` gives for one path, as a JSON object; with a
// label, the path is told of by it (no path of the machine goes out).
std::string describeJson(const std::string &path, const std::string &label = "");

// The records of paths as indented text (one block a path) or as one JSON
// document with its "errors"; what could not be read is added to errors.
// labels[i], when given and not empty, names paths[i] in its record and
// its messages (standard input's copy as "-").
std::string describeAll(const std::vector<std::string> &paths, bool json, std::vector<std::string> &errors,
                        const std::vector<std::string> &labels = {});

}  // namespace picture

#endif
