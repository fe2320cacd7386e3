// The image server: its routes, validators and cache, and the worker
// processes that share one listening socket (each with its own HTTP server).
#include "server.h"

#include "bands.h"
#include "cache.h"
#include "catalog.h"
#include "cores.h"
#include "documents.h"
#include "files.h"
#include "http.h"
#include "iiif.h"
#include "info.h"
#include "json.h"
#include "manifest.h"
#include "messages.h"
#include "publicbase.h"
#include "render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PCDSERVE_WEB_DIR
#define PCDSERVE_WEB_DIR ""
#endif
#ifndef PCDSERVE_WEB_FROM_BIN
#define PCDSERVE_WEB_FROM_BIN "../share/pcdtool/web"
#endif

namespace pcdserve {

namespace {

const char kContext[] = "http://iiif.io/api/image/3/context.json";
constexpr int kTileSide = 512;
constexpr int kMaxWorkers = 8;
constexpr int kArenas = 2;
constexpr size_t kMappedBytes = size_t(1) << 20;
constexpr size_t kKeptFree = size_t(8) << 20;  // free memory kept for the next answers
// Faulted in by each handler thread as it starts, in pieces below kMappedBytes.
constexpr size_t kWarmBytes = size_t(3) << 20, kWarmPiece = size_t(256) << 10;
constexpr int kMaxSide = 8192;                       // rows of three bytes stay below 32 KB for turning
constexpr long long kMinMaxArea = 4096LL * 4096;     // small pictures may still be enlarged this far
// Open packs a worker keeps: one a thread, at least 4 and at most 16 (a
// 64Base pack open holds about a megabyte and a few descriptors).
constexpr int kMinPooledPacks = 4, kMaxPooledPacks = 16;
constexpr std::chrono::seconds kPackIdle{30};        // an open pack unused this long is closed

const char kImageMediaType[] = "application/ld+json;profile=\"http://iiif.io/api/image/3/context.json\"";
const char kPresentationMediaType[] =
    "application/ld+json;profile=\"http://iiif.io/api/presentation/3/context.json\"";
const char kProfileLink[] = "<http://iiif.io/api/image/3/level2.json>;rel=\"profile\"";

// What one answer of an image may hold: its own area, or more for small
// ones when enlarging is offered.
Limits limitsFor(const Image &im, bool upscale) {
    Limits l;
    l.maxWidth = l.maxHeight = kMaxSide;
    l.maxArea = std::max((long long)im.width * im.height, upscale ? kMinMaxArea : 0);
    return l;
}


std::string httpDate(time_t t) {
    char b[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return b;
}

bool parseHttpDate(const std::string &s, time_t &t) {
    struct tm tm = {};
    const char *end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != 0) return false;
    t = timegm(&tm);
    return true;
}

// True when the request's validators say the client holds this answer. A
// date later than the server's clock says nothing of what the client holds
// and is ignored.
bool fresh(const Request &req, const std::string &etag, time_t modified) {
    if (req.hasHeader("If-None-Match")) {
        const std::string v = req.header("If-None-Match");
        return v == "*" || v.find(etag) != std::string::npos;
    }
    time_t since = 0;
    return req.hasHeader("If-Modified-Since") && parseHttpDate(req.header("If-Modified-Since"), since) &&
           since <= time(nullptr) && modified <= since;
}

void refuse(Response &res, int status, const std::string &reason) {
    res.status = status;
    res.content(reason + "\n", "text/plain; charset=utf-8");
}

// Everything the handlers share; read-only but for the cache and budget.
// A reading of the folder makes a site of its own, with its own routes; the
// cache and budget go on from one to the next.
struct Site {
    Site() = default;
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;
    Catalog catalog;
    // The record of each disc's information file, for the viewer's list
    // (made at each request: kept, it would cost every worker its size).
    std::map<std::string, std::string> discRecords;
    std::shared_ptr<TileCache> cache;
    std::shared_ptr<MemoryBudget> budget;
    std::shared_ptr<BandCache> bands;  // decoded bands, for the tiles that cross them
    std::shared_ptr<Pool<picture::PackDecoder>> packs;  // open packs between requests
    Decoding decoding() const { return Decoding{bands.get(), packs.get()}; }
    BaseRule baseRule;
    Publication publication;
    bool upscale = true;
    std::string web;  // the viewer page's folder, or empty
    std::unique_ptr<Documents> documents;  // manifests, collection, list: made once for this reading
    Router router;    // its routes serve this site

    // The public base of the ids of an answer; false (and a 400 answer)
    // when the request's Host (one, at most) or a trusted forwarded header
    // is malformed.
    bool base(const Request &req, Response &res, std::string &out) const {
        BaseHeaders h;
        h.host = req.header("Host");
        const auto hosts = std::count_if(req.headers.begin(), req.headers.end(), [](const auto &kv) {
            return strcasecmp(kv.first.c_str(), "Host") == 0;
        });
        if (hosts > 1) h.host = "\x01";  // never valid
        if (baseRule.trustProxy) {
            h.forwarded = req.header("Forwarded");
            h.forwardedProto = req.header("X-Forwarded-Proto");
            h.forwardedHost = req.header("X-Forwarded-Host");
            h.forwardedPrefix = req.header("X-Forwarded-Prefix");
        }
        if (publicBase(baseRule, h, out)) return true;
        res.status = 400;
        res.content("malformed Host or forwarding header\n", "text/plain; charset=utf-8");
        return false;
    }
};

std::string infoJson(const Image &im, const std::string &base, const Site &site) {
    const Limits limits = limitsFor(im, site.upscale);
    picture::JsonWriter w;
    w.object().member("@context", kContext).member("id", base + "/iiif/3/" + im.id);
    w.member("type", "ImageService3").member("protocol", "http://iiif.io/api/image").member("profile", "level2");
    w.member("width", im.width).member("height", im.height);
    w.member("maxWidth", limits.maxWidth).member("maxHeight", limits.maxHeight).member("maxArea", limits.maxArea);
    int smallest = im.fullRes;
    w.key("sizes").array();
    for (int r = 1; r <= im.fullRes; ++r) {
        if (r < 6 && !(im.mask & (1 << r))) continue;
        smallest = std::min(smallest, r);
        const int f = 1 << (im.fullRes - r);
        w.object().member("width", im.width / f).member("height", im.height / f).end();
    }
    w.end();
    w.key("tiles").array().object().member("width", kTileSide).member("height", kTileSide);
    w.key("scaleFactors").array();
    for (int f = 1; f <= 1 << (im.fullRes - smallest); f *= 2) w.value(f);
    w.end().end().end();
    // The formats served beyond the two every level 2 service has.
    w.key("extraFormats").array();
    for (const picture::OutputType &t : picture::outputTypes())
        if (t.served && t.extension != "jpg" && t.extension != "png") w.value(t.extension);
    w.end();
    w.key("extraQualities").array().value("color").value("gray").value("bitonal").end();
    w.key("extraFeatures").array().value("mirroring").value("profileLinkHeader");
    if (site.upscale) w.value("sizeUpscaling");
    w.end();
    if (!site.publication.rights.empty()) w.member("rights", site.publication.rights);
    return w.end().str();
}

// The records of the discs' information files, each told of by its name
// under DIR: no path of the server's own file system goes out.
std::map<std::string, std::string> discRecords(const Catalog &catalog) {
    std::map<std::string, std::string> discs;
    for (const Disc &d : catalog.discs())
        if (!d.info.empty() && !d.images.empty() && !discs.count(d.info))
            discs[d.info] = picture::describeJson(d.info, d.info.substr(catalog.root().size() + 1));
    return discs;
}

// Pictures in one page of the viewer's list.
constexpr size_t kListPage = 1000;
const char kListPath[] = "api/images.json";

size_t listPages(const Catalog &catalog) { return std::max<size_t>(1, (catalog.size() + kListPage - 1) / kListPage); }

// Page (from 1) of the viewer's list: the pictures in catalogue order, each
// with its URLs (relative, as the page asks for them) and its manifest,
// and the links to the pages beside it. False when there is no such page.
bool listJson(const Catalog &catalog, const std::map<std::string, std::string> &discs, size_t page,
              std::string &json) {
    const size_t pages = listPages(catalog);
    if (page < 1 || page > pages) return false;
    const size_t first = (page - 1) * kListPage, last = std::min(catalog.size(), page * kListPage);
    // The loose packs before this page: the position of each loose one in its manifests.
    size_t loose = 0;
    for (size_t i = 0; i < first; ++i) loose += catalog.discOf(i) < 0;
    auto pageLink = [](size_t p) { return std::string(kListPath) + (p > 1 ? "?page=" + std::to_string(p) : ""); };
    picture::JsonWriter w;
    w.object().key("images").array();
    for (size_t i = first; i < last; ++i) {
        const Image im = catalog.current(i);
        w.object().member("id", im.id).member("label", im.label).member("number", im.number);
        w.member("width", im.width).member("height", im.height);
        w.member("service", "iiif/3/" + im.id).member("thumbnail", "thumbs/" + im.id + ".jpg");
        w.member("facts", "api/images/" + im.id + ".json");
        if (im.discIndex < 0) {
            w.member("manifest", manifestPath(kLooseId, partOf(loose++)).substr(1));
        } else {
            const Disc &d = catalog.discs()[size_t(im.discIndex)];
            const size_t at = size_t(std::lower_bound(d.images.begin(), d.images.end(), uint32_t(i)) - d.images.begin());
            w.member("manifest", manifestPath(d.id, partOf(at)).substr(1));
        }
        // The pack's own record is read when it is asked for (facts): a
        // list of many packs opens none of them.
        w.key("disc");
        im.disc.empty() ? w.null() : w.raw(discs.at(im.disc));
        w.end();
    }
    w.end().member("total", catalog.size()).member("page", page).member("pages", pages);
    if (page > 1) w.member("previous", pageLink(page - 1));
    if (page < pages) w.member("next", pageLink(page + 1));
    json = w.end().str();
    return true;
}

// The validators of an answer of image under key (which holds the pack's
// identity), kept maxAge seconds; true when a 304 is all to send.
bool answered(const Request &req, Response &res, const Image &im, const std::string &key, int maxAge) {
    const std::string etag = etagOf(key);
    const time_t modified = time_t(im.identity.modified / 1000000000);
    res.set("ETag", etag);
    res.set("Last-Modified", httpDate(modified));
    res.set("Cache-Control", "public, max-age=" + std::to_string(maxAge));
    if (!fresh(req, etag, modified)) return false;
    res.status = 304;
    return true;
}

// The key of an answer of image: what it is of and which version of the pack.
std::string keyOf(const Image &im, const std::string &what) { return im.id + "/" + im.identity.text() + "/" + what; }

// The image of the request's first group, its files open; false (and a 404
// answer) when there is none or its pack is gone.
bool openImage(const Site &site, const Request &req, Response &res, Image &im, OpenImage &files) {
    if (!site.catalog.contains(req.matches[1])) return refuse(res, 404, "unknown identifier"), false;
    if (!site.catalog.open(req.matches[1], im, files)) return refuse(res, 404, "image pack gone or unreadable"), false;
    return true;
}

// Serves an encoded answer of image under key, made by make on a miss.
template <class Make>
void answer(Site &site, const Request &req, Response &res, const Image &im,
            const std::string &key, const char *mediaType, size_t workBytes, Make make) {
    if (answered(req, res, im, key, 86400)) return;
    std::shared_ptr<const std::string> body = site.cache->get(key);
    if (!body) {
        if (!site.budget->reserve(workBytes)) return refuse(res, 400, "request too large for the server's memory");
        std::string bytes, error;
        picture::Collected said;  // the library's and the toolkit's lines, for the log
        const bool ok = make(bytes, error);
        if (ok)
            for (const std::string &line : said.lines())
                std::fprintf(stderr, "pcdtool serve: %s: %s\n", im.id.c_str(), line.c_str());
        if (!ok) {
            site.budget->release(workBytes);
            std::fprintf(stderr, "pcdtool serve: %s\n", said.folded(error).c_str());
            return refuse(res, 500, "cannot decode the image");
        }
        if (site.cache->keeps(key, bytes.size())) {
            // The cache's own bound covers it from now on.
            site.budget->release(workBytes);
            body = std::make_shared<const std::string>(std::move(bytes));
            site.cache->put(key, body);
        } else {
            // An answer the cache does not keep stays in the budget until it
            // has been sent (or its client has gone).
            const size_t held = std::min(workBytes, bytes.size());
            site.budget->release(workBytes - held);
            MemoryBudget *budget = site.budget.get();
            body = std::shared_ptr<const std::string>(new std::string(std::move(bytes)),
                                                      [budget, held](const std::string *p) {
                                                          delete p;
                                                          budget->release(held);
                                                      });
        }
    }
    res.content(body, mediaType);
}

// A JSON document of an image under its validators; a 304 when the client
// holds it already.
void document(const Request &req, Response &res, const Image &im, const std::string &json,
              const char *mediaType) {
    if (!answered(req, res, im, keyOf(im, "info.json/" + json), 3600)) res.content(json, mediaType);
}

// JSON-LD unless the client asks for plain JSON and not for JSON-LD.
const char *jsonMediaType(const Request &req, const char *ld) {
    const std::string accept = req.header("Accept");
    const bool plain = accept.find("application/json") != std::string::npos &&
                       accept.find("application/ld+json") == std::string::npos;
    return plain ? "application/json" : ld;
}

// The routes of the server; the viewer's files are mounted after them.
void route(Router &router, Site &site) {
    router.get(R"(/iiif/3/([^/]+)/info\.json)", [&](const Request &req, Response &res) {
        Image im;
        OpenImage files;
        if (!openImage(site, req, res, im, files)) return;
        std::string base;
        if (!site.base(req, res, base)) return;
        res.set("Link", std::string("<") + kContext +
                            ">; rel=\"http://www.w3.org/ns/json-ld#context\"; type=\"application/ld+json\"");
        document(req, res, im, infoJson(im, base, site), jsonMediaType(req, kImageMediaType));
    });
    router.get(R"(/iiif/3/([^/]+)/?)", [&](const Request &req, Response &res) {
        if (!site.catalog.contains(req.matches[1])) return refuse(res, 404, "unknown identifier");
        std::string base;
        if (!site.base(req, res, base)) return;
        res.redirect(base + "/iiif/3/" + req.matches[1] + "/info.json", 303);
    });
    router.get(R"(/iiif/3/([^/]+)/([^/]+)/([^/]+)/([^/]+)/([^/]+))", [&](const Request &req, Response &res) {
        Image im;
        OpenImage files;
        if (!openImage(site, req, res, im, files)) return;
        Params params;
        Plan plan;
        Refusal r = parseParams(req.matches[2], req.matches[3], req.matches[4], req.matches[5], params);
        if (r.status == 0 && params.upscale && !site.upscale) r = {400, "size: enlarging (^) is not offered"};
        if (r.status == 0) r = resolve(params, im.width, im.height, limitsFor(im, site.upscale), plan);
        if (r.status != 0) return refuse(res, r.status, r.reason);
        res.set("Link", kProfileLink);
        answer(site, req, res, im, keyOf(im, plan.key()), formatMediaType(plan.format), renderBytes(im, plan),
               [&](std::string &body, std::string &error) {
                   return render(im, files, plan, site.decoding(), body, error);
               });
    });
    router.get(R"(/thumbs/([^/]+)\.jpg)", [&](const Request &req, Response &res) {
        Image im;
        OpenImage files;
        if (!openImage(site, req, res, im, files)) return;
        answer(site, req, res, im, keyOf(im, "thumbnail"), "image/jpeg", size_t(8) << 20,
               [&](std::string &body, std::string &error) {
                   return thumbnail(im, files, site.decoding(), body, error);
               });
    });
    // The documents of this reading of DIR, made once each (a page at a
    // time) and validated by their text; ids under the request's base.
    auto published = [&](const Request &req, Response &res, const std::string &key, bool withBase,
                        const char *mediaType, const Documents::Make &make) {
        std::string base;
        if (withBase && !site.base(req, res, base)) return;
        std::shared_ptr<const std::string> body;
        std::string etag;
        auto holds = [&req](const std::string &etag) { return req.hasHeader("If-None-Match") && fresh(req, etag, 0); };
        switch (site.documents->get(key, base, make, body, etag, holds)) {
        case Documents::kNone: return refuse(res, 404, "no such document");
        case Documents::kTooLarge: return refuse(res, 503, "no memory for the document now");
        case Documents::kServed: break;
        }
        res.set("ETag", etag);
        // The page's list is checked at each use (a 304 when unchanged), so
        // a reading of DIR shows at once; the IIIF documents a short while.
        res.set("Cache-Control", withBase ? "public, max-age=300" : "no-cache");
        if (!body) res.status = 304;
        else res.content(body, mediaType);
    };
    // The top collection; beyond a page of manifests, its collections of a page each.
    auto collection = [&, published](const Request &req, Response &res, size_t part) {
        published(req, res, "collection/" + std::to_string(part), true, jsonMediaType(req, kPresentationMediaType),
                  [&site, part](const std::string &base, std::string &json, size_t &bases) {
                      return collectionJson(site.catalog, part, base, site.publication, json, bases);
                  });
    };
    router.get(kCollectionPath, [collection](const Request &req, Response &res) { collection(req, res, 0); });
    router.get(R"(/iiif/collections/([1-9][0-9]{0,8})\.json)", [collection](const Request &req, Response &res) {
        collection(req, res, std::stoul(req.matches[1]));
    });
    // A disc's first manifest at DISC.json, the next parts at DISC/2.json, ...
    auto manifest = [&, published](const Request &req, Response &res, const std::string &disc, size_t part) {
        published(req, res, "manifest/" + std::to_string(part) + "/" + disc, true,
                 jsonMediaType(req, kPresentationMediaType),
                 [&site, disc, part](const std::string &base, std::string &json, size_t &bases) {
                     return manifestJson(site.catalog, disc, part, base, site.publication, json, bases);
                 });
    };
    router.get(R"(/iiif/manifests/([^/]+)\.json)", [manifest](const Request &req, Response &res) {
        manifest(req, res, req.matches[1], 1);
    });
    router.get(R"(/iiif/manifests/([^/]+)/([1-9][0-9]{0,8})\.json)", [manifest](const Request &req, Response &res) {
        const size_t part = std::stoul(req.matches[2]);
        if (part < 2) return refuse(res, 404, "no such document");  // the first is DISC.json
        manifest(req, res, req.matches[1], part);
    });
    // The viewer's list, a page at a time: ?page=N (from 1; the first without).
    router.get("/api/images.json", [&, published](const Request &req, Response &res) {
        size_t page = 1;
        for (const std::string &q : req.query) {
            if (q.compare(0, 5, "page=") != 0) continue;
            const std::string v = q.substr(5);
            if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos || v[0] == '0')
                return refuse(res, 400, "page takes a number from 1");
            page = std::stoul(v);
        }
        published(req, res, "list/" + std::to_string(page), false, "application/json",
                 [&site, page](const std::string &, std::string &json, size_t &) {
                     return listJson(site.catalog, site.discRecords, page, json);
                 });
    });
    // One pack's record, as `info --json` gives it, named by its path below DIR.
    router.get("/api/images/([^/]+)\\.json", [&](const Request &req, Response &res) {
        Image im;
        OpenImage files;
        if (!site.catalog.contains(req.matches[1])) return refuse(res, 404, "unknown identifier");
        if (!site.catalog.open(req.matches[1], im, files)) return refuse(res, 404, "image pack gone or unreadable");
        res.content(picture::describeJson(im.path, im.label), "application/json");
    });
    // CORS preflights: any path, the methods and headers a viewer sends.
    router.add("OPTIONS", ".*", [](const Request &req, Response &res) {
        res.status = 200;
        res.set("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        // The headers asked for when they are plain names, else the ones a viewer uses.
        const std::string asked = req.header("Access-Control-Request-Headers");
        const bool names = !asked.empty() && asked.size() < 1024 &&
                           asked.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_, ") ==
                               std::string::npos;
        res.set("Access-Control-Allow-Headers",
                       names ? asked : "Accept, If-None-Match, If-Modified-Since, Range");
        res.set("Access-Control-Max-Age", "86400");
        res.set("Allow", "GET, HEAD, OPTIONS");
    });
}

const char *mediaTypeOf(const std::string &name) {
    static const std::pair<const char *, const char *> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
        {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"}};
    for (const auto &t : kTypes) {
        const size_t n = std::strlen(t.first);
        if (name.size() >= n && name.compare(name.size() - n, n, t.first) == 0) return t.second;
    }
    return "application/octet-stream";
}

// Files below folder at URL prefix (a path ending in / gives its
// index.html); nothing outside the folder can be named.
void mount(Router &router, const std::string &prefix, const std::string &folder) {
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Kept open as long as the routes (a reload makes new ones).
    const std::shared_ptr<int> dir(new int(fd), [](int *d) {
        close(*d);
        delete d;
    });
    router.get(prefix + "(.*)", [dir](const Request &req, Response &res) {
        std::string name = req.matches[1];
        if (name.empty() || name.back() == '/') name += "index.html";
        const int fd = openFileBeneath(*dir, name);
        if (fd < 0) return refuse(res, 404, "not found");
        std::string bytes;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, size_t(n));
        close(fd);
        if (n < 0) return refuse(res, 500, "cannot read the file");
        res.content(std::move(bytes), mediaTypeOf(name));
    });
}

bool isFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char kViewerScript[] = "/node_modules/openseadragon/build/openseadragon/openseadragon.min.js";

// The viewer page's folder: the one installed beside this program (found
// from the program's own path, so a moved installation still finds it),
// else the source tree's; empty when neither holds the page.
std::string installedWebDir() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, size_t(n));
        dir = dir.substr(0, dir.rfind('/')) + "/" + PCDSERVE_WEB_FROM_BIN;
        if (isFile(dir + "/page/index.html")) return dir;
    }
    const std::string source = PCDSERVE_WEB_DIR;
    return !source.empty() && isFile(source + "/page/index.html") ? source : "";
}

sigset_t stopSignals(bool withChild) {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&s, sig);
    if (withChild) sigaddset(&s, SIGCHLD);
    return s;
}

// The folder read again into a new site like the one given; null when it
// cannot be read (the one given serves on).
using Rebuild = std::function<std::unique_ptr<Site>(const Site &)>;

// Waits until a retired server holds no connection (bounded by the longest
// a connection may last), taking signals meanwhile: a stop signal ends the
// wait and is returned (0: none came); a SIGHUP sets reload.
int drain(const HttpServer &http, const HttpOptions &options, bool &reload) {
    const sigset_t signals = stopSignals(false);
    const time_t until = time(nullptr) + options.idleTimeout + options.requestDeadline + options.sendDeadline;
    while (!http.drained() && time(nullptr) < until) {
        const timespec wait = {0, 100000000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGHUP) reload = true;
        else if (sig > 0) return sig;
    }
    return 0;
}

// Serves site on this process's threads until a stop signal arrives. With
// rebuild, SIGHUP reads the folder again: a server of the new site takes
// the socket while the old one answers what its connections ask and lets
// them go. Without (a worker), SIGHUP retires: the same, then it ends.
int serveHere(std::unique_ptr<Site> &site, const HttpOptions &options, int socket, const Rebuild &rebuild = nullptr) {
    const sigset_t stop = stopSignals(false);
    std::string error;
    auto http = std::make_unique<HttpServer>(site->router, options);
    if (!http->start(socket, error)) {
        std::fprintf(stderr, "pcdtool serve: %s\n", error.c_str());
        return 1;
    }
    bool reload = false;
    for (;;) {
        int sig = SIGHUP;
        if (!reload) sigwait(&stop, &sig);
        reload = false;
        if (sig != SIGHUP) break;
        if (!rebuild) {
            http->retire();
            drain(*http, options, reload);
            break;
        }
        std::unique_ptr<Site> fresh = rebuild(*site);
        if (!fresh) continue;
        // The old server lets the socket go first (connections wait in its
        // queue meanwhile): no connection taken after the new one starts
        // sees the old images.
        http->retire();
        auto next = std::make_unique<HttpServer>(fresh->router, options);
        if (!next->start(socket, error)) {
            std::fprintf(stderr, "pcdtool serve: %s (the images found before are served on)\n", error.c_str());
            fresh.reset();
            next = std::make_unique<HttpServer>(site->router, options);
            if (!next->start(socket, error)) {
                std::fprintf(stderr, "pcdtool serve: %s\n", error.c_str());
                return 1;
            }
        }
        const int stopped = drain(*http, options, reload);
        http = std::move(next);  // the old server ends before its site
        if (fresh) site = std::move(fresh);
        malloc_trim(0);
        if (stopped != 0) break;
    }
    http->stop();
    return 0;
}

// Starts a worker process serving site on the shared socket; its pid, or
// -1 with errno set when no process can be had.
pid_t startWorker(std::unique_ptr<Site> &site, const HttpOptions &options, int socket) {
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A worker left behind by a killed server would answer on for it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(0);
        const int code = serveHere(site, options, socket);
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

// Checks the packs of a catalogue ahead of their first requests, for all
// the workers at once, on a thread of the supervisor that runs only when a
// core is idle; stopped while a worker is forked, it goes on from where it
// was.
class CheckAhead {
public:
    CheckAhead() = default;
    CheckAhead(const CheckAhead &) = delete;
    CheckAhead &operator=(const CheckAhead &) = delete;
    ~CheckAhead() { stop(); }
    // From the first pack when anew (another catalogue), else from where it stopped.
    void start(const Catalog &catalog, bool anew) {
        stop();
        if (anew) next_ = 0;
        catalog_ = &catalog;
        stop_ = false;
        try {
            thread_ = std::thread([this] {
                sched_param idle{};
                pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
                // Its reads wait for the disk to be idle too (on a big
                // archive they would otherwise compete with the answers').
                constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
                syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
                for (; next_ < catalog_->size() && !stop_.load(std::memory_order_relaxed); ++next_)
                    catalog_->checkAhead(next_);
            });
        } catch (const std::system_error &) {
            // No thread to be had: each pack is checked at its first request.
        }
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    const Catalog *catalog_ = nullptr;
    size_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Keeps count workers running until a stop signal, then stops them. On
// SIGHUP the folder is read again and new workers replace the old, which
// answer what their connections ask, then end (SIGHUP retires a worker).
// When no worker process can be had at all, this process serves.
int supervise(std::unique_ptr<Site> &site, const HttpOptions &options, int socket, int count,
              const Rebuild &rebuild) {
    sigset_t wanted = stopSignals(true);
    std::map<pid_t, time_t> workers;
    std::set<pid_t> retiring;  // replaced, ending
    bool told = false;
    auto refused = [&](int started) {
        if (told) return;
        told = true;
        std::fprintf(stderr, "pcdtool serve: cannot start a worker process (%s); serving with %d of %d%s\n",
                     std::strerror(errno), started, count, started == 0 ? ", from the main process" : "");
    };
    CheckAhead ahead;
    auto startAll = [&] {
        ahead.stop();  // no thread of this process runs while one forks
        for (int i = 0; i < count; ++i) {
            const pid_t pid = startWorker(site, options, socket);
            if (pid < 0) {
                refused(i);
                break;
            }
            workers[pid] = time(nullptr);
        }
    };
    startAll();
    if (workers.empty()) return serveHere(site, options, socket, rebuild);
    ahead.start(site->catalog, true);
    int restarts = 0;
    while (!workers.empty()) {
        int sig = 0;
        sigwait(&wanted, &sig);
        if (sig == SIGHUP) {
            std::unique_ptr<Site> fresh = rebuild(*site);
            if (!fresh) continue;  // the workers serve on what they have
            // The old site goes before the new workers share this process's pages.
            ahead.stop();
            site = std::move(fresh);
            malloc_trim(0);
            std::map<pid_t, time_t> old;
            old.swap(workers);
            startAll();
            ahead.start(site->catalog, true);
            if (workers.empty()) {  // no new ones: the old serve on
                workers.swap(old);
                continue;
            }
            for (auto &w : old) {
                retiring.insert(w.first);
                kill(w.first, SIGHUP);
            }
            continue;
        }
        if (sig != SIGCHLD) {
            for (auto &w : workers) kill(w.first, SIGTERM);
            for (pid_t p : retiring) kill(p, SIGTERM);
            for (auto &w : workers) waitpid(w.first, nullptr, 0);
            for (pid_t p : retiring) waitpid(p, nullptr, 0);
            return 0;
        }
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (retiring.erase(pid)) continue;
            workers.erase(pid);
            std::fprintf(stderr, "pcdtool serve: worker %d ended (%s %d)\n", int(pid),
                         WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status)
                                                                                   : WEXITSTATUS(status));
            if (++restarts > 100) continue;  // a worker that keeps failing is not restarted for ever
            ahead.stop();
            const pid_t again = startWorker(site, options, socket);
            ahead.start(site->catalog, false);
            if (again > 0) workers[again] = time(nullptr);
            else refused(int(workers.size()));
        }
    }
    return 1;
}

// As many descriptors as the system lets this process have: each
// connection holds one.
int raiseDescriptorLimit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur > (1 << 20) ? 1 << 20 : int(r.rlim_cur);
}

}  // namespace

// The folder read into a site with the settings of like; null (and a
// message) when it cannot be read.
std::unique_ptr<Site> siteFor(const ServeOptions &o, const Site &like, std::string &error) {
    auto site = std::make_unique<Site>();
    if (!site->catalog.scan(o.dir, error)) return nullptr;
    if (o.maxRes > 0) site->catalog.cap(o.maxRes);
    site->discRecords = discRecords(site->catalog);
    site->cache = like.cache;
    site->budget = like.budget;
    site->documents.reset(new Documents(site->cache, site->budget));
    site->bands = like.bands;  // keyed by the packs' identities: still true
    site->packs = like.packs;
    if (site->packs) site->packs->sweep(Pool<picture::PackDecoder>::Clock::time_point::max());  // opened anew
    site->baseRule = like.baseRule;
    site->publication = like.publication;
    site->upscale = like.upscale;
    site->web = like.web;
    route(site->router, *site);
    if (!site->web.empty()) {
        mount(site->router, "/osd/", site->web + "/node_modules/openseadragon/build/openseadragon");
        mount(site->router, "/", site->web + "/page");
    }
    return site;
}

int runServe(const ServeOptions &o) {
    // Every file is opened beneath the root (files.h); inside an extension
    // folder the toolkit opens entries itself, and follows no link there.
    PCDsetFollowLinks(0);
    // Memory within the budget: two allocator arenas for every thread (each
    // would keep the freed memory of its own), buffers of a megabyte and more
    // mapped for themselves and unmapped when freed (a threshold that never
    // grows: the catalogue's arrays are mappings of their own, shared by
    // the workers page for page), and what is free beyond a few megabytes
    // given back whenever no request is in work.
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, int(kMappedBytes));
    mallopt(M_TRIM_THRESHOLD, int(kKeptFree));
    const int workers = o.workers > 0 ? o.workers : std::min(kMaxWorkers, picture::usableCores());
    Site settings;
    settings.cache.reset(new TileCache(o.cacheBytes / size_t(workers)));
    settings.budget.reset(new MemoryBudget(std::max(kMinWorkMemory, o.memoryBytes / size_t(workers))));
    settings.bands.reset(new BandCache(o.bandBytes / size_t(workers)));
    settings.packs.reset(new Pool<picture::PackDecoder>(size_t(std::clamp(o.threads, kMinPooledPacks, kMaxPooledPacks))));
    settings.baseRule.fixed = o.baseUrl;
    settings.baseRule.trustProxy = o.trustProxy;
    settings.publication.rights = o.rights;
    settings.publication.attribution = o.attribution;
    settings.upscale = !o.noUpscale;
    settings.web = o.webDir.empty() ? installedWebDir() : o.webDir;
    std::string error;
    std::unique_ptr<Site> site = siteFor(o, settings, error);
    if (!site) {
        std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
        return 2;
    }
    // What every answer's encoder makes once (the colour profile, the JPEG
    // library's tables) made here, so that the workers share it from the
    // start instead of each making it on its first answer.
    std::string warm, unused;
    const uint8_t pixel[3] = {};
    picture::PictureShape one;
    one.width = one.height = 1;
    one.channels = 3;
    picture::encodePicture(picture::FileKind::Jpeg, one, pixel, sizeof pixel, warm, unused);
    malloc_trim(0);  // the scan's leavings, before the workers share what is left
    // SIGHUP: the folder read again, packs added or removed since seen.
    const Rebuild rebuild = [&o](const Site &like) {
        std::string why;
        std::unique_ptr<Site> fresh = siteFor(o, like, why);
        if (!fresh)
            std::fprintf(stderr, "pcdtool serve: %s (the images found before are served on)\n", why.c_str());
        else
            std::fprintf(stderr, "pcdtool serve: %zu images from %s (read again)\n", fresh->catalog.size(),
                         fresh->catalog.root().c_str());
        return fresh;
    };

    // Stop signals are taken by a waiting thread (or the supervisor), never
    // by a handler; a client that goes away is an ordinary write error.
    sigset_t stop = stopSignals(workers > 1);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    HttpOptions http;
    http.idle = [packs = settings.packs] {
        // Packs unused for a while are closed; then what is free goes back.
        packs->sweep(Pool<picture::PackDecoder>::Clock::now() - kPackIdle);
        // Only beyond a few megabytes: a server between two requests would
        // otherwise give back and fault in again every answer's buffers.
        if (mallinfo2().fordblks > kKeptFree) malloc_trim(0);
    };
    http.begin = [] {
        // The memory of the first answers faulted in before any is asked:
        // taken from this thread's arena and left free in it, one thread
        // at a time, so that the threads of an arena take it once.
        static std::mutex one;
        std::lock_guard<std::mutex> lock(one);
        std::vector<std::unique_ptr<uint8_t[]>> pieces;
        for (size_t k = 0; k < kWarmBytes / kWarmPiece; ++k) {
            pieces.emplace_back(new uint8_t[kWarmPiece]);
            std::memset(pieces.back().get(), 0, kWarmPiece);
        }
    };
    http.threads = o.threads;
    http.perClient = o.perClient;
    const int descriptors = raiseDescriptorLimit() - 128;  // the packs', the library's own and those refused besides
    http.connections = std::max(1, std::min(o.connections, descriptors));
    if (http.connections < o.connections)
        std::fprintf(stderr, "pcdtool serve: at most %d connections (the limit on open files)\n", http.connections);

    const std::string &web = site->web;
    if (web.empty()) std::fprintf(stderr, "pcdtool serve: no viewer page found (give its folder with --web)\n");
    else if (!isFile(web + kViewerScript))
        std::fprintf(stderr, "pcdtool serve: the viewer page lacks its deep-zoom viewer (%s)\n",
                     (web + kViewerScript).c_str());
    int port = o.port;
    const int socket = listenOn(o.bind, port, error);
    if (socket < 0) {
        std::fprintf(stderr, "pcdtool: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port, error.c_str());
        return 1;
    }
    const bool v6 = o.bind.find(':') != std::string::npos;
    site->baseRule.fallback = (v6 ? "[" + o.bind + "]" : o.bind) + ":" + std::to_string(port);
    std::printf("pcdtool serve: %zu images from %s at http://%s:%d/ (%d worker%s)\n", site->catalog.size(),
                site->catalog.root().c_str(), o.bind.c_str(), port, workers, workers > 1 ? "s" : "");
    std::fflush(stdout);
    const int code =
        workers == 1 ? serveHere(site, http, socket, rebuild) : supervise(site, http, socket, workers, rebuild);
    close(socket);
    return code;
}

}  // namespace pcdserve
