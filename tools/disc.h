// Finding the image packs of a disc or of any folder.
#ifndef PCDTOOL_DISC_H
#define PCDTOOL_DISC_H

#include <string>
#include <vector>

namespace pcdtool {

// The image packs under path, in name order: a disc's photo_cd/images folder
// (names found ignoring case), or the *.pcd files of the folder itself, and
// with recursive those of every folder below it (symbolic links to folders
// are not followed). Overview packs are left out; entries named *.pcd that
// are not regular files are given as refused messages. False with a message
// when path is no folder or holds no packs.
bool findPacks(const std::string &path, bool recursive, std::vector<std::string> &packs,
               std::vector<std::string> &refused, std::string &error);

}  // namespace pcdtool

#endif
