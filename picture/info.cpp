// pcdtool info: facts about image packs, overview packs, disc information
// files and disc folders, as text or as one JSON document.
#include "info.h"

#include "convert.h"
#include "infile.h"
#include "json.h"
#include "naming.h"
#include "pcdtoolkit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace picture {

namespace {

bool readAt(const std::string &path, off_t offset, void *buf, size_t n) {
    return readDiscFile(path, uint64_t(offset), buf, n);
}

// The kind of film or print that was scanned.
const char *mediumWords(int medium) {
    static const char *const words[] = {"colour negative",          "colour reversal (slide)",
                                        "colour hard copy (print)", "thermal hard copy",
                                        "black-and-white negative", "black-and-white reversal",
                                        "black-and-white hard copy", "internegative",
                                        "synthetic image"};
    // Codes outside 0 to 8 must not index the table; 9 gives "unknown".
    return medium >= 0 && medium < 9 ? words[medium] : "unknown";
}

const char *rightsWords(int status) {
    return status == 1 ? "restrictions apply (see the rights file)" : status == 0xFF ? "not specified" : "unknown";
}

// A small ordered record that prints as JSON or as indented text.
struct Node {
    enum Kind { Object, Array, Text, Literal };
    std::string key;
    Kind kind = Object;
    std::string value;  // the text, or the number or flag as JSON has it
    std::vector<Node> children;
    // Words beside a coded value: in JSON a member of their own (key +
    // wordsSuffix), in text after the value.
    std::string words, wordsSuffix;

    // Returns the node itself, so it can be chained onto num() or str(). It belongs on members of
    // an Object, because json() writes the words as a further keyed member next to the value.
    Node &beside(const std::string &suffix, const std::string &w) {
        wordsSuffix = suffix;
        words = w;
        return *this;
    }

    // The reference points into the children vector. Adding another child to the same parent may
    // move the vector's storage, so a child has to be filled completely before its next sibling is
    // added.
    Node &add(const std::string &k, Kind kind, const std::string &v = "") {
        Node n;
        n.key = k;
        n.kind = kind;
        n.value = v;
        children.push_back(n);
        return children.back();
    }
    Node &str(const std::string &k, const std::string &v) { return add(k, Text, v); }
    Node &num(const std::string &k, long long v) { return add(k, Literal, std::to_string(v)); }
    Node &flag(const std::string &k, bool v) { return add(k, Literal, v ? "true" : "false"); }
    Node &obj(const std::string &k) { return add(k, Object); }
    Node &arr(const std::string &k) { return add(k, Array); }

    // Writes the node's value without its key, which the parent has to write first. Words follow
    // as a sibling: a "medium" of 1 with the suffix "_text" becomes two members, medium with 1 and
    // medium_text with "colour reversal (slide)".
    void json(JsonWriter &w) const {
        if (kind == Text) {
            w.value(value);
            return;
        }
        // Numbers and flags are already in JSON form and go out unquoted.
        if (kind == Literal) {
            w.raw(value);
            return;
        }
        kind == Array ? w.array() : w.object();
        for (const Node &c : children) {
            if (kind == Object) w.key(c.key);
            c.json(w);
            if (!c.wordsSuffix.empty()) w.member(c.key + c.wordsSuffix, c.words);
        }
        w.end();
    }
    // Prints the children, not the node's own key or value, so a caller starts it on the record
    // whose members it wants at the left margin. Children without a key, such as array elements,
    // get a "-" instead.
    void text(std::ostream &o, int depth) const {
        for (const Node &c : children) {
            o << std::string(size_t(depth) * 2, ' ');
            o << (c.key.empty() ? std::string("-") : c.key + ":");
            if (c.kind == Object || c.kind == Array) {
                o << '\n';
                c.text(o, depth + 1);
            } else {
                o << ' ' << (c.kind == Text ? shown(c.value) : c.value)
                  << (c.words.empty() ? "" : " (" + shown(c.words) + ")") << '\n';
            }
        }
    }
};

// When the pack does not open, n gains nothing here and the caller reports error. Once it is open,
// a part that cannot be read is left out and the members already added stand.
void describePack(const std::string &path, Node &n, std::string &error) {
    PackFile pack;
    if (pack.open(path, error) != pcdStatusOk) return;
    PCDimage image = pack.image();
    n.str("kind", "image-pack");
    int rot = pack.rotation();
    // Transforms 4, 3 and 7 become stored rotations 1, 2 and 3, and any other becomes 0. The
    // transform itself is written next to it, so nothing is lost by this folding.
    n.num("stored_rotation", rot == 4 ? 1 : rot == 3 ? 2 : rot == 7 ? 3 : 0);
    n.num("upright_transform", rot);
    // A bit mask of resolutions, bit r standing for resolution r; it is compared below with the
    // mask of the opened image.
    const int32_t own = pack.packStored();
    n.str("highest_stored", resolutionName(PCDhighestResolution(own)));
    // What can actually be read, and why not more when a stored one is lost.
    const PackFile::Readable &readable = pack.readable();
    Node &best = n.str("highest_readable", readable.best > 0 ? resolutionName(readable.best) : "none");
    if (!readable.lost.empty()) best.beside("_why", readable.lost);
    Node &res = n.arr("resolutions");
    int32_t mask = 0;
    int16_t count = 0;
    PCDgetCount(image, &mask, &count);
    for (int r = 1; r <= 8; ++r) {
        // Bit 0 is not looked at, as resolutions count from 1: a mask of 0x3E lists resolutions 1
        // to 5.
        if (!(mask & (1 << r))) continue;
        Node &e = res.obj("");
        int32_t width = 0, height = 0;
        PCDresolutionSize(r, 0, &width, &height);
        e.str("name", PCDresolutionName(r));
        e.num("width", width);
        e.num("height", height);
        // A resolution the image offers but the pack's own mask lacks comes from an extension.
        // With bit 6 set in mask and clear in own, resolution 6 is listed with extension true.
        e.flag("extension", !(own & (1 << r)));
        e.flag("readable", (readable.mask & (1 << r)) != 0);
    }
    uint8_t ipi[2048];
    // Reads the second 2048-byte sector. If that fails, the interleave record is left out without
    // an error.
    if (readAt(path, 2048, ipi, sizeof ipi)) {
        Node &il = n.obj("interleave");
        // One byte holds both counts, the low four bits for image sectors and the high four for
        // the others: 0x48 gives 8 and 4.
        il.num("image_sectors", ipi[1545] & 15);
        il.num("other_sectors", ipi[1545] >> 4);
    }
    PCDimageInfo info;
    if (PCDreadImageInfo(image, &info) == pcdStatusOk) {
        n.flag("scene_balance", std::memcmp(info.sbaSignature, "SBA", 3) == 0);
        Node &d = n.obj("info");
        // The high byte is the major number and the low byte the minor one, so 0x0102 reads "1.2".
        d.str("version", std::to_string(info.version >> 8) + "." + std::to_string(info.version & 255));
        d.num("version_number", info.version);
        d.num("scan_time", info.scanTime).beside("_iso", isoTime(info.scanTime));
        d.num("modification_time", info.modificationTime).beside("_iso", isoTime(info.modificationTime));
        d.num("medium", info.medium).beside("_text", mediumWords(info.medium));
        // The fields are fixed-size arrays, so sizeof gives textField its bound; a pointer in
        // their place would give the wrong length.
        d.str("product_type", textField(info.productType, sizeof info.productType));
        d.str("scanner_vendor", textField(info.scannerVendor, sizeof info.scannerVendor));
        d.str("scanner_product", textField(info.scannerProduct, sizeof info.scannerProduct));
        d.str("scanner_firmware", scannerFirmware(info));
        d.str("scanner_serial", textField(info.scannerSerialNumber, sizeof info.scannerSerialNumber));
        d.str("workstation", textField(info.workstationMaker, sizeof info.workstationMaker));
        d.str("photofinisher", textField(info.finisherName, sizeof info.finisherName));
        d.num("rights_status", info.rightsStatus).beside("_text", rightsWords(info.rightsStatus));
        d.str("rights_file", textField(info.rightsFileName, sizeof info.rightsFileName));
    }
}

// Can fill n and set error at once: a file shorter than its header claims is still listed as far
// as it goes.
void describeOverview(const std::string &path, Node &n, std::string &error) {
    PCDoverview ov = nullptr;
    const int fd = openDiscFile(path, error);
    if (fd < 0) return;
    PCDstatus st = PCDOrefOpen(fd, &ov);
    // The descriptor is closed here only when the library did not accept it; after a successful
    // open, PCDOclose at the end is the one closing call.
    if (st != pcdStatusOk) close(fd);
    if (st != pcdStatusOk) {
        error = path + ": " + (st == pcdStatusBadFormat ? std::string("not a Photo CD overview pack [3000]")
                                                        : statusWords(st));
        return;
    }
    int16_t count = 0;
    PCDOgetCount(ov, &count);
    n.str("kind", "overview");
    n.num("count", count);
    // Thumbnails lie at 10240 + (k - 1) * 36864: the file's size tells how
    // many it holds whatever its header claims.
    uint64_t size = 0;
    // Starts at the header's count, so a file whose size cannot be learned is not reported as
    // short.
    long long held = count;
    // The size is made signed before the subtraction, since a file under 10240 bytes would
    // otherwise wrap to a huge number. 83968 bytes hold (83968 - 10240) / 36864 = 2 thumbnails,
    // and one byte less holds 1, because a partial one does not count.
    if (discFileSize(path, size)) held = std::max(0LL, (static_cast<long long>(size) - 10240) / 36864);
    if (held < count) {
        n.num("thumbnails_held", held);
        error = path + ": the header claims " + std::to_string(count) + " thumbnails, the file holds " +
                std::to_string(held);
    }
    Node &t = n.arr("thumbnails");
    // Thumbnails count from 1, and the smaller of claimed and held ends the loop, so none is asked
    // for past the end of the file.
    for (int16_t k = 1; k <= std::min<long long>(count, held); ++k) {
        if (PCDOsetSelect(ov, k) != pcdStatusOk) break;
        int32_t rot = 0;
        PCDOgetRotation(ov, &rot);
        char name[13] = {};
        PCDOgetFriend(ov, name);
        Node &e = t.obj("");
        e.num("image", k);
        e.str("pack", name);
        e.num("upright_transform", rot);
    }
    PCDOclose(ov);
}

void describeDiscInfo(const std::string &path, Node &n, std::string &error) {
    PCDdiscInfo info;
    std::string why;
    PCDstatus st = readDiscInfo(path, info, &why);
    // A message from readDiscInfo is used as it stands, ahead of the status, which is turned into
    // words when no message came with it.
    if (!why.empty()) {
        error = why;
        return;
    }
    if (st != pcdStatusOk) {
        error = path + ": " + (st == pcdStatusBadFormat ? std::string("not a Photo CD information file [3000]")
                                                        : statusWords(st));
        return;
    }
    n.str("kind", "disc-info");
    n.str("version", std::to_string(info.versionHigh) + "." + std::to_string(info.versionLow));
    n.str("serial", textField(info.serialNumber, sizeof info.serialNumber));
    n.num("creation_time", info.creationTime).beside("_iso", isoTime(info.creationTime));
    n.num("modification_time", info.modificationTime).beside("_iso", isoTime(info.modificationTime));
    n.num("image_count", info.imageCount);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "a" into "aa" and stops. An empty from matches at every
// position and would loop without end, hence the test.
void replaceAll(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); !from.empty() && at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// A record told of under another name.
void relabel(Node &n, const std::string &from, const std::string &to) {
    // Keys stay as they are. Paths inside longer texts, such as error messages or the packs of a
    // disc folder, change too.
    replaceAll(n.value, from, to);
    replaceAll(n.words, from, to);
    for (Node &c : n.children) relabel(c, from, to);
}

// Fills n by the kind of file found at path. Each failure goes to two places: an "error" member of
// the record it concerns, and the errors list for the caller.
void describe(const std::string &path, Node &n, std::vector<std::string> &errors) {
    n.str("path", path);
    std::string error;
    switch (detectKind(path)) {
    case PcdKind::ImagePack: describePack(path, n, error); break;
    case PcdKind::Overview: describeOverview(path, n, error); break;
    case PcdKind::DiscInfo: describeDiscInfo(path, n, error); break;
    case PcdKind::Disc: {
        DiscLayout disc;
        findDisc(path, disc);
        n.str("kind", "disc");
        if (!disc.image.empty()) n.str("image", disc.image);
        // Trouble with the disc does not end the description; whatever findDisc did fill in is
        // still told below.
        if (!disc.trouble.empty()) errors.push_back(disc.trouble), n.str("error", disc.trouble);
        if (!disc.infoFile.empty()) {
            Node &i = n.obj("info");
            describeDiscInfo(disc.infoFile, i, error);
            // The same error string serves each part of the disc in turn. It must be emptied once
            // reported, or the next part, and the check after the switch, would report it a second
            // time.
            if (!error.empty()) i.str("error", error), errors.push_back(error), error.clear();
        }
        if (!disc.overview.empty()) {
            Node &o = n.obj("overview");
            describeOverview(disc.overview, o, error);
            if (!error.empty()) o.str("error", error), errors.push_back(error), error.clear();
        }
        Node &packs = n.arr("images");
        for (const std::string &p : disc.packs) {
            Node &e = packs.obj("");
            // The path goes in first, so a pack that fails to open can still be told from the
            // others.
            e.str("path", p);
            describePack(p, e, error);
            if (!error.empty()) e.str("error", error), errors.push_back(error), error.clear();
        }
        break;
    }
    // Nothing recognised, so the most telling reason is sought in order: trouble with a disc
    // image, a path inside an image, a failing stat, a file that is not regular, and last the
    // plain statement that this is no Photo CD file.
    default: {
        struct stat st;
        const std::string odd = notRegularWords(path);
        std::string image = discImageTrouble(path);
        if (image.empty() && insideImage(path)) {
            // What is missing or unreadable inside the image, in its words.
            const int fd = openDiscFile(path, image);
            if (fd >= 0) close(fd), image = path + ": not a Photo CD file";
        }
        error = !image.empty() ? image : path + (stat(path.c_str(), &st) != 0 ? ": " + std::string(std::strerror(errno))
                        : odd.empty()               ? ": not a Photo CD file"
                                                    : ": " + odd);
    }
    }
    // Reports the error of a single file or of the default case. For a disc error is empty by now,
    // as each part cleared its own.
    if (!error.empty()) n.str("error", error), errors.push_back(error);
}

}  // namespace

// Zero counts as no time given and yields an empty text, which packFacts leaves out; isoTime(0)
// gives 1970-01-01T00:00:00Z instead.
std::string timeWords(uint32_t seconds) {
    const time_t t = time_t(seconds);
    struct tm tm;
    char b[40];
    if (seconds == 0 || gmtime_r(&t, &tm) == nullptr || strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
        return "";
    return b;
}

// Gives label and value pairs in display order, or an empty list when the pack or its information
// cannot be read; the reason is not passed on.
std::vector<std::pair<std::string, std::string>> packFacts(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> facts;
    PackFile pack;
    std::string error;
    PCDimageInfo info;
    if (pack.open(path, error) != pcdStatusOk || PCDreadImageInfo(pack.image(), &info) != pcdStatusOk) return facts;
    // Trims spaces at both ends and skips values with nothing else in them. An empty vendor with
    // product "ABC" arrives as " ABC": first is 1, the last letter is at 3, so 3 + 1 - 1 = 3
    // characters are kept. With both empty the lone joining space is dropped.
    auto add = [&](const char *label, const std::string &value) {
        const size_t first = value.find_first_not_of(' ');
        if (first != std::string::npos)
            facts.push_back({label, value.substr(first, value.find_last_not_of(' ') + 1 - first)});
    };
    add("Scan time", timeWords(info.scanTime));
    add("Modified", timeWords(info.modificationTime));
    add("Medium", mediumWords(info.medium));
    add("Product", textField(info.productType, sizeof info.productType));
    add("Scanner", textField(info.scannerVendor, sizeof info.scannerVendor) + " " +
                       textField(info.scannerProduct, sizeof info.scannerProduct));
    add("Scanner firmware", scannerFirmware(info));
    add("Scanner serial", textField(info.scannerSerialNumber, sizeof info.scannerSerialNumber));
    add("Workstation", textField(info.workstationMaker, sizeof info.workstationMaker));
    add("Photofinisher", textField(info.finisherName, sizeof info.finisherName));
    // Told only when restrictions apply; other states add no line.
    if (info.rightsStatus == 1) add("Rights", rightsWords(info.rightsStatus));
    add("Rights file", textField(info.rightsFileName, sizeof info.rightsFileName));
    add("Scene balance", std::memcmp(info.sbaSignature, "SBA", 3) == 0 ? "recorded" : "not recorded");
    return facts;
}

// Turns a fixed-size field into UTF-8, reading its bytes as Latin-1. It ends at the first zero or
// after n bytes, so a completely filled field needs no terminator. Trailing spaces are dropped,
// leading ones stay.
std::string textField(const char *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && p[i] != 0; ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the comparison
        // below without this cast.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0xA0) {
            // Bytes from 0xA0 up become two: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9,
            // the UTF-8 form of é. Control codes and 0x7F to 0x9F become "?" in the other branch.
            s.push_back(char(0xC0 | (c >> 6)));
            s.push_back(char(0x80 | (c & 0x3F)));
        } else {
            s.push_back(c >= 32 && c < 127 ? char(c) : '?');
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string isoTime(uint32_t seconds) {
    const time_t t = time_t(seconds);
    struct tm tm;
    char b[32];
    if (gmtime_r(&t, &tm) == nullptr || strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "?";
    return b;
}

// The joining space is there even when both fields are empty, so the result is " " rather than an
// empty text.
std::string scannerFirmware(const PCDimageInfo &info) {
    return textField(info.scannerFirmwareRevision, sizeof info.scannerFirmwareRevision) + " " +
           textField(info.scannerFirmwareDate, sizeof info.scannerFirmwareDate);
}

// The collected errors list is not returned, but the same messages stand in the document as
// "error" members. An empty label leaves the path as it is.
std::string describeJson(const std::string &path, const std::string &label) {
    Node n;
    std::vector<std::string> errors;
    describe(path, n, errors);
    if (!label.empty()) relabel(n, path, label);
    JsonWriter w;
    n.json(w);
    return w.str();
}

// Labels pair with paths by index; a missing or empty one keeps the path. New messages are
// appended to errors, so what the caller already had there stays and is printed in the JSON too.
std::string describeAll(const std::vector<std::string> &paths, bool json, std::vector<std::string> &errors,
                        const std::vector<std::string> &labels) {
    Node root;
    Node &files = root.arr("files");
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<std::string> mine;
        Node &n = files.obj("");
        describe(paths[i], n, mine);
        if (i < labels.size() && !labels[i].empty()) {
            relabel(n, paths[i], labels[i]);
            // The messages are copies of those in the record, so relabelling the record does not
            // reach them.
            for (std::string &m : mine) replaceAll(m, paths[i], labels[i]);
        }
        errors.insert(errors.end(), mine.begin(), mine.end());
    }
    std::ostringstream o;
    if (json) {
        // Adding this second member may move root's children and leave the files reference
        // dangling, so files must not be used in this branch from here on.
        Node &e = root.arr("errors");
        for (const std::string &m : errors) e.str("", m);
        JsonWriter w;
        root.json(w);
        o << w.str() << '\n';
    } else {
        // Text output starts at each file's own record, leaving out the "files" level, with a
        // blank line after each. Errors show within the records and have no list of their own
        // here.
        for (const Node &f : files.children) {
            f.text(o, 0);
            o << '\n';
        }
    }
    return o.str();
}

}  // namespace picture
