// How many threads this process can keep busy at once: the CPUs it may run
// on (its affinity), lowered by the CPU quota of its control group (v2 or
// v1), which containers and batch schedulers set while the machine itself
// has more cores. The machine's core count is only the last resort.
#pragma once

#include <string>

namespace vhost {

// At least 1. Read afresh at every call.
int CpuBudget();

// The parts, for tests. CPUs in this process's affinity mask, 0 when unknown.
int AffinityCpuCount();
// Whole CPUs (rounded up) that the quota of this process's control group
// and of every group above it allows; 0 when no group sets one. `root` is
// prepended to every path read (/proc/self/cgroup, /proc/self/mountinfo and
// the group files), so that tests can lay out a file tree of their own.
int CgroupCpuLimit(const std::string& root);

}  // namespace vhost
