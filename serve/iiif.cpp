// Image request parameters: strict parsing (digits only, bounded lengths, no
// signs or exponents) and the rules that turn them into pixels.
#include "iiif.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pcdserve {

namespace {

// Turns the four path segments of an image request into a Plan, the exact pixels to decode and
// deliver. parseParams fills a Params from text alone, without knowing the picture; resolve then
// applies it to a width and height under the server's Limits. Each step answers with a Refusal
// whose status 0 means go on, so the caller must check it before using what was filled in. Numbers
// stay doubles until resolve has checked them, and Plan::key gives the result as text for caches.
constexpr size_t kMaxNumberText = 12;

Refusal bad(const std::string &why) { return {400, why}; }

// A non-negative integer of at most nine digits.
bool integer(const std::string &s, double &out) {
    // Nine digits stop at 999999999, which fits an int, so resolve can convert these values. An
    // empty string is refused with out untouched, which parseSize relies on to tell a missing
    // side.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::strtod(s.c_str(), nullptr);
    return true;
}

// A non-negative decimal: digits with at most one point among or before
// them (".5" as well as "0.5").
bool decimal(const std::string &s, double &out) {
    if (s.empty() || s.size() > kMaxNumberText) return false;
    int digits = 0, points = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++points;
        else return false;
    }
    // Refuses a lone ".", a second point and a trailing one: "1.5" and ".5" pass, "5." does not.
    if (digits == 0 || points > 1 || s.back() == '.') return false;
    out = std::strtod(s.c_str(), nullptr);
    return true;
}

// Splits "a,b,c,d" into exactly n parts.
bool split(const std::string &s, size_t n, std::string parts[]) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t comma = s.find(',', at);
        // The comma must be missing exactly at the last part. "10,20,30" asked for 4 parts fails
        // at the third, which has no comma though a fourth is due; a fifth value fails because the
        // fourth part still finds a comma.
        if ((comma == std::string::npos) != (i + 1 == n)) return false;
        parts[i] = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma + 1;
    }
    return true;
}

Refusal parseRegion(const std::string &s, Params &p) {
    using R = Params::Region;
    if (s == "full") return p.region = R::Full, Refusal{};
    if (s == "square") return p.region = R::Square, Refusal{};
    const bool pct = s.compare(0, 4, "pct:") == 0;
    std::string parts[4];
    if (!split(pct ? s.substr(4) : s, 4, parts)) return bad("region: full, square, x,y,w,h or pct:x,y,w,h");
    double v[4];
    for (int i = 0; i < 4; ++i)
        if (!(pct ? decimal(parts[i], v[i]) : integer(parts[i], v[i])))
            return bad(pct ? "region: pct:x,y,w,h takes non-negative numbers"
                           : "region: x,y,w,h takes non-negative integers");
    // Set only once all four numbers have parsed, so a refused region leaves p as it was. Zero
    // sizes and percentages above 100 pass here; resolve deals with them against the picture.
    p.region = pct ? R::Percent : R::Pixels;
    p.rx = v[0], p.ry = v[1], p.rw = v[2], p.rh = v[3];
    return {};
}

Refusal parseSize(std::string s, Params &p) {
    using S = Params::Size;
    // The ^ comes off before the ! is looked for, so "^!200,200" is read as an enlarging fit while
    // "!^200,200" fails as a number.
    p.upscale = !s.empty() && s[0] == '^';
    if (p.upscale) s.erase(0, 1);
    if (s == "max") return p.size = S::Max, Refusal{};
    if (s.compare(0, 4, "pct:") == 0) {
        if (!decimal(s.substr(4), p.sw)) return bad("size: pct:n takes a non-negative number");
        p.size = S::Percent;
        return {};
    }
    const bool fit = !s.empty() && s[0] == '!';
    if (fit) s.erase(0, 1);
    std::string parts[2];
    if (!split(s, 2, parts)) return bad("size: max, w,, ,h, pct:n, w,h or !w,h (each with ^ to enlarge)");
    const bool hasW = integer(parts[0], p.sw), hasH = integer(parts[1], p.sh);
    // An empty side is allowed, a malformed one is not: "600," has a width only, "12a,50" is
    // refused because its first part is neither a number nor empty, and "," is refused for having
    // neither side.
    if ((!hasW && !parts[0].empty()) || (!hasH && !parts[1].empty()) || (!hasW && !hasH))
        return bad("size: widths and heights are non-negative integers");
    if (fit && !(hasW && hasH)) return bad("size: !w,h needs both");
    p.size = fit ? S::Fit : hasW && hasH ? S::Exact : hasW ? S::Width : S::Height;
    return {};
}

Refusal parseRotation(std::string s, Params &p) {
    p.mirror = !s.empty() && s[0] == '!';
    if (p.mirror) s.erase(0, 1);
    double angle = 0;
    if (!decimal(s, angle) || angle > 360) return bad("rotation: 0 to 360, optionally after !");
    // A full turn becomes 0, which keeps rotation / 90 within the four columns of the table in
    // resolve. Decimals of equal value pass too: "90.0" is 90, "22.5" is refused below.
    if (angle == 360) angle = 0;
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return bad("rotation: only multiples of 90 degrees");
    p.rotation = int(angle);
    return {};
}

Refusal parseQualityFormat(const std::string &s, Params &p) {
    // Cut at the last dot, so any earlier dot stays in the quality and makes it unknown.
    size_t dot = s.rfind('.');
    if (dot == std::string::npos) return bad("quality.format expected");
    const std::string q = s.substr(0, dot), f = s.substr(dot + 1);
    if (q == "default") p.quality = Quality::Default;
    else if (q == "color") p.quality = Quality::Color;
    else if (q == "gray") p.quality = Quality::Gray;
    else if (q == "bitonal") p.quality = Quality::Bitonal;
    else return bad("quality: default, color, gray or bitonal");
    for (const picture::OutputType &t : picture::outputTypes())
        if (t.served && t.extension == f) {
            p.format = t.kind;
            return {};
        }
    return bad("format not offered: " + f + " (" + picture::outputTypeNames(picture::TypeUse::Served) + ")");
}

// Rounds halves up: 2.5 gives 3. Inside this namespace it is found before the C library's function
// of the same name.
int lround(double v) { return int(std::floor(v + 0.5)); }

}  // namespace

// Stops at the first refusal, so the reason names the leftmost bad segment; the segments before it
// have already been written to p.
Refusal parseParams(const std::string &region, const std::string &size, const std::string &rotation,
                    const std::string &qualityFormat, Params &p) {
    Refusal r = parseRegion(region, p);
    if (r.status == 0) r = parseSize(size, p);
    if (r.status == 0) r = parseRotation(rotation, p);
    if (r.status == 0) r = parseQualityFormat(qualityFormat, p);
    return r;
}

// Works in two stages, the region in full-size pixels and then its delivered size. The plan is
// written only after every check has passed, so a refusal leaves it unchanged.
Refusal resolve(const Params &p, int width, int height, const Limits &limits, Plan &plan) {
    using R = Params::Region;
    using S = Params::Size;
    int x = 0, y = 0, w = width, h = height;
    switch (p.region) {
    case R::Full: break;
    case R::Square: {
        const int side = std::min(width, height);
        // Centred on the longer side: 3072 x 2048 gives a side of 2048 at x 512, y 0.
        x = (width - side) / 2, y = (height - side) / 2, w = h = side;
        break;
    }
    case R::Pixels:
        if (p.rw == 0 || p.rh == 0) return bad("region: empty");
        if (p.rx >= width || p.ry >= height) return bad("region: outside the picture");
        x = int(p.rx), y = int(p.ry);
        // A region reaching past the edge is clipped, not refused: x 3000 with width 200 in a
        // picture 3072 wide leaves 72.
        w = int(std::min<double>(p.rw, width - x)), h = int(std::min<double>(p.rh, height - y));
        break;
    case R::Percent: {
        if (p.rx >= 100 || p.ry >= 100) return bad("region: outside the picture");
        x = lround(p.rx * width / 100), y = lround(p.ry * height / 100);
        // The far edge is rounded and x subtracted, rather than the width rounded by itself, so
        // neighbouring regions meet. In a picture 3 wide, 0 to 50% gives x 0, w 2 and 50 to 100%
        // gives x 2, w 1.
        w = std::min(lround(std::min(100.0, p.rx + p.rw) * width / 100), width) - x;
        h = std::min(lround(std::min(100.0, p.ry + p.rh) * height / 100), height) - y;
        if (w <= 0 || h <= 0) return bad("region: empty");
        break;
    }
    }

    // The largest scale within the limits.
    double limit = std::min(double(limits.maxWidth) / w, double(limits.maxHeight) / h);
    // The scale applies to both sides, so the area grows with its square: 4000 x 3000 under a
    // limit of 3000000 gives the root of 0.25, a scale of 0.5. The double product avoids int
    // overflow.
    if (limits.maxArea > 0) limit = std::min(limit, std::sqrt(double(limits.maxArea) / (double(w) * h)));
    double outW = 0, outH = 0;
    switch (p.size) {
    case S::Max: {
        const double s = p.upscale ? limit : std::min(1.0, limit);
        // Rounded down so that rounding cannot push a side past a limit; the small addition keeps
        // a product such as 999.9999999 from losing a whole pixel.
        outW = std::min(double(limits.maxWidth), std::floor(w * s + 1e-6));
        outH = std::min(double(limits.maxHeight), std::floor(h * s + 1e-6));
        break;
    }
    case S::Width: outW = p.sw, outH = lround(h * p.sw / w); break;
    case S::Height: outH = p.sh, outW = lround(w * p.sh / h); break;
    case S::Percent:
        if (!p.upscale && p.sw > 100) return bad("size: above 100% needs ^");
        outW = lround(w * p.sw / 100), outH = lround(h * p.sw / 100);
        break;
    case S::Exact: outW = p.sw, outH = p.sh; break;
    case S::Fit: {
        // The smaller ratio makes both sides fit: 3072 x 2048 into 600,600 gives 600 x 400. Unlike
        // an exact size, a fit beyond the server's limits is shrunk to them instead of refused.
        double s = std::min(p.sw / w, p.sh / h);
        if (!p.upscale) s = std::min(s, 1.0);
        s = std::min(s, limit);
        outW = std::min(p.sw, double(lround(w * s))), outH = std::min(p.sh, double(lround(h * s)));
        break;
    }
    }
    if (outW < 1 || outH < 1) return bad("size: empty");
    if (!p.upscale && (outW > w || outH > h)) return bad("size: larger than the region needs ^");
    // Compared as doubles, before the conversion to int below, so oversized values are refused
    // while they are still exact enough to compare.
    if (outW > limits.maxWidth || outH > limits.maxHeight ||
        (limits.maxArea > 0 && outW * outH > double(limits.maxArea)))
        return bad("size: beyond the server's limits");

    // Toolkit orientation codes: rotation clockwise, after a left-right mirror.
    static const int kCodes[2][4] = {{0, 7, 3, 4}, {2, 6, 1, 5}};
    plan.x = x, plan.y = y, plan.w = w, plan.h = h;
    plan.outW = int(outW), plan.outH = int(outH);
    // The row is the mirror, the column the quarter turns: 90 degrees gives 7 unmirrored and 6
    // mirrored.
    plan.transform = kCodes[p.mirror ? 1 : 0][p.rotation / 90];
    // Color and default are delivered alike, so folding them gives both requests the same key.
    plan.quality = p.quality == Quality::Color ? Quality::Default : p.quality;
    plan.format = p.format;
    return {};
}

// Requests that resolve to the same pixels share a key, such as "600," and "600,400" on a 3 by 2
// region. The picture itself is not in it, so a cache over several pictures must add its id. The
// names in q must keep the order of the Quality enum.
std::string Plan::key() const {
    static const char *const q[] = {"default", "color", "gray", "bitonal"};
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) +
           "/" + std::to_string(outW) + "," + std::to_string(outH) + "/" + std::to_string(transform) + "/" +
           q[int(quality)] + "." + formatExtension(format);
}

const char *formatExtension(Format f) { return picture::outputTypeOf(f).extension.c_str(); }

const char *formatMediaType(Format f) { return picture::outputTypeOf(f).mediaType.c_str(); }

}  // namespace pcdserve
