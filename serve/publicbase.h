// The public base URL that every id of a document starts with: fixed by the
// publisher, or taken from a trusted proxy's forwarding headers, or else the
// request's Host. Nothing else a client sends enters an id.
#ifndef PCDSERVE_PUBLICBASE_H
#define PCDSERVE_PUBLICBASE_H

#include <string>

namespace pcdserve {

struct BaseRule {
    std::string fixed;     // --base-url, normalised; empty: from the request
    bool trustProxy = false;
    std::string fallback;  // host:port when the request names none
};

// The headers of a request that may shape the base (empty when absent).
struct BaseHeaders {
    std::string host, forwarded, forwardedProto, forwardedHost, forwardedPrefix;
};

// The base (scheme, host, optional path prefix, no trailing slash); false
// when the Host header (or a trusted forwarded host) is malformed.
bool publicBase(const BaseRule &rule, const BaseHeaders &headers, std::string &base);

// A --base-url value as a base: http or https, a valid host, an optional
// port and path of plain characters (trailing slashes dropped); false with
// the reason when it is not one.
bool normaliseBaseUrl(const std::string &url, std::string &base, std::string &error);

// host, host:port, [v6] or [v6]:port, as a Host header may carry them.
bool validHost(const std::string &host);

}  // namespace pcdserve

#endif
