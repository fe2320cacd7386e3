// Disc images read without mounting: ISO 9660 images of 2048-byte sectors,
// raw images with a cue sheet or a cdrdao TOC file (mode 1 and mode 2 form 1
// frames of 2352 bytes, mode 2 sectors of 2336 bytes), and what libcdio
// reads besides (Nero images, drives). A file is read by its sectors only;
// nothing is read outside the image and the files its sheet names in its
// own folder.
#ifndef PICTURE_DISCIMAGE_H
#define PICTURE_DISCIMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discfiles.h"

namespace picture {

class SectorSource;

class DiscImage {
public:
    // A file or folder of the image, named as a mounted disc shows it (lower
    // case, without the ";1" version).
    struct File {
        std::string name;
        bool folder = false;
        uint32_t lsn = 0;   // first sector
        uint32_t size = 0;  // bytes
    };

    ~DiscImage();
    DiscImage(const DiscImage &) = delete;
    DiscImage &operator=(const DiscImage &) = delete;

    // The image at path, opened once per process and kept; null with a
    // message when it cannot be read, null with an empty message when path
    // is no disc image.
    static std::shared_ptr<DiscImage> open(const std::string &path, std::string &error);
    // Drops the image kept for path (it is opened anew next time).
    static void forget(const std::string &path);

    // The entries of a folder ("" is the root; names in any case, with or
    // without ";1"), in name order.
    bool list(const std::string &folder, std::vector<File> &files, std::string &error) const;
    // The entry at inner ("" is the root).
    bool find(const std::string &inner, File &file, std::string &error) const;
    // Reads bytes [offset, offset + n) of a file, only the sectors that hold them.
    bool read(const File &file, uint64_t offset, void *into, size_t n, std::string &error) const;

    const std::string &path() const { return path_; }
    // What kind of image it is, for people ("ISO 9660 image", ...).
    const std::string &kind() const { return kind_; }
    // The files a sheet names, resolved (none for a plain image).
    const std::vector<std::string> &dataFiles() const { return dataFiles_; }
    // The first sector of the session whose volume descriptors are read.
    uint32_t sessionStart() const { return session_; }

private:
    DiscImage() = default;
    bool mount(std::string &error);
    bool readFolder(uint32_t lsn, uint32_t size, std::vector<File> &files, std::string &error) const;
    // Why sectors [first, end) cannot be read: the image is truncated, or they lie past it.
    std::string beyond(uint64_t first, uint64_t end) const;

    std::string path_, kind_;
    std::vector<std::string> dataFiles_;
    std::unique_ptr<SectorSource> source_;
    uint32_t session_ = 0;
    uint32_t volumeEnd_ = 0;  // one past the volume's last sector, as its descriptor says
    File root_;
};

}  // namespace picture

#endif
