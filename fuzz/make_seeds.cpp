// Writes the seed corpora of the fuzz targets from the test writer's files:
// truncated and section-only image packs, overview packs, disc information
// files, extension trees and pixel maps.
#include "ipewriter.h"
#include "pcdformat.h"
#include "pcdwriter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Makes only the last folder level, so the parent must exist; mkdir's result is ignored because
// later seeds go to a folder already made.
void put(const std::string &dir, const std::string &name, const Bytes &bytes) {
    mkdir(dir.c_str(), 0755);
    pcdtest::writeFile(dir + "/" + name, bytes);
}

// Repeatable filler from a linear congruential generator: each step keeps bits 16 to 23 of the
// 32-bit state. Seed 1 gives state 1103527590, so the first byte is 198.
Bytes params(size_t n, uint32_t seed) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    return p;
}

// Clamped to the end of b: a start past it gives no bytes, a long n gives fewer than asked.
Bytes slice(const Bytes &b, size_t from, size_t n) {
    if (from >= b.size()) return {};
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + n)));
}

// High byte first, low 16 bits only: 300 is stored as 1, 44.
void appendU16(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    std::string out = argv[1];
    mkdir(out.c_str(), 0755);

    // Image packs: the head of the file (mode 0), and the IPI with the start
    // of the 4Base (mode 1) or 16Base (mode 2) section.
    pcdtest::PackOptions o;
    // 5 is 16Base in the toolkit's numbering; the mode 2 seeds below cut from that section.
    o.highest = 5;
    pcdtest::Pack pack = pcdtest::makeImagePack(o);
    pcdtest::PackOptions oi = o;
    oi.interleaveImage = 1;
    oi.interleaveOther = 1;
    oi.byteAligned = true;
    pcdtest::Pack interleaved = pcdtest::makeImagePack(oi);
    // Runs on across both packs and serves as parameter seed and file number, so no name repeats:
    // head0, head1, section2, section3, then head4 to section7.
    int n = 0;
    for (const pcdtest::Pack *p : {&pack, &interleaved}) {
        for (size_t cut : {size_t(4096), size_t(50000)}) {
            // fuzz_pack takes exactly 32 parameter bytes before the mode byte.
            Bytes s = params(32, uint32_t(n));
            s.push_back(0);
            Bytes head = slice(p->bytes, 0, cut);
            s.insert(s.end(), head.begin(), head.end());
            put(out + "/pack", "head" + std::to_string(n++), s);
        }
        for (int mode = 1; mode <= 2; ++mode) {
            Bytes s = params(32, uint32_t(n));
            s.push_back(uint8_t(mode));
            // Must be a whole sector: fuzz_pack takes kSectorBytes as the IPI, and a shorter slice
            // would pull section bytes into it.
            Bytes ipi = slice(p->bytes, kIpiOffset, kSectorBytes);
            s.insert(s.end(), ipi.begin(), ipi.end());
            // start16BaseFile counts sectors, hence the product. For mode 2 the target places the
            // section at the start named in the IPI modulo 1024, so sector 1500 would land at 476.
            size_t at = mode == 1 ? size_t(k4BaseFirstByte) : size_t(p->start16BaseFile) * kSectorBytes;
            Bytes section = slice(p->bytes, at, 40000);
            s.insert(s.end(), section.begin(), section.end());
            put(out + "/pack", "section" + std::to_string(n++), s);
        }
    }

    pcdtest::OverviewOptions ov;
    ov.count = 2;
    ov.rotations = {1, 3};
    Bytes overview = params(16, 5);
    Bytes ovBytes = pcdtest::makeOverviewPack(ov).bytes;
    overview.insert(overview.end(), ovBytes.begin(), ovBytes.end());
    put(out + "/overview", "two", overview);

    put(out + "/info", "disc", pcdtest::makeDiscInfo({}));

    pcdtest::Planes small = pcdtest::syntheticScene(kBase16Width, kBase16LastRow + 1, 3);
    pcdtest::IpeOptions io;
    io.files = 1;
    io.tilesAcross = 1;
    io.tilesDown = 1;
    pcdtest::IpeTree tree = pcdtest::makeIpeTree(small, io);
    Bytes ipe;
    Bytes info = tree.file("info.ipe");
    Bytes ic = tree.file(io.resolutionDir + "/info.ic");
    // fuzz_ipe reduces this length modulo 64, so info.ipe must stay under 64 bytes for the fields
    // after it to line up.
    appendU16(ipe, info.size());
    ipe.insert(ipe.end(), info.begin(), info.end());
    appendU16(ipe, ic.size());
    ipe.insert(ipe.end(), ic.begin(), ic.end());
    std::string name = tree.storedNames.empty() ? "ipe00001.res" : tree.storedNames[0];
    // The lower-cased name is both stored in the seed and used to look up the residual file below.
    for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The target reduces this count modulo 13, so a name may have 12 characters at most, as
    // ipe00001.res has.
    ipe.push_back(uint8_t(name.size()));
    ipe.insert(ipe.end(), name.begin(), name.end());
    // Four 16-bit values, high byte first: left 0, top 0, width 32, height 32.
    Bytes p8 = {0, 0, 0, 0, 0, 32, 0, 32};
    ipe.insert(ipe.end(), p8.begin(), p8.end());
    // Goes last without a length, since the target takes all remaining bytes as the residual file.
    Bytes residual = tree.file(io.resolutionDir + "/" + name);
    ipe.insert(ipe.end(), residual.begin(), residual.end());
    put(out + "/ipe", "tree", ipe);

    put(out + "/pixmap", "random", params(4096, 9));

    // The host path: name byte, 8 parameter bytes, then the file.
    Bytes hostPack = {0, 0, 40, 2, 0, 0, 0, 0, 0};
    Bytes head = slice(pack.bytes, 0, 120000);
    hostPack.insert(hostPack.end(), head.begin(), head.end());
    put(out + "/host", "pack", hostPack);
    // The odd first byte makes fuzz_host write the file as overview.pcd.
    Bytes hostOverview = {1, 0, 0, 2, 0, 0, 0, 0, 0};
    hostOverview.insert(hostOverview.end(), ovBytes.begin(), ovBytes.end());
    put(out + "/host", "overview", hostOverview);
    // Disc images: a small disc (information file, overview head, the head
    // of a pack) made into an ISO image by xorriso, as pieces of its sectors
    // that are not zeros, for each kind of frame.
    const std::string discTree = out + "/.disc";
    if (std::system(("mkdir -p " + discTree + "/photo_cd/images").c_str()) == 0) {
        pcdtest::DiscInfoFields info;
        info.imageCount = 1;
        pcdtest::writeFile(discTree + "/photo_cd/info.pcd", pcdtest::makeDiscInfo(info));
        pcdtest::OverviewOptions ov;
        ov.count = 1;
        pcdtest::writeFile(discTree + "/photo_cd/overview.pcd", slice(pcdtest::makeOverviewPack(ov).bytes, 0, 4096));
        pcdtest::writeFile(discTree + "/photo_cd/images/img0001.pcd", slice(pack.bytes, 0, 6144));
        const std::string iso = out + "/.disc.iso";
        // If xorriso is absent or fails, the disc seeds are skipped and the program still returns
        // 0.
        if (std::system(("xorriso -as mkisofs -quiet -o " + iso + " " + discTree + " >/dev/null 2>&1").c_str()) == 0) {
            Bytes image;
            if (FILE *f = std::fopen(iso.c_str(), "rb")) {
                uint8_t b[4096];
                for (size_t k; (k = std::fread(b, 1, sizeof b, f)) > 0;) image.insert(image.end(), b, b + k);
                std::fclose(f);
            }
            for (int kind = 0; kind < 3; ++kind) {
                // Braces make a vector of one byte holding kind; parentheses would make one of
                // kind zeros.
                Bytes s{uint8_t(kind)};
                for (size_t lsn = 0; lsn * 2048 < image.size(); ++lsn) {
                    Bytes sector = slice(image, lsn * 2048, 2048);
                    // Zero sectors can be dropped because each kept one carries its own sector
                    // number.
                    if (std::all_of(sector.begin(), sector.end(), [](uint8_t v) { return v == 0; })) continue;
                    appendU16(s, lsn);
                    s.insert(s.end(), sector.begin(), sector.end());
                }
                put(out + "/discimage", "iso" + std::to_string(kind), s);
            }
        }
        std::system(("rm -rf " + discTree + " " + iso).c_str());
    }
    return 0;
}
