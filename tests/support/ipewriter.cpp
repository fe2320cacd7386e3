// Writer of image pack extension trees and their reference.
#include "ipewriter.h"
#include "writerpriv.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <queue>
#include <stdexcept>

namespace pcdtest {
namespace {

using detail::mix;

// Builds an extension tree in memory, stores it under a folder, and computes the picture a reader
// should get from it. makeIpeTree cuts the components into regions, derives residuals, builds one
// code per component from them, and appends coded segments to the residual files while noting
// where each begins. Only then is info.ic laid out, with offsets that point forward patched in
// once their targets exist. extendedRect adds the residuals kept in the tree and never decodes the
// files, so it checks a reader independently.
constexpr size_t kHeaderBytes = 64;
constexpr int kMaxCodeLength = 16;

void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
void set32(std::vector<uint8_t> &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Detail to add at a sample: mostly small, now and then up to the range.
int residualAt(uint32_t seed, int plane, int row, int col, int range) {
    // The hash takes only seed, plane, row and column, so a sample's detail does not depend on the
    // order of the loops. The three positions share no bits while rows and columns stay below
    // 16384.
    uint32_t h =
        mix(seed * 0x9E3779B9u ^ mix(uint32_t(plane) << 28 ^ uint32_t(row) << 14 ^ uint32_t(col)));
    // Low bits of zero select the whole range, other values at most -2..2. With range 12 the
    // remainder by 25 is 0..24, and subtracting 12 gives -12..12.
    int span = (h & 3) == 0 ? range : std::min(range, 2);
    return int((h >> 2) % uint32_t(2 * span + 1)) - span;
}

// Huffman code lengths (1..16) for the counts; every symbol gets a code.
std::vector<int> codeLengths(std::vector<uint64_t> counts) {
    const size_t n = counts.size();
    // A lone symbol is never merged and would come out with length 0, which codes nothing.
    if (n == 1) return {1};
    for (;;) {
        struct Node {
            uint64_t weight;
            int index;
        };
        // priority_queue keeps its largest element on top, so the reversed comparison yields the
        // two lightest nodes.
        auto heavier = [](const Node &a, const Node &b) { return a.weight > b.weight; };
        std::priority_queue<Node, std::vector<Node>, decltype(heavier)> queue(heavier);
        // n leaves and n - 1 merged nodes fit in 2n entries. The root keeps -1, which ends the
        // walks that measure depth.
        std::vector<int> parent(2 * n, -1);
        for (size_t i = 0; i < n; ++i) queue.push({counts[i], int(i)});
        int next = int(n);
        while (queue.size() > 1) {
            Node a = queue.top();
            queue.pop();
            Node b = queue.top();
            queue.pop();
            parent[size_t(a.index)] = parent[size_t(b.index)] = next;
            queue.push({a.weight + b.weight, next++});
        }
        std::vector<int> lengths(n);
        int longest = 0;
        for (size_t i = 0; i < n; ++i) {
            int len = 0;
            for (int p = int(i); parent[size_t(p)] >= 0; p = parent[size_t(p)]) ++len;
            lengths[i] = len;
            longest = std::max(longest, len);
        }
        if (longest <= kMaxCodeLength) return lengths;
        // Halving narrows the spread of the counts and so the depth of the tree. The added 1 keeps
        // every count positive; repeated rounds settle at 1 or 2, so the loop ends.
        for (uint64_t &c : counts) c = c / 2 + 1;
    }
}

// One component's code: canonical codes, and the stored table.
struct Code {
    int range = 0;
    std::vector<int> length;     // per value + range
    std::vector<uint32_t> code;  // right-aligned
    std::vector<uint8_t> stored;

    Code(const std::vector<int8_t> &residuals, int r) : range(r) {
        // Counts start at 1, so each value in -r..r gets a code even when no residual uses it.
        std::vector<uint64_t> counts(size_t(2 * r + 1), 1);
        for (int8_t v : residuals) ++counts[size_t(v + r)];
        length = codeLengths(counts);
        code.assign(length.size(), 0);
        std::vector<size_t> order(length.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Canonical codes must be handed out by rising length; the stable sort keeps values of
        // equal length in ascending order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return length[a] < length[b]; });
        uint32_t next = 0;
        int len = length[order[0]];
        for (size_t i : order) {
            // Lengthening appends zero bits to the next free code. Lengths 1, 2, 2 give the codes
            // 0, 10 and 11.
            next <<= (length[i] - len);
            len = length[i];
            code[i] = next++;
        }
        // The table begins with its entry count less one, so 25 entries are stored as 24.
        stored.push_back(uint8_t(order.size() - 1));
        for (size_t i : order) {
            stored.push_back(uint8_t(length[i] - 1));
            // Codes are stored left-aligned in 16 bits: code 10 of length 2 becomes 0x8000.
            put16(stored, code[i] << (16 - length[i]));
            stored.push_back(uint8_t(int8_t(int(i) - r)));
        }
    }
};

// Packs codes into the caller's vector, high bit first. The vector must outlive the writer, and
// nothing else may append to it before align, or bytes of the two would mix.
class BitWriter {
  public:
    explicit BitWriter(std::vector<uint8_t> &out) : out_(out) {}
    // Codes are at most 16 bits; fewer than 8 bits wait in the accumulator.
    void put(uint32_t code, int length) {
        // The code is not masked, so it must fit in length bits. Bits already written stay above
        // bits_ and are cut off by the cast to a byte.
        acc_ = acc_ << length | code;
        bits_ += length;
        while (bits_ >= 8) {
            bits_ -= 8;
            out_.push_back(uint8_t(acc_ >> bits_));
        }
    }
    void align() {
        // Zero bits fill the last byte: a waiting 101 is written as 0xA0.
        if (bits_ > 0) out_.push_back(uint8_t(acc_ << (8 - bits_)));
        acc_ = 0;
        bits_ = 0;
    }

  private:
    std::vector<uint8_t> &out_;
    uint64_t acc_ = 0;
    int bits_ = 0;
};

// The sample an odd position takes at a rectangle's edge; -1: none.
int sampleOf(int pos, int start, int end) {
    // For positions 3 to 7 (start 3, end 8), 3 takes sample 1, 4 takes 2, 5 takes none and 7 takes
    // 4. The start is tested first, so a rectangle of one odd position takes the sample before it.
    if ((pos & 1) == 0) return pos / 2;
    if (pos == start) return (pos - 1) / 2;
    if (pos == end - 1) return (pos + 1) / 2;
    return -1;
}

std::vector<int> tileBounds(int extent, int tiles) {
    std::vector<int> b{0};
    // Setting the low bit makes the computed inner bound odd, and max makes inner bounds rise by
    // at least one. An extent of 100 in 3 tiles gives 0, 33, 67, 100.
    for (int i = 1; i < tiles; ++i) b.push_back(std::max(b.back() + 1, (extent * i / tiles) | 1));
    b.push_back(extent);
    return b;
}

}  // namespace

// The reference points into the tree, so a change made through it is what writeIpeTree later
// stores.
std::vector<uint8_t> &IpeTree::file(const std::string &relative) {
    for (auto &f : files)
        if (f.first == relative) return f.second;
    throw std::out_of_range("no such extension file: " + relative);
}

IpeTree makeIpeTree(const Planes &base, const IpeOptions &o) {
    // Residuals are held as int8_t and the symbol count 2 * range + 1 must fit a byte's worth of
    // table entries, hence the limit of 127.
    if (o.range < 1 || o.range > 127 || o.segWidth < 1 || o.files < 1 || o.signature.size() != 11)
        throw std::invalid_argument("makeIpeTree: bad options");
    IpeTree tree;
    tree.options = o;
    tree.width = base.width;
    tree.height = base.height;
    for (int p = 0; p < 3; ++p) {
        tree.componentWidth[size_t(p)] = p == 0 ? base.width : (base.width + 1) / 2;
        tree.componentHeight[size_t(p)] = p == 0 ? base.height : (base.height + 1) / 2;
        tree.residual[size_t(p)].assign(
            size_t(tree.componentWidth[size_t(p)]) * size_t(tree.componentHeight[size_t(p)]), 0);
    }
    // Regions: tile by tile, the three components in turn.
    for (int ty = 0; ty < o.tilesDown; ++ty)
        for (int tx = 0; tx < o.tilesAcross; ++tx)
            for (int p = 0; p < 3; ++p) {
                // A component left out here keeps residuals of zero, though its Huffman table is
                // still stored.
                if (!o.planes[p]) continue;
                std::vector<int> rows = tileBounds(tree.componentHeight[size_t(p)], o.tilesDown);
                std::vector<int> cols = tileBounds(tree.componentWidth[size_t(p)], o.tilesAcross);
                IpeRegion r;
                r.component = p;
                r.firstRow = rows[size_t(ty)];
                r.rows = rows[size_t(ty) + 1] - r.firstRow;
                r.firstCol = cols[size_t(tx)];
                r.width = cols[size_t(tx) + 1] - r.firstCol;
                r.segWidth = o.segWidth;
                tree.regions.push_back(r);
            }
    if (tree.regions.size() > 16) throw std::invalid_argument("makeIpeTree: more than 16 records");

    // Residuals, closed-loop: target = clamp(base + residualAt), residual = target - base.
    for (const IpeRegion &r : tree.regions) {
        const int p = r.component, cw = tree.componentWidth[size_t(p)];
        // Only whole segments are coded. A region 385 wide with 96-column segments covers 384
        // columns, and the last keeps residual 0. The segment count used for coding below must
        // agree with this.
        const int covered = (r.width / r.segWidth) * r.segWidth;
        for (int k = r.firstRow; k < r.firstRow + r.rows; ++k)
            for (int j = r.firstCol; j < r.firstCol + covered; ++j) {
                // base is addressed in luminance positions, so chroma sample (k, j) is read at
                // (2k, 2j).
                int row = p == 0 ? k : 2 * k, col = p == 0 ? j : 2 * j;
                int b = base.at(p, row, col);
                // Clamping before the subtraction makes base plus residual hit the target exactly:
                // 250 with detail 12 gives 255 and a residual of 5. It can only shrink a residual,
                // so the range still holds.
                int target = std::clamp(b + residualAt(o.seed, p, k, j, o.range), 0, 255);
                tree.residual[size_t(p)][size_t(k) * size_t(cw) + size_t(j)] = int8_t(target - b);
            }
    }
    std::vector<Code> codes;
    for (int p = 0; p < 3; ++p) codes.emplace_back(tree.residual[size_t(p)], o.range);

    // Residual files: segments of each record spread over the files by bands of rows.
    std::vector<std::vector<uint8_t>> resFiles(size_t(o.files));
    // Kept apart per record, because their place in info.ic is not known until everything before
    // them is laid out.
    std::vector<std::vector<uint8_t>> pointerTables;
    for (size_t ri = 0; ri < tree.regions.size(); ++ri) {
        const IpeRegion &r = tree.regions[ri];
        const Code &code = codes[size_t(r.component)];
        const int cw = tree.componentWidth[size_t(r.component)];
        const int nseg = r.width / r.segWidth;
        std::vector<uint8_t> pointers;
        for (int k = r.firstRow; k < r.firstRow + r.rows; ++k)
            for (int s = 0; s < nseg; ++s) {
                // The file changes with the record and with each band of 32 rows. With 3 files,
                // record 1 at row 70 uses file (1 + 2) % 3 = 0.
                size_t fi = (ri + size_t(k / 32)) % resFiles.size();
                std::vector<uint8_t> &f = resFiles[fi];
                if ((k + s) % 5 == 0) f.push_back(0x5A);  // gaps: only pointers find segments
                // A pointer is a two-byte file index and a four-byte offset. The offset is taken
                // after the filler and before the marker, so it names the segment's first marker
                // byte.
                put16(pointers, uint32_t(fi));
                put32(pointers, uint32_t(f.size()));
                // Record, row and segment keep only their low eight bits, so row 256 is marked 0.
                f.insert(f.end(), {0xFF, 0xFF, 0xFE, uint8_t(ri), uint8_t(k), uint8_t(s)});
                BitWriter bits(f);
                for (int j = r.firstCol + s * r.segWidth; j < r.firstCol + (s + 1) * r.segWidth;
                     ++j) {
                    size_t v = size_t(
                        tree.residual[size_t(r.component)][size_t(k) * size_t(cw) + size_t(j)] +
                        o.range);
                    bits.put(code.code[v], code.length[v]);
                }
                // Pointers count whole bytes, so each segment must end on a byte boundary.
                bits.align();
            }
        pointerTables.push_back(std::move(pointers));
    }

    // info.ic
    std::vector<uint8_t> ic(kHeaderBytes, 0);
    std::copy(o.signature.begin(), o.signature.end(), ic.begin());
    ic[40] = uint8_t(o.version >> 8);
    ic[41] = uint8_t(o.version);
    tree.recordTable = ic.size();
    put16(ic, uint32_t(tree.regions.size()));
    std::vector<size_t> fixups;  // per record: offset of its pointer and table fields
    for (const IpeRegion &r : tree.regions) {
        tree.recordAt.push_back(ic.size());
        // The length counts its own two bytes, the 20 bytes of fields and the extra body: 22
        // without extras.
        put16(ic, uint32_t(2 + 20 + o.extraBody));
        ic.push_back(uint8_t(r.component));
        ic.push_back(o.coding);
        put16(ic, uint32_t(r.width));
        put16(ic, uint32_t(r.rows));
        // Only the position is scaled; width and rows stay in component units. Chroma column 193
        // is stored as 386.
        int unit = r.component == 0 ? 1 : 2;  // positions are stored in luminance units
        put16(ic, uint32_t(r.firstCol * unit));
        put16(ic, uint32_t(r.firstRow * unit));
        put16(ic, uint32_t(r.segWidth));
        fixups.push_back(ic.size());
        put32(ic, 0);
        put32(ic, 0);
        for (int i = 0; i < o.extraBody; ++i) ic.push_back(uint8_t(0xA0 + i));
    }
    tree.nameTable = ic.size();
    put16(ic, uint32_t(o.files));
    for (int i = 0; i < o.files; ++i) {
        // Dropping the leading 1 pads the number to three digits: 7 gives 1007 and so res007.ipr.
        std::string name = "res" + std::to_string(1000 + i).substr(1) + ".ipr";
        std::string stored = name;
        if (o.upperCaseNames)
            for (char &c : stored) c = char(std::toupper(static_cast<unsigned char>(c)));
        tree.storedNames.push_back(stored);
        tree.files.push_back({o.resolutionDir + "/" + name, std::move(resFiles[size_t(i)])});
        std::vector<uint8_t> entry(16, 0);
        std::copy(stored.begin(), stored.end(), entry.begin());
        ic.insert(ic.end(), entry.begin(), entry.end());
    }
    std::array<size_t, 3> tableAt{};
    for (int p = 0; p < 3; ++p) {
        tableAt[size_t(p)] = ic.size();
        ic.insert(ic.end(), codes[size_t(p)].stored.begin(), codes[size_t(p)].stored.end());
    }
    for (size_t ri = 0; ri < tree.regions.size(); ++ri) {
        tree.pointerTable.push_back(ic.size());
        // The first patched field leads to the record's pointer table, the second to the table of
        // its component, which records of that component share.
        set32(ic, fixups[ri], uint32_t(ic.size()));
        set32(ic, fixups[ri] + 4, uint32_t(tableAt[size_t(tree.regions[ri].component)]));
        ic.insert(ic.end(), pointerTables[ri].begin(), pointerTables[ri].end());
    }
    set32(ic, 44, uint32_t(tree.recordTable));
    set32(ic, 48, uint32_t(tree.nameTable));
    // All patches must be done by now, since ic is moved away. Inserting in front twice leaves
    // info.ipe first, info.ic second and the residual files after them.
    tree.files.insert(tree.files.begin(), {o.resolutionDir + "/info.ic", std::move(ic)});

    std::vector<uint8_t> info(32, ' ');
    const std::string text = "PCDTEST EXTENSION";
    std::copy(text.begin(), text.end(), info.begin());
    info[20] = o.resolutionMask;
    tree.files.insert(tree.files.begin(), {"info.ipe", std::move(info)});
    return tree;
}

bool writeIpeTree(const std::string &extensionDir, const IpeTree &tree) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &f : tree.files) {
        fs::path path = fs::path(extensionDir) / f.first;
        // An error here is not examined; writing the file then fails and reports it.
        fs::create_directories(path.parent_path(), ec);
        if (!writeFile(path.string(), f.second)) return false;
    }
    return true;
}

std::vector<uint8_t> extendedRect(const Planes &base, const IpeTree &tree, int plane, int top,
                                  int left, int bottom, int right) {
    const int h = std::max(0, bottom - top), w = std::max(0, right - left);
    std::vector<uint8_t> out(size_t(h) * size_t(w));
    const int cw = tree.componentWidth[size_t(plane)], ch = tree.componentHeight[size_t(plane)];
    const std::vector<int8_t> &res = tree.residual[size_t(plane)];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int row = top + y, col = left + x;
            int v = base.at(plane, row, col);
            int k = plane == 0 ? row : sampleOf(row, top, bottom);
            int j = plane == 0 ? col : sampleOf(col, left, right);
            // Positions without a sample keep the base value, as do those whose sample lies
            // outside the component. In a picture 768 wide, odd column 767 asks for chroma sample
            // 384, but the last is 383.
            if (k >= 0 && j >= 0 && k < ch && j < cw)
                v = std::clamp(v + res[size_t(k) * size_t(cw) + size_t(j)], 0, 255);
            out[size_t(y) * size_t(w) + size_t(x)] = uint8_t(v);
        }
    return out;
}

Planes extendedReference(const Planes &base, const IpeTree &tree) {
    Planes out = base;
    for (int p = 0; p < 3; ++p) {
        // The whole picture counts as one rectangle, so the odd-edge rule applies only at its
        // borders.
        std::vector<uint8_t> plane = extendedRect(base, tree, p, 0, 0, base.height, base.width);
        (p == 0 ? out.y : p == 1 ? out.c1 : out.c2) = std::move(plane);
    }
    return out;
}

std::string ipeDirFor(const std::string &packPath) {
    namespace fs = std::filesystem;
    // canonical resolves links and throws when the pack does not exist.
    fs::path pack = fs::canonical(packPath);
    std::string name = pack.filename().string().substr(0, 7);
    fs::path up = pack.parent_path().parent_path();
    std::string dir = up.string();
    // Without this, a pack in a top-level folder would get a path starting with two slashes.
    if (dir == "/") dir.clear();
    return dir + "/ipe/" + name;
}

bool writeIpeForPack(const std::string &packPath, const Pack &pack, const IpeOptions &options,
                     IpeTree *written) {
    // makeImagePack fills this picture only for a 16Base pack made with with64Base.
    const Planes &base = pack.reference[6];
    if (base.width == 0 || base.height == 0) return false;
    std::error_code ec;
    // Tested first so that a missing pack returns false instead of throwing from ipeDirFor.
    if (!std::filesystem::exists(packPath, ec)) return false;
    IpeTree tree = makeIpeTree(base, options);
    if (!writeIpeTree(ipeDirFor(packPath), tree)) return false;
    if (written != nullptr) *written = std::move(tree);
    return true;
}

}  // namespace pcdtest
