// Presentation documents built on request from the catalogue: every id is
// under the public base the caller gives, so one catalogue serves any proxy.
#include "manifest.h"

#include "info.h"
#include "json.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pcdserve {

namespace {

using picture::JsonWriter;

// The public base before a path, each use counted.
struct Urls {
    // Both members are references: a Urls must not outlive the base and the counter it was made
    // from. The counter being a reference is also what lets the const call operator raise it.
    const std::string &base;
    size_t &uses;
    // Joins without adding a slash, so every path given must begin with one.
    std::string operator()(const std::string &path) const {
        ++uses;
        return base + path;
    }
};

const char kContext[] = "http://iiif.io/api/presentation/3/context.json";

// A language map: words of a language, or a value of none (serials, dates).
void words(JsonWriter &w, const std::string &text, const char *language = "en") {
    // Writes a whole value, {"en":["Size"]} for "Size", so the caller must just have written a
    // key. The two ends close the array and the object.
    w.object().key(language).array().value(text).end().end();
}

// Writes the pairs in the order given, the labels as English and the values without a language.
void metadata(JsonWriter &w, const std::vector<std::pair<std::string, std::string>> &facts) {
    w.array();
    for (const auto &f : facts) {
        w.object().key("label");
        words(w, f.first);
        w.key("value");
        words(w, f.second, "none");
        w.end();
    }
    w.end();
}

// The day of a stored time ("1996-05-03"), empty when unknown.
std::string day(uint32_t seconds) { return picture::timeWords(seconds).substr(0, 10); }

// An array of one image, as the value of a thumbnail key. Its id is counted by at, so callers add
// nothing for it.
void thumbnailOf(JsonWriter &w, std::string_view id, const Urls &at) {
    w.array().object().member("id", at("/thumbs/" + std::string(id) + ".jpg")).member("type", "Image");
    w.member("format", "image/jpeg").end().end();
}

// Writes one picture as a canvas holding one annotation page, with one annotation whose body is
// the image. The pack must be open, since part of the metadata is read from it.
void canvas(JsonWriter &w, const Image &im, const OpenImage &files, const Urls &at) {
    // Each id a use of the base: the canvas's four and the service's two.
    const std::string id = at("/iiif/canvas/" + im.id), service = at("/iiif/3/" + im.id);
    // The two strings are written out six times below: id by itself, with /page, with /painting
    // and as the target, then service in the body and by itself. The calls above counted two,
    // which leaves four. Change this number whenever an id is added or removed here.
    at.uses += 4;
    std::vector<std::pair<std::string, std::string>> facts = {{"File", im.label}};
    if (im.number > 0) facts.push_back({"Image number", std::to_string(im.number)});
    facts.push_back({"Size", std::to_string(im.width) + " × " + std::to_string(im.height) + " pixels"});
    for (auto &f : picture::packFacts(files.pack())) facts.push_back(std::move(f));
    // A picture without a number, stored as 0, goes by its file label.
    const std::string label = im.number > 0 ? "Image " + std::to_string(im.number) : im.label;
    w.object().member("id", id).member("type", "Canvas").key("label");
    words(w, label);
    w.member("width", im.width).member("height", im.height).key("thumbnail");
    thumbnailOf(w, im.id, at);
    w.key("metadata");
    metadata(w, facts);
    w.key("items").array().object().member("id", id + "/page").member("type", "AnnotationPage");
    w.key("items").array().object().member("id", id + "/painting").member("type", "Annotation");
    w.member("motivation", "painting").member("target", id);
    // A request to this server's own image service: whole region, largest size, no rotation,
    // default quality as JPEG.
    w.key("body").object().member("id", service + "/full/max/0/default.jpg").member("type", "Image");
    w.member("format", "image/jpeg").member("width", im.width).member("height", im.height);
    w.key("service").array().object().member("id", service).member("type", "ImageService3");
    w.member("profile", "level2").end().end();
    // Closes, from the inside out, the body, the annotation, its array, the page, its array and
    // the canvas.
    w.end().end().end().end().end().end();
}

// Adds members to an object the caller has open. An empty text leaves its member out altogether.
void rightsOf(JsonWriter &w, const Publication &pub) {
    if (!pub.rights.empty()) w.member("rights", pub.rights);
    if (pub.attribution.empty()) return;
    w.key("requiredStatement").object().key("label");
    words(w, "Attribution");
    w.key("value");
    words(w, pub.attribution);
    w.end();
}

// Gives catalogue indices in rising order, a negative disc meaning none. It walks the whole
// catalogue on each call.
std::vector<uint32_t> looseImages(const Catalog &catalog) {
    std::vector<uint32_t> loose;
    for (size_t i = 0; i < catalog.size(); ++i)
        if (catalog.discOf(i) < 0) loose.push_back(uint32_t(i));
    return loose;
}

const char kLooseLabel[] = "Image packs outside a disc";

// Rounds up: at 1000 canvases a manifest, 1000 pictures make 1, 1001 make 2 and none make 0.
size_t parts(size_t images) { return (images + kManifestCanvases - 1) / kManifestCanvases; }

// The label of a part of a group split into several: which of its pictures it holds.
std::string partLabel(const std::string &label, size_t part, size_t images) {
    if (images <= kManifestCanvases) return label;
    // Parts count from 1. At 1000 a manifest, part 2 of 2500 pictures is labelled 1001–2000 of
    // 2500.
    const size_t first = (part - 1) * kManifestCanvases + 1, last = std::min(images, part * kManifestCanvases);
    return label + " (" + std::to_string(first) + "–" + std::to_string(last) + " of " + std::to_string(images) + ")";
}

}  // namespace

// The first part carries no number, DISC.json, and the second is DISC/2.json, so the address of a
// small disc does not change when it grows past one manifest.
std::string manifestPath(const std::string &discId, size_t part) {
    return "/iiif/manifests/" + discId + (part > 1 ? "/" + std::to_string(part) : "") + ".json";
}

std::string discLabel(const Disc &d) {
    // Without a serial the disc is named by its folder, "/" standing for an empty label.
    std::string label = "Photo CD " + (d.serial.empty() ? "in " + (d.label.empty() ? "/" : d.label) : d.serial);
    if (!day(d.created).empty()) label += ", written " + day(d.created);
    // Compared by day, so a disc written and added to on the same day shows one date.
    if (!day(d.modified).empty() && day(d.modified) != day(d.created)) label += ", last added to " + day(d.modified);
    return label;
}

std::string collectionPath(size_t part) {
    return part == 0 ? kCollectionPath : "/iiif/collections/" + std::to_string(part) + ".json";
}

namespace {

// Calls each(id, part, label, first image) for the manifests from..to-1 of
// every manifest in the order the collection lists them; their count.
template <class Each>
size_t forManifests(const Catalog &catalog, size_t from, size_t to, Each each) {
    size_t n = 0;
    // The argument first turns a position within the group into a catalogue index, and is called
    // only for manifests in the range. n runs on across groups, and past the range too, so that
    // the total comes out right.
    auto group = [&](const std::string &id, const std::string &label, size_t images, auto first) {
        const size_t count = parts(images);
        // Only the manifests in the range are labelled.
        for (size_t p = 1; p <= count; ++p, ++n)
            if (n >= from && n < to) each(id, p, partLabel(label, p, images), first((p - 1) * kManifestCanvases));
    };
    for (const Disc &d : catalog.discs())
        if (!d.images.empty()) group(d.id, discLabel(d), d.images.size(), [&](size_t k) { return d.images[k]; });
    // The loose packs come after all discs. Without any, the group has no parts and adds nothing.
    const std::vector<uint32_t> loose = looseImages(catalog);
    group(kLooseId, kLooseLabel, loose.size(), [&](size_t k) { return loose[k]; });
    return n;
}

const char kCollectionLabel[] = "Photo CD images";

}  // namespace

// Part 0 is the top collection, parts from 1 the pages below it. When there is no such part it
// returns false with json and bases untouched; otherwise bases is added to, not reset.
bool collectionJson(const Catalog &catalog, size_t part, const std::string &base, const Publication &pub,
                    std::string &json, size_t &bases) {
    const Urls at{base, bases};
    // An empty range only counts: the callback is never run and no part label is made.
    const size_t manifests = forManifests(catalog, 0, 0, [](auto &&...) {});
    // Up to a page of manifests the collection lists them; beyond, it lists
    // collections of a page of them each.
    const size_t pages = (manifests + kCollectionItems - 1) / kCollectionItems;
    // Pages exist only when the top collection cannot list everything. With 1000 a page, 2500
    // manifests have parts 1 to 3, while 800 have none and even part 1 is refused.
    if (part > 0 && (manifests <= kCollectionItems || part > pages)) return false;
    auto range = [&](size_t p) {
        const size_t first = (p - 1) * kCollectionItems + 1, last = std::min(manifests, p * kCollectionItems);
        return std::string(kCollectionLabel) + " (manifests " + std::to_string(first) + "–" + std::to_string(last) +
               " of " + std::to_string(manifests) + ")";
    };
    JsonWriter w;
    w.object().member("@context", kContext).member("id", at(collectionPath(part))).member("type", "Collection");
    w.key("label");
    words(w, part == 0 ? kCollectionLabel : range(part));
    rightsOf(w, pub);
    if (part > 0)
        w.key("partOf").array().object().member("id", at(kCollectionPath)).member("type", "Collection").end().end();
    w.key("items").array();
    if (part == 0 && manifests > kCollectionItems) {
        for (size_t p = 1; p <= pages; ++p) {
            w.object().member("id", at(collectionPath(p))).member("type", "Collection").key("label");
            words(w, range(p));
            w.end();
        }
    } else {
        // Each manifest with the thumbnail of its first picture.
        const size_t from = part == 0 ? 0 : (part - 1) * kCollectionItems;
        forManifests(catalog, from, from + kCollectionItems,
                     [&](const std::string &id, size_t p, const std::string &label, uint32_t first) {
                         w.object().member("id", at(manifestPath(id, p))).member("type", "Manifest").key("label");
                         words(w, label);
                         w.key("thumbnail");
                         thumbnailOf(w, catalog.id(first), at);
                         w.end();
                     });
    }
    json = w.end().end().str();
    return true;
}

// Builds one part of a disc's manifest, or of the loose packs under their own id. The disc is
// looked up first, so a disc with that same id would take precedence.
bool manifestJson(const Catalog &catalog, const std::string &discId, size_t part, const std::string &base,
                  const Publication &pub, std::string &json, size_t &bases) {
    const Disc *disc = catalog.findDisc(discId);
    std::vector<uint32_t> images;
    std::string label;
    std::vector<std::pair<std::string, std::string>> facts;
    if (disc != nullptr) {
        images = disc->images;
        label = discLabel(*disc);
        if (!disc->serial.empty()) facts.push_back({"Disc serial", disc->serial});
        // A time of 0 means unknown, and the fact is left out.
        if (disc->created) facts.push_back({"Written", picture::timeWords(disc->created)});
        if (disc->modified) facts.push_back({"Last added to", picture::timeWords(disc->modified)});
        if (disc->imageCount > 0) facts.push_back({"Images on the disc", std::to_string(disc->imageCount)});
        facts.push_back({"Folder", disc->label.empty() ? "/" : disc->label});
    } else if (discId == kLooseId) {
        images = looseImages(catalog);
        label = kLooseLabel;
    }
    // One test covers an unknown id, a group without pictures and a part out of range, since the
    // first two leave no images and so no parts. It must come before images[first] is read below.
    if (part < 1 || part > parts(images.size())) return false;
    const size_t first = (part - 1) * kManifestCanvases, last = std::min(images.size(), part * kManifestCanvases);
    const Urls at{base, bases};
    JsonWriter w;
    w.object().member("@context", kContext).member("id", at(manifestPath(discId, part))).member("type", "Manifest");
    w.key("label");
    words(w, partLabel(label, part, images.size()));
    w.key("metadata");
    metadata(w, facts);
    rightsOf(w, pub);
    w.key("thumbnail");
    // The thumbnail is the first picture of this part, not of the whole disc.
    thumbnailOf(w, catalog.id(images[first]), at);
    w.key("partOf").array().object().member("id", at(kCollectionPath)).member("type", "Collection").end().end();
    w.key("items").array();
    for (size_t k = first; k < last; ++k) {
        // Each pack as it is now, read beneath the root (its facts once a making).
        Image im;
        OpenImage files;
        // A pack that cannot be opened is left out and the manifest is still delivered, so it may
        // hold fewer canvases than its label says.
        if (catalog.open(images[k], im, files)) canvas(w, im, files, at);
    }
    json = w.end().end().str();
    return true;
}

}  // namespace pcdserve
