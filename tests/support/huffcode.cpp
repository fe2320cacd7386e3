// Bit writer and Huffman code builder of the test-support writer.
//
// No false sync: a decoder finds a line by 23 one bits followed by a zero,
// so the coded data of a line must never hold 23 consecutive one bits.
// Every code built here keeps that true:
//  - codes are at most 16 bits, so a code that holds a zero has at most 15
//    trailing one bits;
//  - a reserved dummy symbol of code length 8 or less takes the top of the
//    code space (the codes starting with 1^L, L <= 8), so every real code has
//    a zero within its first 8 bits: at most 7 leading one bits, and no code
//    is all ones;
//  - hence a run of ones can span at most the tail of one code and the head
//    of the next: 15 + 7 = 22 bits;
//  - the line header is type (2 bits), a zero, the 12-bit row and a zero, so
//    a run never enters the codes from the header with more than the codes'
//    own 7 leading ones, and a header holds at most 12 ones in a row.
// The ones that run from a line's last code into the next sync only lengthen
// that sync. buildHuffCode checks the leading-ones bound on every code.
// Test data generation runs in every test program: keep it optimised in
// unoptimised (sanitizer) builds too.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif
#include <algorithm>
#include <queue>
#include <stdexcept>

#include "writerpriv.h"

namespace pcdtest {
namespace detail {

void BitWriter::put(uint32_t value, int count) {
    acc_ = (acc_ << count) | (value & ((1u << count) - 1u));
    accBits_ += count;
    bits_ += uint64_t(count);
    while (accBits_ >= 8) {
        bytes_.push_back(uint8_t(acc_ >> (accBits_ - 8)));
        accBits_ -= 8;
    }
    acc_ &= (1u << accBits_) - 1u;
}

void BitWriter::ones(int count) {
    while (count > 0) {
        int k = std::min(count, 16);
        put((1u << k) - 1u, k);
        count -= k;
    }
}

void BitWriter::alignToByte() {
    if (accBits_ != 0) put(0, 8 - accBits_);
}

std::vector<uint8_t> BitWriter::finish() {
    alignToByte();
    return std::move(bytes_);
}

namespace {

// Huffman code lengths of the given weights (all positive).
std::vector<int> huffmanLengths(const std::vector<uint64_t> &weights) {
    size_t n = weights.size();
    std::vector<int> lengths(n, 0);
    if (n == 1) {
        lengths[0] = 1;
        return lengths;
    }
    std::vector<int> parent(2 * n, -1);
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (size_t i = 0; i < n; i++) queue.push({weights[i], int(i)});
    int nextNode = int(n);
    while (queue.size() > 1) {
        Item a = queue.top();
        queue.pop();
        Item b = queue.top();
        queue.pop();
        parent[size_t(a.second)] = parent[size_t(b.second)] = nextNode;
        queue.push({a.first + b.first, nextNode++});
    }
    for (size_t i = 0; i < n; i++) {
        int d = 0;
        for (int p = parent[i]; p != -1; p = parent[size_t(p)]) d++;
        lengths[i] = d;
    }
    return lengths;
}

// Lengths limited to 16 bits: flatten the weights until the tree fits.
std::vector<int> limitedLengths(std::vector<uint64_t> weights) {
    for (;;) {
        std::vector<int> lengths = huffmanLengths(weights);
        if (*std::max_element(lengths.begin(), lengths.end()) <= 16) return lengths;
        for (uint64_t &w : weights) w = (w + 1) / 2;
    }
}

}  // namespace

HuffCode buildHuffCode(const std::array<uint64_t, 256> &histogram, bool full) {
    std::vector<int> values;
    std::vector<uint64_t> weights;
    uint64_t total = 0;
    for (int v = 0; v < 256; v++) {
        uint64_t w = histogram[size_t(v)] + (full ? 1 : 0);
        if (w == 0) continue;
        values.push_back(v);
        weights.push_back(w);
        total += w;
    }
    if (values.empty()) {  // no samples at all: one entry for residual 0
        values.push_back(0);
        weights.push_back(1);
        total = 1;
    }
    // The reserved dummy symbol (last weight) must come out at 8 bits or less.
    uint64_t dummy = std::max<uint64_t>(1, total / 512);
    std::vector<int> lengths;
    for (;;) {
        std::vector<uint64_t> all = weights;
        all.push_back(dummy);
        lengths = limitedLengths(all);
        if (lengths.back() <= 8) break;
        dummy *= 2;
    }
    lengths.pop_back();

    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return lengths[a] != lengths[b] ? lengths[a] < lengths[b] : values[a] < values[b];
    });
    // Lengthening the last code keeps the code space bounds above.
    if (full) lengths[order.back()] = 16;

    HuffCode hc;
    hc.stored.push_back(uint8_t(values.size() - 1));
    uint32_t code = 0;
    int previous = 0;
    for (size_t k = 0; k < order.size(); k++) {
        size_t i = order[k];
        int len = lengths[i];
        code = k == 0 ? 0 : (code + 1) << (len - previous);
        previous = len;
        int head = std::min(len, 8);
        if (len > 16 || (code >> (len - head)) == (1u << head) - 1u)
            throw std::logic_error("Huffman code breaks the run-length bound");
        hc.code[size_t(values[i])] = uint16_t(code);
        hc.length[size_t(values[i])] = uint8_t(len);
        uint16_t field = uint16_t(code << (16 - len));
        hc.stored.push_back(uint8_t(len - 1));
        hc.stored.push_back(uint8_t(field >> 8));
        hc.stored.push_back(uint8_t(field));
        hc.stored.push_back(uint8_t(values[i]));
    }
    return hc;
}

}  // namespace detail
}  // namespace pcdtest
