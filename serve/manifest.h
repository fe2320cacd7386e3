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

// Canvases in one manifest at most: the pictures of a disc, or the loose
// packs, beyond it are split into manifests of as many, in order.
constexpr size_t kManifestCanvases = 1000;

// Stable paths below the public base: a disc's (or the loose packs') first
// manifest at /iiif/manifests/DISC.json, the next at DISC/2.json, ...
constexpr const char *kCollectionPath = "/iiif/collection.json";
std::string manifestPath(const std::string &discId, size_t part = 1);
// The part holding the picture at position (from 0) of its disc or of the loose packs.
inline size_t partOf(size_t position) { return position / kManifestCanvases + 1; }

// Manifests one collection lists at most: beyond, the top collection lists
// collections of as many each, at /iiif/collections/2.json, ... (from 1).
constexpr size_t kCollectionItems = 1000;
std::string collectionPath(size_t part);  // 0: the top collection

// The documents, every id beginning with base; bases counts the ids written.
// The collection of that part (0: the top one); false when there is none.
bool collectionJson(const Catalog &catalog, size_t part, const std::string &base, const Publication &pub,
                    std::string &json, size_t &bases);

// The manifest of that part (from 1) of the disc of that identifier
// (kLooseId: the loose packs); false when there is none.
bool manifestJson(const Catalog &catalog, const std::string &discId, size_t part, const std::string &base,
                  const Publication &pub, std::string &json, size_t &bases);

// The label a manifest of the disc carries ("Photo CD PCD0001, written ...").
std::string discLabel(const Disc &disc);

}  // namespace pcdserve

#endif
