// pcdwrite: writes test packs and the sample disc (placeholder until the writer lands).
#include <cstdio>
int main() { std::fprintf(stderr, "pcdwrite: not built yet\n"); return 1; }
