// A disc is a folder or an image: the one way every front-end finds a
// disc's files. Names are found in any case, with or without the ";1"
// version some copies keep; a path may lead into a disc image
// ("disc.iso/PHOTO_CD/IMAGES/IMG0012.PCD"), and every call below reads such
// a file from the image.
#ifndef PICTURE_DISCFILES_H
#define PICTURE_DISCFILES_H

#include "pcdtoolkit.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace picture {

enum class PcdKind { ImagePack, Overview, DiscInfo, Disc, Unknown };

// The kind of file by its content (a folder or a disc image is a Disc when
// it holds a photo_cd folder or is one).
PcdKind detectKind(const std::string &path);

// The files of a disc; empty strings for what is not there. Inside an image
// the paths lead into it.
struct DiscLayout {
    std::string photoCd;   // the photo_cd folder
    std::string infoFile;  // info.pcd
    std::string overview;  // overview.pcd
    std::string images;    // the images folder
    std::vector<std::string> packs;  // image packs in name order
    std::string image;     // the disc image file, when the disc is one
    std::string trouble;   // why the images folder could not be read (a damaged image)
};
// A disc folder (or its photo_cd folder), a disc image, or a photo_cd
// folder inside one.
bool findDisc(const std::string &path, DiscLayout &layout);

// Why path is a disc image that cannot be read; empty when it is none or
// can be read.
std::string discImageTrouble(const std::string &path);

// An entry of a folder, found ignoring case and a ";1" version; empty
// when missing.
std::string findEntry(const std::string &dir, const std::string &name);

struct FolderEntry {
    std::string name, path;
    bool folder = false;
};
// The entries of a folder or of a folder inside an image, in name order
// (links are followed; what cannot be asked about is left out).
bool listFolder(const std::string &dir, std::vector<FolderEntry> &entries, std::string &error);

// True when the file at path holds a disc image (by its content), or is a
// drive.
bool isDiscImage(const std::string &path);

// Splits a path that leads into a disc image ("disc.iso/PHOTO_CD/INFO.PCD")
// into the image file and the path inside it ("" for the image itself);
// false when no part of path is a disc image file.
bool splitImagePath(const std::string &path, std::string &image, std::string &inner);

// The files a disc image's sheet names (resolved), which are not discs of
// their own; empty for other images.
std::vector<std::string> imageDataFiles(const std::string &image);

// True when path is a folder, or a folder inside an image.
bool isDiscFolder(const std::string &path);
// True when path leads into a disc image (or is one).
bool insideImage(const std::string &path);

// A descriptor reading the file at path from its start: a regular file, or
// a file inside an image (its bytes read by sectors into memory of its
// own: as much as that one file). -1 with a message naming the path.
int openDiscFile(const std::string &path, std::string &error);
// Reads n bytes at offset of a file, from an image only the sectors that
// hold them; false when it cannot, or the file is shorter.
bool readDiscFile(const std::string &path, uint64_t offset, void *into, size_t n);
// The size of a file; false when there is none.
bool discFileSize(const std::string &path, uint64_t &size);
// stat of a file; inside an image, the image's (times, device and inode)
// with the file's size: what changes when the file may have changed.
bool statDiscFile(const std::string &path, struct stat &st);

// Opens the image pack at path for the toolkit. Inside an image the pack
// is read into memory of its own and its extension files (64Base), when the
// image holds them, into a private folder, attached with PCDIPEinit; staged
// names it for releaseStaged once the pack is closed. A process forked
// while the folder is held uses it as it is. The status of the open; the
// message names the path.
PCDstatus openPackImage(const std::string &path, PCDimage &image, std::string &staged, std::string &message);
void releaseStaged(const std::string &staged);

// Holds the extension files staged for the pack at path (when any) while
// it lives, so that the workers forked meanwhile find them.
class StagedHold {
public:
    explicit StagedHold(const std::string &path);
    ~StagedHold();
    StagedHold(const StagedHold &) = delete;
    StagedHold &operator=(const StagedHold &) = delete;

private:
    std::string key_;
};

// The disc information file at path (a file or inside an image); why, when
// given, says what kept a file inside an image from being read.
PCDstatus readDiscInfo(const std::string &path, PCDdiscInfo &info, std::string *why = nullptr);

// The image packs of a disc's images folder, or the .pcd files of a folder
// that are image packs by content. What is left out (information files,
// overview packs) is added to leftOut when given.
std::vector<std::string> picturePacks(const std::vector<std::string> &candidates,
                                      std::vector<std::string> *leftOut = nullptr);

}  // namespace picture

#endif
