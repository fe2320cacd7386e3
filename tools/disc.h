// Finding the image packs of a disc or of any folder.
#ifndef PCDTOOL_DISC_H
#define PCDTOOL_DISC_H

#include <string>
#include <vector>

namespace pcdtool {

// The image packs under path, in name order: a disc's photo_cd/images folder
// (a folder or a disc image; names found ignoring case and a ";1" version),
// or the *.pcd files of the folder itself, and with recursive those of every
// folder and disc image below it (symbolic links to folders are not
// followed). Information files and overview packs, told by their content,
// go to leftOut; entries named *.pcd that are not regular files are given as
// refused messages. False with a message when path is no folder or image,
// or holds no packs. Messages name paths as they are (shown() them).
bool findPacks(const std::string &path, bool recursive, std::vector<std::string> &packs,
               std::vector<std::string> &refused, std::vector<std::string> &leftOut, std::string &error);

}  // namespace pcdtool

#endif
