// The image server's program, run by `pcdtool serve` in its place: its own
// options and help, so that only serving loads the HTTP stack.
#include "convert.h"
#include "messages.h"
#include "options.h"
#include "publicbase.h"
#include "server.h"

#include <algorithm>
#include <cstdio>

#include <string>

using namespace picture;
using namespace pcdserve;

namespace {

// Reads the server's command line into a ServeOptions and runs the server with it. This one table
// drives the parsing, the help, the usage errors and the list of values printed for completion, so
// an option added here must also be read in serve. main installs the log listener, parses, and
// hands the result to serve, which checks each value before runServe starts anything. The exit
// status comes back the same way, through finishStandardOutput.
const Command kServe = {
    "serve", "DIR [options]",
    "every image pack under DIR over HTTP (IIIF) with a viewer page",
    "Serves the image packs under DIR by the IIIF Image API 3.0 (level 2) at\n"
    "/iiif/3/ID/..., IIIF Presentation 3.0 manifests at /iiif/manifests/DISC.json\n"
    "(one a disc; loose.json for the packs outside a disc; beyond 1000 pictures\n"
    "the next 1000 at DISC/2.json, ...), their collection at /iiif/collection.json\n"
    "(beyond 1000 manifests, of collections of 1000 at /iiif/collections/N.json),\n"
    "a viewer page at / and its list of pictures at /api/images.json (1000 a page,\n"
    "?page=N). A disc under DIR may be a folder or a disc image (ISO 9660, a raw\n"
    "image's .cue or .toc).",
    {{"port", 0, "N", "port, 0..65535 (default 8182; 0: any free port, printed)"},
     {"bind", 0, "ADDR", "address to listen on (default 127.0.0.1)"},
     {"workers", 0, "N", "decoding processes, 1..64 (default: the cores, at most 8)"},
     {"threads", 0, "N", "requests each process handles at once, 1..1024 (default 16)"},
     {"connections", 0, "N", "connections each process holds at once, 1..100000 (default 1000)"},
     {"per-client", 0, "N", "of them from one client address, 1..100000 (default 64)"},
     {"cache", 0, "MB", "encoded tiles kept in memory (default 128)"},
     {"band-cache", 0, "MB", "decoded bands of rows kept in memory, each shared by the tiles\n"
                             "that cross it (default 512; 0: each tile decodes its own)"},
     {"memory", 0, "MB", "pixels in work at once (default 2048; each process at least 256)"},
     {"web", 0, "DIR", "the viewer page's folder (default: the installed one)"},
     {"base-url", 0, "URL", "the public base of every id, as http[s]://HOST[:PORT][/PATH]\n"
                            "(default: from the request's Host)"},
     {"trust-proxy", 0, nullptr, "take the scheme, host and path prefix of ids from the\n"
                                 "proxy's Forwarded and X-Forwarded-Proto/-Host/-Prefix"},
     {"rights", 0, "URL", "licence or rights statement of every picture (an http[s] URL)"},
     {"attribution", 0, "TEXT", "the statement viewers must show beside every picture"},
     {"max-res", 0, "R", "the highest resolution served: base/16 base/4 base 4base\n"
                         "16base 64base (default: all there are)",
      "base/16 base/4 base 4base 16base 64base"},
     {"no-upscale", 0, nullptr, "refuse the enlarging (^) sizes"}},
    {}};

// Each bad value returns a usage error at once, so runServe is reached only with a command line
// that passed every check. Options not given keep the defaults of ServeOptions.
int serve(const Parsed &args) {
    if (args.positional.size() != 1) return usageError("needs one folder", &kServe);
    ServeOptions o;
    o.dir = args.positional[0];
    // The byte defaults are brought to megabytes first, so an option left out goes through the
    // same conversion back below and keeps its default. The shift drops any part of a megabyte, so
    // the defaults should be whole ones.
    int cacheMb = int(o.cacheBytes >> 20), memoryMb = int(o.memoryBytes >> 20), bandMb = int(o.bandBytes >> 20);
    // The pattern for every number: parseInt is tried only when the option is there, and writes
    // straight into the field holding the default. Port 0 is valid and asks for any free port.
    if (args.has("port") && !parseInt(args.value("port"), 0, 65535, o.port))
        return usageError("--port takes 0 to 65535", &kServe);
    if (args.has("workers") && !parseInt(args.value("workers"), 1, 64, o.workers))
        return usageError("--workers takes 1 to 64", &kServe);
    if (args.has("threads") && !parseInt(args.value("threads"), 1, 1024, o.threads))
        return usageError("--threads takes 1 to 1024", &kServe);
    if (args.has("connections") && !parseInt(args.value("connections"), 1, 100000, o.connections))
        return usageError("--connections takes 1 to 100000", &kServe);
    if (args.has("per-client") && !parseInt(args.value("per-client"), 1, 100000, o.perClient))
        return usageError("--per-client takes 1 to 100000", &kServe);
    if (args.has("cache") && !parseInt(args.value("cache"), 0, 65536, cacheMb))
        return usageError("--cache takes 0 to 65536 (megabytes)", &kServe);
    // Zero is a valid size for both caches, while the memory budget below must be at least 1.
    if (args.has("band-cache") && !parseInt(args.value("band-cache"), 0, 65536, bandMb))
        return usageError("--band-cache takes 0 to 65536 (megabytes)", &kServe);
    // The upper bound is 1048576 megabytes, which is 2 to the 40th bytes once shifted.
    if (args.has("memory") && !parseInt(args.value("memory"), 1, 1 << 20, memoryMb))
        return usageError("--memory takes a number of megabytes", &kServe);
    // Widened to size_t before the shift: 65536 megabytes are 68719476736 bytes, far beyond a
    // 32-bit int.
    o.cacheBytes = size_t(cacheMb) << 20;
    o.memoryBytes = size_t(memoryMb) << 20;
    o.bandBytes = size_t(bandMb) << 20;
    // The present value is passed as the fallback, so the default address stays when --bind is not
    // given.
    o.bind = args.value("bind", o.bind);
    o.webDir = args.value("web");
    std::string error;
    // The base is stored in the form normaliseBaseUrl gives it, and its own message becomes the
    // usage error.
    if (args.has("base-url") && !normaliseBaseUrl(args.value("base-url"), o.baseUrl, error))
        return usageError(error, &kServe);
    o.trustProxy = args.has("trust-proxy");
    if (args.has("rights")) {
        o.rights = args.value("rights");
        const bool web = o.rights.compare(0, 7, "http://") == 0 || o.rights.compare(0, 8, "https://") == 0;
        // Refuses characters that a URL may not hold unescaped, along with control characters,
        // because the text goes into the documents as the rights URL. The cast matters where char
        // is signed: without it the bytes of UTF-8 text from 128 up would be negative, count as
        // below 33 and be refused.
        if (!web || o.rights.find_first_of(" \"<>\\^`{|}") != std::string::npos ||
            std::any_of(o.rights.begin(), o.rights.end(), [](char c) { return static_cast<unsigned char>(c) < 33; }))
            return usageError("--rights takes an http:// or https:// URL of a licence or rights statement", &kServe);
    }
    // Free text, so it is taken without a check.
    o.attribution = args.value("attribution");
    if (args.has("max-res") && !parseResolution(args.value("max-res"), o.maxRes))
        return usageError("unknown resolution " + args.value("max-res") + " (base/16 base/4 base 4base 16base 64base)",
                          &kServe);
    o.noUpscale = args.has("no-upscale");
    return runServe(o);
}

}  // namespace

// The listener is installed before anything else so that log lines go to standard error from the
// start, leaving standard output to the help and the list of values.
int main(int argc, char **argv) {
    // The library's and the toolkit's lines are the server's log.
    setDefaultListener([](const std::string &line) { std::fprintf(stderr, "pcdtool serve: %s\n", line.c_str()); });
    // For the completion, through pcdtool --values serve.
    if (argc == 2 && std::string(argv[1]) == "--values") return std::fputs(choicesOf(kServe).c_str(), stdout), 0;
    Parsed args;
    // Three outcomes: help was printed, the arguments are ready, or any other value, which is the
    // exit status of a failed parse and is returned as it is.
    const int outcome = parseCommandLine(kServe, argc, argv, args);
    if (outcome == kHelpShown) return finishStandardOutput(0, "pcdtool serve");
    if (outcome != kParsed) return outcome;
    return finishStandardOutput(serve(args), "pcdtool serve");
}
