// ECMA-130 frames: the EDC is the CRC of the polynomial
// (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), least significant bit first;
// the P and Q parities are Reed-Solomon products over GF(2^8) with
// x^8 + x^4 + x^3 + x^2 + 1, of 43 and 26 columns of the header and data.
#include "rawdisc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pcdtest {

namespace {

// Lookup tables for parity and edcOf: forward doubles a byte in GF(2^8), backward divides one by 3
// in that field, and edc holds the CRC of each single byte.
struct Tables {
    uint8_t forward[256], backward[256];
    uint32_t edc[256];
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            forward[i] = uint8_t(j);
            // i ^ j is three times i in the field and differs for each i, so the loop fills the
            // whole of backward. For i = 0x80, j is 0x1D and backward[0x9D] becomes 0x80.
            backward[i ^ j] = uint8_t(i);
            uint32_t e = i;
            for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
            edc[i] = e;
        }
    }
};
const Tables &tables() {
    static const Tables t;
    return t;
}

uint32_t edcOf(const uint8_t *p, size_t n) {
    uint32_t e = 0;
    for (size_t i = 0; i < n; ++i) e = (e >> 8) ^ tables().edc[(e ^ p[i]) & 0xFF];
    return e;
}

// One parity block: majors x minors bytes of src, read with the steps given.
void parity(const uint8_t *src, int majors, int minors, int majorStep, int minorStep, uint8_t *dest) {
    const Tables &t = tables();
    const int size = majors * minors;
    for (int major = 0; major < majors; ++major) {
        // Pairs of majors start on neighbouring bytes. For Q, major 3 starts at 86 + 1 = 87; after
        // 25 steps of 88 it reaches 2287 and wraps to 51.
        int index = (major >> 1) * majorStep + (major & 1);
        uint8_t a = 0, b = 0;
        for (int minor = 0; minor < minors; ++minor) {
            const uint8_t v = src[index];
            index += minorStep;
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.forward[a];
        }
        // Solves two checks for both parity bytes: their XOR must equal b, and twice the first
        // plus the second must equal twice a. Adding these gives three times the first as 2a ^ b,
        // which backward divides by 3.
        a = t.backward[t.forward[a] ^ b];
        dest[major] = a;
        dest[major + majors] = a ^ b;
    }
}

uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

}  // namespace

int frameBytes(FrameKind kind) { return kind == FrameKind::Mode2Form1Cooked ? 2336 : 2352; }

void makeFrame(FrameKind kind, uint32_t lsn, const uint8_t *data, uint8_t *out) {
    uint8_t f[2352] = {};
    std::memset(f + 1, 0xFF, 10);
    const uint32_t a = lsn + 150;  // the address counts the two seconds before the program area
    // Sector 16 becomes 166, written as 00:02:16. The minutes fit two BCD digits only while a
    // stays below 450000.
    f[12] = bcd(int(a / (60 * 75)));
    f[13] = bcd(int(a / 75 % 60));
    f[14] = bcd(int(a % 75));
    if (kind == FrameKind::Mode1Raw) {
        f[15] = 1;
        std::memcpy(f + 16, data, 2048);
        // The mode 1 EDC covers sync, header and data, bytes 0 to 2063. It must be stored before
        // the parities, which cover it too.
        const uint32_t e = edcOf(f, 2064);
        for (int k = 0; k < 4; ++k) f[2064 + k] = uint8_t(e >> (8 * k));
        parity(f + 12, 86, 24, 2, 86, f + 2076);
        // Q reads 52 x 43 = 2236 bytes from the header on, which takes in the 172 P bytes just
        // written, so P must come first.
        parity(f + 12, 52, 43, 86, 88, f + 2248);
    } else {
        f[15] = 2;
        const uint8_t sub[4] = {0, 0, 0x08, 0};  // file, channel, data (form 1), coding
        std::memcpy(f + 16, sub, 4);
        std::memcpy(f + 20, sub, 4);
        std::memcpy(f + 24, data, 2048);
        // In mode 2 the EDC covers only the two subheader copies and the data, so it does not
        // depend on the sector address.
        const uint32_t e = edcOf(f + 16, 2056);
        for (int k = 0; k < 4; ++k) f[2072 + k] = uint8_t(e >> (8 * k));
        // The parities of mode 2 count the header as zeros.
        uint8_t header[4];
        std::memcpy(header, f + 12, 4);
        std::memset(f + 12, 0, 4);
        parity(f + 12, 86, 24, 2, 86, f + 2076);
        parity(f + 12, 52, 43, 86, 88, f + 2248);
        std::memcpy(f + 12, header, 4);
    }
    // Cooked sectors drop the 12 sync and 4 header bytes. The caller's buffer needs room for
    // frameBytes(kind) bytes.
    if (kind == FrameKind::Mode2Form1Cooked)
        std::memcpy(out, f + 16, 2336);
    else
        std::memcpy(out, f, 2352);
}

bool writeRawImage(const std::string &iso, const std::string &bin, FrameKind kind) {
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(iso.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(bin.c_str(), "wb"), std::fclose);
    if (!in || !out) return false;
    uint8_t data[2048], frame[2352];
    const size_t n = size_t(frameBytes(kind));
    for (uint32_t lsn = 0;; ++lsn) {
        const size_t got = std::fread(data, 1, sizeof data, in.get());
        if (got == 0) break;
        // Pads a short last sector: 100 bytes read leave 1948 zeros.
        std::memset(data + got, 0, sizeof data - got);
        makeFrame(kind, lsn, data, frame);
        if (std::fwrite(frame, 1, n, out.get()) != n) return false;
    }
    // A read error also ends the loop, so it is told from the end of the file here. The flush
    // brings out write errors that closing through unique_ptr would drop.
    return std::ferror(in.get()) == 0 && std::fflush(out.get()) == 0;
}

std::string cueSheet(const std::string &binName, FrameKind kind) {
    const char *mode = kind == FrameKind::Mode1Raw ? "MODE1/2352"
                       : kind == FrameKind::Mode2Form1Raw ? "MODE2/2352"
                                                          : "MODE2/2336";
    return "FILE \"" + binName + "\" BINARY\n  TRACK 01 " + mode + "\n    INDEX 01 00:00:00\n";
}

std::string tocFile(const std::string &binName, FrameKind kind, uint32_t sectors) {
    const char *mode = kind == FrameKind::Mode1Raw ? "MODE1_RAW"
                       : kind == FrameKind::Mode2Form1Raw ? "MODE2_RAW"
                                                          : "MODE2";
    char length[32];
    // This is a length, so the 150-sector offset is not added: 5000 sectors give 01:06:50.
    std::snprintf(length, sizeof length, "%02u:%02u:%02u", sectors / 4500, sectors / 75 % 60, sectors % 75);
    return std::string(kind == FrameKind::Mode1Raw ? "CD_ROM" : "CD_ROM_XA") + "\n\nTRACK " + mode +
           "\nDATAFILE \"" + binName + "\" " + length + "\n";
}

namespace {

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The braces make the redirection cover a whole && chain, not just its last command.
bool sh(const std::string &command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool makeIso(const std::string &folder, const std::string &iso) {
    return sh("xorriso -as mkisofs -quiet -V PHOTO_CD -o " + quoted(iso) + " " + quoted(folder));
}

bool makeTwoSessions(const std::string &folder, const std::string &added, const std::string &iso,
                     uint32_t &second) {
    const std::string first = iso + ".first", piece = iso + ".second", fewer = iso + ".fewer";
    // rm runs without -f, so an added path that is not in folder makes the function return false.
    if (!sh("rm -rf " + quoted(fewer) + " && cp -r " + quoted(folder) + " " + quoted(fewer) + " && rm " +
            quoted(fewer + "/" + added)) ||
        !makeIso(fewer, first))
        return false;
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(first.c_str(), "rb"), std::fclose);
    if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long bytes = std::ftell(f.get());
    // The lead-out of the first session, the lead-in and pregap of the second.
    second = uint32_t((bytes + 2047) / 2048) + 11400;
    // The second number of -C makes xorriso address the new session's blocks from that sector, so
    // the piece must land exactly there; truncate pads the image up to it before cat appends.
    if (!sh("xorriso -as mkisofs -quiet -M " + quoted(first) + " -C 0," + std::to_string(second) + " -o " +
            quoted(piece) + " -graft-points " + quoted("/" + added + "=" + folder + "/" + added)))
        return false;
    // The sessions at their sectors, the gap between them unreadable zeros.
    const bool ok = sh("cp " + quoted(first) + " " + quoted(iso) + " && truncate -s " +
                       std::to_string(uint64_t(second) * 2048) + " " + quoted(iso) + " && cat " + quoted(piece) +
                       " >> " + quoted(iso));
    sh("rm -rf " + quoted(first) + " " + quoted(piece) + " " + quoted(fewer));
    return ok;
}

}  // namespace pcdtest
