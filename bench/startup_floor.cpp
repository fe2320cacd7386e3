// The floor of a command's start: a static program that prints a version
// line and ends, with no dynamic linker and no libraries to map.
#include <cstdio>

int main() {
    std::puts("pcdtool (floor)");
    return 0;
}
