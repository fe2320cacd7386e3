// pcdwrite: writes test image packs, overview packs and a sample disc, and
// shows a few facts about such files.
//
//   pcdwrite sample DIR
//   pcdwrite pack OUT.pcd [--highest N] [--rotation R] [--interleave I:O]
//                         [--byte-aligned] [--full-tables] [--seed S]
//   pcdwrite overview OUT.pcd [--count N]
//   pcdwrite raw IMAGE.iso OUT.bin [--frames mode1|mode2|mode2-2336] [--toc]
//                (the ISO's sectors as raw frames, and OUT.cue or OUT.toc)
//   pcdwrite show FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pcdwriter.h"
#include "rawdisc.h"

#if __has_include("ipewriter.h")
#include "ipewriter.h"
// Set only when the extension writer's header is found at build time. Without it, sample still
// succeeds and just prints a note that the tree is absent.
#define PCDWRITE_HAVE_IPE 1
#endif

namespace {

// The result is an exit status, so a command can print the help and leave in one statement: 2 for
// a bad command line, against 1 for work that failed.
int usage() {
    std::fprintf(stderr,
                 "usage: pcdwrite sample DIR\n"
                 "       pcdwrite pack OUT.pcd [--highest N] [--rotation R] [--interleave I:O]\n"
                 "                             [--byte-aligned] [--full-tables] [--seed S]\n"
                 "       pcdwrite overview OUT.pcd [--count N]\n"
                 "       pcdwrite raw IMAGE.iso OUT.bin [--frames mode1|mode2|mode2-2336] [--toc]\n"
                 "       pcdwrite show FILE\n");
    return 2;
}

// Prints its own message on failure, so callers only turn false into exit status 1.
bool save(const std::string &path, const std::vector<uint8_t> &bytes) {
    if (pcdtest::writeFile(path, bytes)) return true;
    std::fprintf(stderr, "pcdwrite: cannot write %s\n", path.c_str());
    return false;
}

// The whole text must be one decimal number in [low, high]: "12x" stops at the x and fails, and an
// empty text fails because nothing was consumed. out is written only on success, so a caller's
// default survives a rejected value.
bool number(const char *text, long low, long high, long &out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// The image packs come first because the overview is built from them: each adds its rotation and
// its Base/16 bytes to ov. The first failure ends the run and leaves the files already written in
// place.
int sample(const std::string &dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Directories that already exist are no error here, so a sample can be written again over an
    // earlier one.
    fs::create_directories(fs::path(dir) / "photo_cd" / "images", ec);
    if (ec) {
        std::fprintf(stderr, "pcdwrite: cannot make %s/photo_cd/images\n", dir.c_str());
        return 1;
    }
    std::string root = dir + "/photo_cd";
    struct Image {
        int highest, rotation;
    } images[] = {{5, 0}, {4, 1}, {3, 0}};
    pcdtest::OverviewOptions ov;
    ov.count = 3;
    for (int i = 0; i < 3; i++) {
        pcdtest::PackOptions o;
        o.highest = images[i].highest;
        o.rotation = images[i].rotation;
        // Seeds 1 to 3, so a repeated run asks the writer for the same three packs.
        o.seed = uint32_t(i + 1);
        pcdtest::Pack pack = pcdtest::makeImagePack(o);
        char name[64];
        std::snprintf(name, sizeof name, "/images/img%04d.pcd", i + 1);
        std::string path = root + name;
        if (!save(path, pack.bytes)) return 1;
        ov.rotations.push_back(o.rotation);
        // The thumbnail is a byte copy of 18 sectors (36864 / 2048) starting at sector 4 (8192 /
        // 2048), not a picture computed again. Entry i of stored and of rotations must belong to
        // the same image, so both are appended in the same pass.
        ov.stored.emplace_back(pack.bytes.begin() + 8192, pack.bytes.begin() + 8192 + 36864);  // its Base/16
        if (o.highest == 5) {
#ifdef PCDWRITE_HAVE_IPE
            if (!pcdtest::writeIpeForPack(path, pack)) {
                std::fprintf(stderr, "pcdwrite: cannot write the extension tree of %s\n", path.c_str());
                return 1;
            }
#else
            // EXTENSION TREE: the extension writer is not built; no tree written.
            std::fprintf(stderr, "pcdwrite: no extension writer; %s has no extension tree\n", path.c_str());
#endif
        }
    }
    pcdtest::DiscInfoFields info;
    // Must agree with the number of images in the loop above and with ov.count.
    info.imageCount = 3;
    if (!save(root + "/info.pcd", pcdtest::makeDiscInfo(info))) return 1;
    if (!save(root + "/overview.pcd", pcdtest::makeOverviewPack(ov).bytes)) return 1;
    std::printf("wrote %s: info.pcd, overview.pcd, images/img0001.pcd (16Base), img0002.pcd (4Base, rotation 1), "
                "img0003.pcd (Base)\n",
                root.c_str());
    return 0;
}

int pack(int argc, char **argv) {
    pcdtest::PackOptions o;
    o.with64Base = false;
    // Options start at 3: argv[1] is the command and argv[2] the output path, which main has
    // checked is present.
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        long v = 0;
        bool more = i + 1 < argc;
        // A missing or out-of-range value makes the condition false, and as no later branch
        // matches the same option, it ends in the usage message. "--highest 6" takes that way.
        if (a == "--highest" && more && number(argv[i + 1], 3, 5, v)) {
            o.highest = int(v);
            i++;
        } else if (a == "--rotation" && more && number(argv[i + 1], 0, 3, v)) {
            o.rotation = int(v);
            i++;
        } else if (a == "--seed" && more && number(argv[i + 1], 0, 0xFFFFFFFFL, v)) {
            o.seed = uint32_t(v);
            i++;
        } else if (a == "--interleave" && more) {
            // "8:3" gives 8 image and 3 other sectors. The image part must be at least 1, while
            // the other part may be 0, which show treats as no interleaving.
            std::string s = argv[++i];
            size_t colon = s.find(':');
            long img = 0, other = 0;
            if (colon == std::string::npos || !number(s.substr(0, colon).c_str(), 1, 15, img) ||
                !number(s.substr(colon + 1).c_str(), 0, 15, other))
                return usage();
            o.interleaveImage = int(img);
            o.interleaveOther = int(other);
        } else if (a == "--byte-aligned") {
            o.byteAligned = true;
        } else if (a == "--full-tables") {
            o.fullTables = true;
        } else {
            return usage();
        }
    }
    // Reached only when all options were accepted, so a bad command line never touches the output
    // file.
    pcdtest::Pack p = pcdtest::makeImagePack(o);
    return save(argv[2], p.bytes) ? 0 : 1;
}

int overview(int argc, char **argv) {
    pcdtest::OverviewOptions o;
    for (int i = 3; i < argc; i++) {
        long v = 0;
        // The limit is 2048 - 12 = 2036: thumbnails have one attribute byte each, from byte 12 to
        // the end of the first sector.
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc && number(argv[i + 1], 0, 2036, v)) {
            o.count = int(v);
            i++;
        } else {
            return usage();
        }
    }
    return save(argv[2], pcdtest::makeOverviewPack(o).bytes) ? 0 : 1;
}

// Big-endian; a position past the end reads as 0, so show can print fields of a short file without
// checking each one.
uint32_t be16(const std::vector<uint8_t> &b, size_t at) { return at + 1 < b.size() ? uint32_t(b[at] << 8 | b[at + 1]) : 0; }

// Entry count and longest code of a stored table, or false past the end.
bool tableFacts(const std::vector<uint8_t> &b, size_t at, int &entries, int &longest, size_t &length) {
    if (at >= b.size()) return false;
    // The count byte holds entries - 1, so a table has 1 to 256 entries of four bytes. A count
    // byte of 9 means 10 entries and 41 bytes in all.
    entries = b[at] + 1;
    length = size_t(4 * entries + 1);
    if (at + length > b.size()) return false;
    longest = 0;
    // The first byte of an entry is its code length less one, hence the + 1.
    for (int i = 0; i < entries; i++) longest = std::max(longest, b[at + 1 + 4 * size_t(i)] + 1);
    return true;
}

int show(const std::string &path) {
    std::vector<uint8_t> b;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "pcdwrite: cannot read %s\n", path.c_str());
        return 1;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
    std::printf("%s: %zu bytes\n", path.c_str(), b.size());
    // A range past the end gives an empty string, which equals none of the signatures, so short
    // files fall through to the last check.
    auto text = [&](size_t at, size_t len) { return at + len <= b.size() ? std::string(b.begin() + long(at), b.begin() + long(at + len)) : std::string(); };
    if (text(0, 8) == "PHOTO_CD") {
        std::printf("disc information: version %d.%d, serial \"%s\", %u images\n", b[8], b[9], text(10, 12).c_str(),
                    be16(b, 30));
        return 0;
    }
    if (text(0, 7) == "PCD_OPA") {
        unsigned count = be16(b, 10);
        std::printf("overview pack: version 0x%04x, %u thumbnails", be16(b, 7), count);
        // Only the low two bits are the rotation; the others are masked off. The label is printed
        // with the first entry, so an empty overview shows none.
        for (unsigned i = 0; i < count && i < 2036 && 12 + i < b.size(); i++) std::printf("%s%d", i ? " " : ", rotations ", b[12 + i] & 3);
        std::printf("\n");
        return 0;
    }
    // 1546 bytes of the sector are needed because the interleave byte at 1545 is the last one
    // indexed directly below.
    if (text(2048, 7) != "PCD_IPI" || b.size() < 2048 + 1546) {
        std::printf("not a file this writer makes\n");
        return 1;
    }
    const size_t ipi = 2048;
    // Bits 0-1 are the rotation and bits 2-3 the highest resolution: 0x09 gives rotation 1 and
    // code 2, 16Base.
    int attr = b[ipi + 1538], code = (attr >> 2) & 3;
    const char *names[] = {"Base", "4Base", "16Base", "reserved"};
    std::printf("image pack: version 0x%04x, product \"%s\"\n", be16(b, ipi + 7), text(ipi + 22, 20).c_str());
    std::printf("  rotation %d, highest %s, scene balance %s\n", attr & 3, names[code],
                text(ipi + 225, 3) == "SBA" ? "yes" : "no");
    std::printf("  16Base section %u..%u (stored numbering), interleave %d image : %d other\n", be16(b, ipi + 1539),
                be16(b, ipi + 1541), b[ipi + 1545] & 15, b[ipi + 1545] >> 4);
    int entries = 0, longest = 0;
    size_t length = 0;
    // A table that runs past the end of the file only drops this line; the command still succeeds.
    if (code >= 1 && tableFacts(b, 388 * 2048, entries, longest, length))
        std::printf("  4Base table: %d entries, longest code %d bits\n", entries, longest);
    if (code == 2) {
        // The stored start counts interleaved sectors; the file holds image sectors only.
        uint32_t start = be16(b, ipi + 1539), image = b[ipi + 1545] & 15u, other = b[ipi + 1545] >> 4;
        // Whole groups count their image sectors only, and the rest is added as it is. With 8:3
        // interleaving, stored start 445 is 40 groups of 11 and 5 more, so 40 * 8 + 5 = 325.
        if (other != 0 && image != 0) start = start / (image + other) * image + start % (image + other);
        size_t at = (start + 12) * size_t(2048);
        const char *planes[] = {"luminance", "chroma 1", "chroma 2"};
        for (const char *plane : planes) {
            // The tables lie back to back, so one that does not fit leaves no position for the
            // next and ends the list.
            if (!tableFacts(b, at, entries, longest, length)) break;
            std::printf("  16Base %s table: %d entries, longest code %d bits\n", plane, entries, longest);
            at += length;
        }
    }
    return 0;
}

}  // namespace

// The sectors of an ISO image as raw frames, with their cue sheet (or TOC
// file) beside them, named as the data file with .cue (.toc).
int raw(int argc, char **argv) {
    // Mode 2 raw frames unless --frames says otherwise. Options start at 4 here, after the ISO and
    // the output path.
    pcdtest::FrameKind kind = pcdtest::FrameKind::Mode2Form1Raw;
    bool toc = false;
    for (int i = 4; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--toc") {
            toc = true;
        } else if (a == "--frames" && i + 1 < argc) {
            const std::string f = argv[++i];
            if (f == "mode1") kind = pcdtest::FrameKind::Mode1Raw;
            else if (f == "mode2") kind = pcdtest::FrameKind::Mode2Form1Raw;
            else if (f == "mode2-2336") kind = pcdtest::FrameKind::Mode2Form1Cooked;
            else return usage();
        } else {
            return usage();
        }
    }
    const std::string bin = argv[3];
    if (!pcdtest::writeRawImage(argv[2], bin, kind)) {
        std::fprintf(stderr, "pcdwrite: cannot write %s from %s\n", bin.c_str(), argv[2]);
        return 1;
    }
    const size_t slash = bin.rfind('/'), dot = bin.rfind('.');
    // The sheet lies in the same folder as the data file, so it names that file without its
    // directory.
    const std::string name = slash == std::string::npos ? bin : bin.substr(slash + 1);
    // A dot counts as an extension only after the last slash: "a/disc.bin" gives "a/disc.cue", but
    // "out.d/disc" gives "out.d/disc.cue".
    const std::string sheet = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? bin.substr(0, dot) : bin) +
                              (toc ? ".toc" : ".cue");
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(argv[2], ec);
    // The sector count is rounded up, so 4097 bytes count as 3 sectors. Only the TOC file needs
    // it.
    const std::string text = toc ? pcdtest::tocFile(name, kind, uint32_t((bytes + 2047) / 2048))
                                 : pcdtest::cueSheet(name, kind);
    return save(sheet, std::vector<uint8_t>(text.begin(), text.end())) ? 0 : 1;
}

int main(int argc, char **argv) {
    // The commands read argv[2] without a check of their own, so this must come before the
    // dispatch.
    if (argc < 3) return usage();
    std::string command = argv[1];
    try {
        // A known command with the wrong number of arguments matches no line here and reaches the
        // usage message at the end.
        if (command == "sample" && argc == 3) return sample(argv[2]);
        if (command == "pack") return pack(argc, argv);
        if (command == "overview") return overview(argc, argv);
        if (command == "show" && argc == 3) return show(argv[2]);
        if (command == "raw" && argc >= 4) return raw(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "pcdwrite: %s\n", e.what());
        return 1;
    }
    return usage();
}
