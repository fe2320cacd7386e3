// `pcdtool serve`: the image packs below a folder over HTTP by the IIIF
// Image API 3.0 (level 2), with a viewer page.
#ifndef PCDSERVE_SERVER_H
#define PCDSERVE_SERVER_H

#include <cstddef>
#include <string>

namespace pcdserve {

// Enough for the largest answer: a whole 64Base picture, encoded.
constexpr size_t kMinWorkMemory = size_t(256) << 20;

struct ServeOptions {
    std::string dir;
    std::string bind = "127.0.0.1";
    int port = 8182;               // 0: any free port (the one taken is printed)
    int workers = 0;               // processes; 0: one per core, at most 8
    int threads = 16;              // requests handled at once by each process
    int connections = 1000;        // connections each process holds at once
    int perClient = 64;            // of them, from one client address
    size_t cacheBytes = size_t(128) << 20;   // encoded answers kept, over all processes
    size_t bandBytes = size_t(512) << 20;    // decoded bands kept, over all processes
    size_t memoryBytes = size_t(2) << 30;    // pixels in work at once, over all processes
                                             // (each process at least kMinWorkMemory)
    std::string webDir;            // the viewer page's files; empty: the built-in place
    std::string baseUrl;           // the public base of every id (normalised); empty: from the request
    bool trustProxy = false;       // take the scheme, host and prefix from a proxy's forwarding headers
    std::string rights;            // licence or rights statement URL for every picture
    std::string attribution;       // the statement a viewer must show beside every picture
    int maxRes = 0;                // the highest resolution served (1..6); 0: all there are
    bool noUpscale = false;        // refuse the ^ sizes
};

// Serves until SIGINT or SIGTERM (SIGHUP reads the folder again); returns
// the exit code.
int runServe(const ServeOptions &options);

}  // namespace pcdserve

#endif
