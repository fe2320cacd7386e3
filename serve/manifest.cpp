// Presentation documents built on request from the catalogue: every id is
// under the public base the caller gives, so one catalogue serves any proxy.
#include "manifest.h"

#include "info.h"
#include "json.h"

#include <utility>
#include <vector>

namespace pcdserve {

namespace {

using picture::JsonWriter;

const char kContext[] = "http://iiif.io/api/presentation/3/context.json";

// A language map: words of a language, or a value of none (serials, dates).
void words(JsonWriter &w, const std::string &text, const char *language = "en") {
    w.object().key(language).array().value(text).end().end();
}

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

void thumbnailOf(JsonWriter &w, std::string_view id, const std::string &base) {
    w.array().object().member("id", base + "/thumbs/" + std::string(id) + ".jpg").member("type", "Image");
    w.member("format", "image/jpeg").end().end();
}

void canvas(JsonWriter &w, const Image &im, const OpenImage &files, const std::string &base) {
    const std::string id = base + "/iiif/canvas/" + im.id, service = base + "/iiif/3/" + im.id;
    std::vector<std::pair<std::string, std::string>> facts = {{"File", im.label}};
    if (im.number > 0) facts.push_back({"Image number", std::to_string(im.number)});
    facts.push_back({"Size", std::to_string(im.width) + " × " + std::to_string(im.height) + " pixels"});
    for (auto &f : picture::packFacts(files.pack())) facts.push_back(std::move(f));
    const std::string label = im.number > 0 ? "Image " + std::to_string(im.number) : im.label;
    w.object().member("id", id).member("type", "Canvas").key("label");
    words(w, label);
    w.member("width", im.width).member("height", im.height).key("thumbnail");
    thumbnailOf(w, im.id, base);
    w.key("metadata");
    metadata(w, facts);
    w.key("items").array().object().member("id", id + "/page").member("type", "AnnotationPage");
    w.key("items").array().object().member("id", id + "/painting").member("type", "Annotation");
    w.member("motivation", "painting").member("target", id);
    w.key("body").object().member("id", service + "/full/max/0/default.jpg").member("type", "Image");
    w.member("format", "image/jpeg").member("width", im.width).member("height", im.height);
    w.key("service").array().object().member("id", service).member("type", "ImageService3");
    w.member("profile", "level2").end().end();
    w.end().end().end().end().end().end();
}

void rightsOf(JsonWriter &w, const Publication &pub) {
    if (!pub.rights.empty()) w.member("rights", pub.rights);
    if (pub.attribution.empty()) return;
    w.key("requiredStatement").object().key("label");
    words(w, "Attribution");
    w.key("value");
    words(w, pub.attribution);
    w.end();
}

std::vector<uint32_t> looseImages(const Catalog &catalog) {
    std::vector<uint32_t> loose;
    for (size_t i = 0; i < catalog.size(); ++i)
        if (catalog.discOf(i) < 0) loose.push_back(uint32_t(i));
    return loose;
}

const char kLooseLabel[] = "Image packs outside a disc";

}  // namespace

std::string manifestPath(const std::string &discId) { return "/iiif/manifests/" + discId + ".json"; }

std::string discLabel(const Disc &d) {
    std::string label = "Photo CD " + (d.serial.empty() ? "in " + (d.label.empty() ? "/" : d.label) : d.serial);
    if (!day(d.created).empty()) label += ", written " + day(d.created);
    if (!day(d.modified).empty() && day(d.modified) != day(d.created)) label += ", last added to " + day(d.modified);
    return label;
}

std::string collectionJson(const Catalog &catalog, const std::string &base, const Publication &pub) {
    JsonWriter w;
    w.object().member("@context", kContext).member("id", base + kCollectionPath).member("type", "Collection");
    w.key("label");
    words(w, "Photo CD images");
    rightsOf(w, pub);
    w.key("items").array();
    auto add = [&](const std::string &id, const std::string &label, const std::vector<uint32_t> &images) {
        w.object().member("id", base + manifestPath(id)).member("type", "Manifest").key("label");
        words(w, label);
        if (!images.empty()) {
            w.key("thumbnail");
            thumbnailOf(w, catalog.id(images.front()), base);
        }
        w.end();
    };
    for (const Disc &d : catalog.discs())
        if (!d.images.empty()) add(d.id, discLabel(d), d.images);
    const std::vector<uint32_t> loose = looseImages(catalog);
    if (!loose.empty()) add(kLooseId, kLooseLabel, loose);
    return w.end().end().str();
}

bool manifestJson(const Catalog &catalog, const std::string &discId, const std::string &base,
                  const Publication &pub, std::string &json) {
    const Disc *disc = catalog.findDisc(discId);
    std::vector<uint32_t> images;
    std::string label;
    std::vector<std::pair<std::string, std::string>> facts;
    if (disc != nullptr) {
        images = disc->images;
        label = discLabel(*disc);
        if (!disc->serial.empty()) facts.push_back({"Disc serial", disc->serial});
        if (disc->created) facts.push_back({"Written", picture::timeWords(disc->created)});
        if (disc->modified) facts.push_back({"Last added to", picture::timeWords(disc->modified)});
        if (disc->imageCount > 0) facts.push_back({"Images on the disc", std::to_string(disc->imageCount)});
        facts.push_back({"Folder", disc->label.empty() ? "/" : disc->label});
    } else if (discId == kLooseId) {
        images = looseImages(catalog);
        label = kLooseLabel;
    }
    if (images.empty()) return false;
    JsonWriter w;
    w.object().member("@context", kContext).member("id", base + manifestPath(discId)).member("type", "Manifest");
    w.key("label");
    words(w, label);
    w.key("metadata");
    metadata(w, facts);
    rightsOf(w, pub);
    w.key("thumbnail");
    thumbnailOf(w, catalog.id(images.front()), base);
    w.key("partOf").array().object().member("id", base + kCollectionPath).member("type", "Collection").end().end();
    w.key("items").array();
    for (uint32_t i : images) {
        // Each pack as it is now, read beneath the root.
        Image im;
        OpenImage files;
        if (catalog.open(i, im, files)) canvas(w, im, files, base);
    }
    json = w.end().end().str();
    return true;
}

}  // namespace pcdserve
