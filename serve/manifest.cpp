// Presentation documents built on request from the catalogue: every id is
// under the public base the caller gives, so one catalogue serves any proxy.
#include "manifest.h"

#include "info.h"

#include <utility>
#include <vector>

namespace pcdserve {

namespace {

using picture::jsonString;

const char kContext[] = "http://iiif.io/api/presentation/3/context.json";

// A language map: words of a language, or a value of none (serials, dates).
std::string words(const std::string &text, const char *language = "en") {
    return std::string("{\"") + language + "\":[" + jsonString(text) + "]}";
}

std::string metadata(const std::vector<std::pair<std::string, std::string>> &facts) {
    std::string o;
    for (const auto &f : facts)
        o += (o.empty() ? "" : ",") + std::string("{\"label\":") + words(f.first) + ",\"value\":" +
             words(f.second, "none") + "}";
    return "[" + o + "]";
}

// The day of a stored time ("1996-05-03"), empty when unknown.
std::string day(uint32_t seconds) { return picture::timeWords(seconds).substr(0, 10); }

std::string thumbnailOf(const Image &im, const std::string &base) {
    return "[{\"id\":" + jsonString(base + "/thumbs/" + im.id + ".jpg") + ",\"type\":\"Image\",\"format\":\"image/jpeg\"}]";
}

std::string canvas(const Image &im, const OpenImage &files, const std::string &base) {
    const std::string id = base + "/iiif/canvas/" + im.id, service = base + "/iiif/3/" + im.id;
    const std::string w = std::to_string(im.width), h = std::to_string(im.height);
    std::vector<std::pair<std::string, std::string>> facts = {{"File", im.label}};
    if (im.number > 0) facts.push_back({"Image number", std::to_string(im.number)});
    facts.push_back({"Size", w + " × " + h + " pixels"});
    for (auto &f : picture::packFacts(files.pack())) facts.push_back(std::move(f));
    const std::string label = im.number > 0 ? "Image " + std::to_string(im.number) : im.label;
    return "{\"id\":" + jsonString(id) + ",\"type\":\"Canvas\",\"label\":" + words(label) +
           ",\"width\":" + w + ",\"height\":" + h + ",\"thumbnail\":" + thumbnailOf(im, base) +
           ",\"metadata\":" + metadata(facts) +
           ",\"items\":[{\"id\":" + jsonString(id + "/page") + ",\"type\":\"AnnotationPage\",\"items\":[{\"id\":" +
           jsonString(id + "/painting") + ",\"type\":\"Annotation\",\"motivation\":\"painting\",\"target\":" +
           jsonString(id) + ",\"body\":{\"id\":" + jsonString(service + "/full/max/0/default.jpg") +
           ",\"type\":\"Image\",\"format\":\"image/jpeg\",\"width\":" + w + ",\"height\":" + h +
           ",\"service\":[{\"id\":" + jsonString(service) +
           ",\"type\":\"ImageService3\",\"profile\":\"level2\"}]}}]}]}";
}

std::string rightsOf(const Publication &pub) {
    std::string o;
    if (!pub.rights.empty()) o += ",\"rights\":" + jsonString(pub.rights);
    if (!pub.attribution.empty())
        o += ",\"requiredStatement\":{\"label\":" + words("Attribution") + ",\"value\":" + words(pub.attribution) + "}";
    return o;
}

std::vector<size_t> looseImages(const Catalog &catalog) {
    std::vector<size_t> loose;
    for (size_t i = 0; i < catalog.images().size(); ++i)
        if (catalog.images()[i].discIndex < 0) loose.push_back(i);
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
    std::string items;
    auto add = [&](const std::string &id, const std::string &label, const std::vector<size_t> &images) {
        items += std::string(items.empty() ? "" : ",") + "{\"id\":" + jsonString(base + manifestPath(id)) +
                 ",\"type\":\"Manifest\",\"label\":" + words(label);
        if (!images.empty()) items += ",\"thumbnail\":" + thumbnailOf(catalog.images()[images.front()], base);
        items += "}";
    };
    for (const Disc &d : catalog.discs())
        if (!d.images.empty()) add(d.id, discLabel(d), d.images);
    const std::vector<size_t> loose = looseImages(catalog);
    if (!loose.empty()) add(kLooseId, kLooseLabel, loose);
    return std::string("{\"@context\":") + jsonString(kContext) + ",\"id\":" + jsonString(base + kCollectionPath) +
           ",\"type\":\"Collection\",\"label\":" + words("Photo CD images") + rightsOf(pub) + ",\"items\":[" +
           items + "]}";
}

bool manifestJson(const Catalog &catalog, const std::string &discId, const std::string &base,
                  const Publication &pub, std::string &json) {
    const Disc *disc = catalog.findDisc(discId);
    std::vector<size_t> images;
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
    const std::string id = base + manifestPath(discId);
    std::string canvases;
    for (size_t i : images) {
        // Each pack as it is now, read beneath the root.
        Image im;
        OpenImage files;
        if (catalog.open(catalog.images()[i].id, im, files))
            canvases += (canvases.empty() ? "" : ",") + canvas(im, files, base);
    }
    json = std::string("{\"@context\":") + jsonString(kContext) + ",\"id\":" + jsonString(id) +
           ",\"type\":\"Manifest\",\"label\":" + words(label) + ",\"metadata\":" + metadata(facts) +
           rightsOf(pub) + ",\"thumbnail\":" + thumbnailOf(catalog.images()[images.front()], base) +
           ",\"partOf\":[{\"id\":" + jsonString(base + kCollectionPath) + ",\"type\":\"Collection\"}]" +
           ",\"items\":[" + canvases + "]}";
    return true;
}

}  // namespace pcdserve
