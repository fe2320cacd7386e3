// The IIIF Presentation API 3.0 documents of a catalogue: one manifest per
// disc (a canvas per picture, painted by its image service), one for the
// loose packs, and a collection of them all.
#ifndef PCDSERVE_MANIFEST_H
#define PCDSERVE_MANIFEST_H

#include "catalog.h"

#include <string>

namespace pcdserve {

// What the publisher states about every picture it serves.
struct Publication {
    std::string rights;       // a licence or rights statement URL, or empty
    std::string attribution;  // the required statement's text, or empty
};

// Stable paths below the public base.
constexpr const char *kCollectionPath = "/iiif/collection.json";
std::string manifestPath(const std::string &discId);

std::string collectionJson(const Catalog &catalog, const std::string &base, const Publication &pub);

// The manifest of the disc of that identifier (kLooseId: the loose packs);
// false when there is none.
bool manifestJson(const Catalog &catalog, const std::string &discId, const std::string &base,
                  const Publication &pub, std::string &json);

// The label a manifest of the disc carries ("Photo CD PCD0001, written ...").
std::string discLabel(const Disc &disc);

}  // namespace pcdserve

#endif
