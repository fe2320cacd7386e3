// How many processors this process may use: the one rule behind every
// default that counts cores (conversion workers, batch jobs, server workers).
#ifndef PICTURE_CORES_H
#define PICTURE_CORES_H

#include <string>

namespace picture {

// The processors of this process's affinity mask (taskset, a container's
// cpuset), no more than its control group's CPU limit allows; at least 1.
int usableCores();

// The CPU limit of this process's control groups as whole processors
// (quota over period, rounded up; the smallest of its group and the groups
// above it), from cgroup v2 cpu.max or v1 cpu.cfs_quota_us and
// cpu.cfs_period_us; 0 when there is none. root is prefixed to every path
// read (/proc/self/cgroup, /proc/self/mountinfo, the groups' files): "" for
// the running system.
int cgroupCpuLimit(const std::string &root);

}  // namespace picture

#endif
