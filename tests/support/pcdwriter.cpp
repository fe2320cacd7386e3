// Image pack writer (being filled in).
#include "pcdwriter.h"

namespace pcdtest {

Pack makeImagePack(const PackOptions &options) {
    Pack pack;
    pack.options = options;
    return pack;
}
std::vector<uint8_t> delivered(const Pack &, int, int, int) { return {}; }
Planes turned(const Planes &stored, int) { return stored; }
Planes interpolated2x(const Planes &lower) { return Planes(lower.width * 2, lower.height * 2); }
Planes syntheticScene(int width, int height, uint32_t) { return Planes(width, height); }
Overview makeOverviewPack(const OverviewOptions &) { return {}; }
std::vector<uint8_t> makeDiscInfo(const DiscInfoFields &) { return {}; }
void breakLineSync(std::vector<uint8_t> &, const LineLocation &) {}
void setLineHeader(std::vector<uint8_t> &, const LineLocation &, int, int) {}

}  // namespace pcdtest
