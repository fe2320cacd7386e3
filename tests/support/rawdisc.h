// Raw CD images for the tests: the 2048-byte sectors of an ISO 9660 image as
// 2352-byte frames (sync, header, subheader, EDC and ECC as ECMA-130 gives
// them) or as 2336-byte mode 2 sectors, with their cue sheet.
#ifndef PCDTEST_RAWDISC_H
#define PCDTEST_RAWDISC_H

#include <cstdint>
#include <string>
#include <vector>

namespace pcdtest {

enum class FrameKind { Mode1Raw, Mode2Form1Raw, Mode2Form1Cooked };  // 2352, 2352, 2336 bytes

int frameBytes(FrameKind kind);

// One frame of user data (2048 bytes) at logical sector lsn.
void makeFrame(FrameKind kind, uint32_t lsn, const uint8_t *data, uint8_t *frame);

// Writes every 2048-byte sector of iso as frames
// into bin, numbered from 0; false when a file cannot be read or written.
bool writeRawImage(const std::string &iso, const std::string &bin, FrameKind kind);

// The cue sheet of one data track in file binName.
std::string cueSheet(const std::string &binName, FrameKind kind);

// The cdrdao TOC file of the same.
std::string tocFile(const std::string &binName, FrameKind kind, uint32_t sectors);

// An ISO 9660 image of folder, made by xorriso; false when it cannot be made.
bool makeIso(const std::string &folder, const std::string &iso);

// A plain image of a disc written in two sessions, as a drive reads it: the
// first holds the disc folder without the pack inside it named added (a
// path below the folder), the second, after the gap a written disc leaves
// between sessions, adds that pack. second is where the second session
// starts. Made by xorriso (the second session from -M and -C).
bool makeTwoSessions(const std::string &folder, const std::string &added, const std::string &iso,
                     uint32_t &second);

}  // namespace pcdtest

#endif
