// The processors a process may use: its affinity mask and its control
// groups' CPU quota, not the machine's count.
#include "cores.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace picture {

namespace {

std::vector<std::string> split(const std::string &s, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// Processors for quota microseconds in each period, rounded up; 0 for none.
int processorsOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return int(std::max(1LL, (quota + period - 1) / period));
}

// The limit a group's folder states: cgroup v2 "cpu.max" ("max 100000" or
// "QUOTA PERIOD"), v1 cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
int limitIn(const std::string &dir, bool v2) {
    long long quota = 0, period = 0;
    if (v2) {
        std::ifstream f(dir + "/cpu.max");
        std::string q;
        if (!(f >> q >> period) || q == "max") return 0;
        quota = std::atoll(q.c_str());
    } else {
        std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
        if (!(q >> quota) || !(p >> period)) return 0;
    }
    return processorsOf(quota, period);
}

// The smallest limit of the group at path (below a mount of the hierarchy)
// and of the groups above it.
int limitOfGroup(const std::string &root, const std::string &mountPoint, const std::string &mountRoot,
                 std::string path, bool v2) {
    // The group's path as seen below the mount (a container mounts its own
    // group as the hierarchy's root).
    if (mountRoot != "/" && path.compare(0, mountRoot.size(), mountRoot) == 0) path.erase(0, mountRoot.size());
    else if (mountRoot != "/") path.clear();
    int limit = 0;
    while (true) {
        const int here = limitIn(root + mountPoint + path, v2);
        if (here > 0) limit = limit == 0 ? here : std::min(limit, here);
        const size_t slash = path.find_last_of('/');
        if (path.empty() || slash == std::string::npos) break;
        path.erase(slash);
    }
    return limit;
}

}  // namespace

int cgroupCpuLimit(const std::string &root) {
    // The process's groups: "0::PATH" (v2), "N:cpu,cpuacct:PATH" (v1).
    std::string v2Path, v1Path;
    bool haveV2 = false, haveV1 = false;
    std::ifstream groups(root + "/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) v2Path = path, haveV2 = true;
        for (const std::string &c : split(controllers, ','))
            if (c == "cpu") v1Path = path, haveV1 = true;
    }
    // Where the hierarchies are mounted: mountinfo's fields 4 (the mount's
    // root within the hierarchy) and 5 (the mount point), the file system
    // type and its options after the "-".
    int limit = 0;
    auto take = [&](int l) {
        if (l > 0) limit = limit == 0 ? l : std::min(limit, l);
    };
    std::ifstream mounts(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> f = split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 2) continue;
        const std::string &type = dash[1];
        const std::string options = f.end() - dash >= 4 ? dash[3] : "";
        if (type == "cgroup2" && haveV2) {
            take(limitOfGroup(root, f[4], f[3], v2Path, true));
        } else if (type == "cgroup" && haveV1) {
            const std::vector<std::string> o = split(options, ',');
            if (std::find(o.begin(), o.end(), "cpu") != o.end()) take(limitOfGroup(root, f[4], f[3], v1Path, false));
        }
    }
    return limit;
}

int usableCores() {
    int cores = 0;
    // The mask's size grows until it holds every processor the kernel knows.
    for (int size = 1024; size <= (1 << 20) && cores == 0; size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size_t(size));
        if (set == nullptr) break;
        const size_t bytes = CPU_ALLOC_SIZE(size_t(size));
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) cores = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (cores == 0 && errno != EINVAL) break;
    }
    if (cores <= 0) cores = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const int limit = cgroupCpuLimit("");
    return std::max(1, limit > 0 ? std::min(cores, limit) : cores);
}

}  // namespace picture
