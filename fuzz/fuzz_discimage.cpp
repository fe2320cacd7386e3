// Disc images: ISO 9660 images, raw images with a cue sheet or TOC file,
// read as every front-end reads a disc (its folders, its files' sectors).
//
// Input: a kind byte (0 an ISO image, 1 a cue sheet of 2352-byte mode 2
// frames, 2 a TOC file of 2336-byte sectors, 3 a sheet of the fuzzer's own
// over 2048-byte sectors), for kinds 3 a sheet (a length byte pair and its
// text), then pieces: a sector number (two bytes; from 0x8000 on, a raw frame
// of 2352 bytes as it stands, else 2048 bytes of user data made into a frame
// of the kind). Sectors the pieces leave out are zeros.
#include "discfiles.h"
#include "discimage.h"
#include "fuzz_input.h"
#include "rawdisc.h"

#include <fcntl.h>
#include <vector>

namespace {

void readAll(const std::string &path) {
    using namespace picture;
    std::vector<FolderEntry> entries;
    std::string error;
    listFolder(path, entries, error);
    DiscLayout disc;
    if (!findDisc(path, disc)) return;
    std::vector<std::string> files = disc.packs;
    files.push_back(disc.infoFile);
    files.push_back(disc.overview);
    uint8_t head[4096];
    for (const std::string &f : files) {
        if (f.empty()) continue;
        uint64_t size = 0;
        discFileSize(f, size);
        readDiscFile(f, 0, head, sizeof head);
        readDiscFile(f, 2048, head, 7);
        detectKind(f);
        if (size <= (64u << 10)) {
            const int fd = openDiscFile(f, error);
            if (fd >= 0) close(fd);
        }
    }
    picturePacks(disc.packs);
    findEntry(disc.photoCd, "ipe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = pcdfuzz::tempFolder("discimage");
    pcdfuzz::Input in(data, size);
    const int kind = in.byte() % 4;
    std::string sheet;
    if (kind == 3) sheet = in.take(in.u16() % 4096);
    const pcdtest::FrameKind frames = kind == 2 ? pcdtest::FrameKind::Mode2Form1Cooked : pcdtest::FrameKind::Mode2Form1Raw;
    const int frameBytes = kind == 0 || kind == 3 ? 2048 : pcdtest::frameBytes(frames);
    const std::string data_ = dir + "/disc.bin";
    const int fd = open(data_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    while (in.restSize() > 2) {
        const uint16_t at = in.u16();
        const bool raw = at & 0x8000;
        const uint32_t lsn = at & 0x7FFF;
        const std::string piece = in.take(raw ? 2352 : 2048);
        uint8_t frame[2352] = {};
        if (raw || frameBytes == 2048) {
            pcdfuzz::putAt(fd, piece.data(), std::min<size_t>(piece.size(), size_t(frameBytes)), off_t(lsn) * frameBytes);
            continue;
        }
        uint8_t user[2048] = {};
        std::memcpy(user, piece.data(), piece.size());
        pcdtest::makeFrame(frames, lsn, user, frame);
        pcdfuzz::putAt(fd, frame, size_t(frameBytes), off_t(lsn) * frameBytes);
    }
    close(fd);
    std::string image = data_;
    if (kind != 0) {
        if (kind == 1) sheet = pcdtest::cueSheet("disc.bin", frames);
        if (kind == 2) {
            struct stat st;
            stat(data_.c_str(), &st);
            sheet = pcdtest::tocFile("disc.bin", frames, uint32_t(st.st_size / frameBytes));
        }
        image = dir + "/disc.sheet";
        const int s = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (s < 0) return 0;
        pcdfuzz::putAt(s, sheet.data(), sheet.size(), 0);
        close(s);
    }
    picture::DiscImage::forget(image);
    std::string error;
    if (picture::DiscImage::open(image, error)) readAll(image);
    picture::DiscImage::forget(image);
    return 0;
}
