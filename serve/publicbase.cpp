/*
 * Builds the base URL and checks the parts it is made of. A configured URL passes through
 * normaliseBaseUrl, which splits it into scheme, host and path; publicBase works per request and
 * returns a fixed base at once, else joins scheme, host and prefix from the headers. Both rely on
 * validHost and validPrefix, and write base only on success. No state is kept between calls.
 */
#include "publicbase.h"

#include <cctype>
#include <algorithm>
#include <cstring>
#include <strings.h>

namespace pcdserve {

namespace {

bool allOf(const std::string &s, size_t from, size_t to, const char *extra) {
    for (size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && std::strchr(extra, c) == nullptr) return false;
    }
    return true;
}

// A path prefix of plain URL path characters: "/a/b", no dot segments.
bool validPrefix(const std::string &p) {
    if (p.empty()) return true;
    if (p[0] != '/' || p.size() > 256 || !allOf(p, 0, p.size(), "/-._~")) return false;
    // The searches catch dot segments inside the path; the comparisons catch one at its end, where
    // no slash follows, as in "/a/..". The min keeps the start position from wrapping below zero
    // when the path is shorter than three characters.
    return p.find("/./") == std::string::npos && p.find("/../") == std::string::npos &&
           p.find("//") == std::string::npos && p != "/." && p != "/.." &&
           p.compare(p.size() - std::min<size_t>(p.size(), 3), 3, "/..") != 0;
}

std::string trimmed(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b + 1 - a);
}

// The first of a comma-separated list (the proxy nearest the client).
std::string first(const std::string &s) { return trimmed(s.substr(0, s.find(','))); }

// A parameter of the first element of a Forwarded header (RFC 7239).
std::string forwardedParam(const std::string &header, const char *name) {
    const std::string element = first(header);
    size_t at = 0;
    // After the last pair, at becomes size + 1 and ends the loop: "for=1;proto=https" is 17 long,
    // so at runs 0, 6, 18.
    while (at <= element.size()) {
        size_t end = element.find(';', at);
        if (end == std::string::npos) end = element.size();
        const std::string pair = trimmed(element.substr(at, end - at));
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && strcasecmp(trimmed(pair.substr(0, eq)).c_str(), name) == 0) {
            std::string v = pair.substr(eq + 1);
            // A host with a port comes quoted, and validHost would refuse the quotes. The size
            // test keeps a lone quote from counting as both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        at = end + 1;
    }
    return "";
}

}  // namespace

bool validHost(const std::string &host) {
    if (host.empty() || host.size() > 255) return false;
    size_t end = host.size();
    if (host[0] == '[') {
        const size_t close = host.find(']');
        // At least two characters must stand between the brackets, so "[::]", with close at 3, is
        // the shortest accepted.
        if (close == std::string::npos || close < 3) return false;
        for (size_t i = 1; i < close; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.') return false;
        end = close + 1;
        if (end == host.size()) return true;
        if (host[end] != ':') return false;
    } else {
        // The first colon ends the name, so an IPv6 address without brackets fails: its later
        // colons land in the port, which takes digits only.
        const size_t colon = host.find(':');
        end = colon == std::string::npos ? host.size() : colon;
        if (end == 0 || !allOf(host, 0, end, "-.")) return false;
        if (host[0] == '-' || host[0] == '.') return false;
        if (end == host.size()) return true;
    }
    const std::string port = host.substr(end + 1);
    // Length and digits are tested before stol, which would throw on text or on a number too large
    // for it.
    return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos && std::stol(port) <= 65535;
}

bool normaliseBaseUrl(const std::string &url, std::string &base, std::string &error) {
    std::string scheme;
    if (url.compare(0, 7, "http://") == 0) scheme = "http://";
    else if (url.compare(0, 8, "https://") == 0) scheme = "https://";
    else return error = "--base-url takes an http:// or https:// URL", false;
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!validHost(host)) return error = "--base-url: no valid host in " + url, false;
    if (!validPrefix(path)) return error = "--base-url: the path takes letters, digits and / - . _ ~ only", false;
    base = scheme + host + path;
    return true;
}

bool publicBase(const BaseRule &rule, const BaseHeaders &h, std::string &base) {
    // The fixed base wins before any header is looked at, so even a malformed Host cannot fail the
    // request.
    if (!rule.fixed.empty()) return base = rule.fixed, true;
    std::string scheme = "http", host = h.host, prefix;
    if (host.empty()) host = rule.fallback;
    else if (!validHost(host)) return false;
    if (rule.trustProxy) {
        std::string proto = first(h.forwardedProto), fhost = first(h.forwardedHost);
        // Forwarded overrides the separate headers one parameter at a time; one it lacks keeps
        // their value.
        if (!h.forwarded.empty()) {
            const std::string p = forwardedParam(h.forwarded, "proto"), fh = forwardedParam(h.forwarded, "host");
            if (!p.empty()) proto = p;
            if (!fh.empty()) fhost = fh;
        }
        for (char &c : proto) c = char(std::tolower(static_cast<unsigned char>(c)));
        // An absent scheme leaves "http"; anything but the two known ones refuses the request.
        if (proto == "http" || proto == "https") scheme = proto;
        else if (!proto.empty()) return false;
        if (!fhost.empty()) {
            if (!validHost(fhost)) return false;
            host = fhost;
        }
        prefix = first(h.forwardedPrefix);
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        if (!validPrefix(prefix)) return false;
    }
    base = scheme + "://" + host + prefix;
    return true;
}

}  // namespace pcdserve
