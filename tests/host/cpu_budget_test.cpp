// The thread budget: affinity first, then the control groups' CPU quota, read
// from file trees laid out the way the kernel shows them.
#include "host/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Describes one fake root directory and the CPU limit expected from it. ControlGroupQuotas writes
// each tree to disk in turn, passes its root to CgroupCpuLimit and compares the result with the
// limit. FollowsAffinity uses no tree: it pins a real thread to one CPU and asks for the budget
// from there. The two tests share no state.
struct Tree {
  const char* name;
  std::map<std::string, std::string> files;  // path under the root -> content
  int limit;                                 // CPUs the quota allows, 0 for none
};

// In a mountinfo line the fourth field is the mounted root, the fifth the mount point, and the
// file system type follows the lone dash. This string must stay defined above TREES, which copies
// it during initialisation.
const std::string V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// A limit is quota divided by period, rounded up: 250000/100000 is 2.5 and gives 3, 50000/100000
// gives 1. The tightest value on the path from the group up to the mount wins, so 3 beats the 8 of
// /batch, and the hybrid case takes 2 over 7. A quota of "max" or -1, text that is no number, and
// a period of 0 all count as no limit.
const Tree TREES[] = {
    {"no control groups at all", {}, 0},
    {"v2 without a quota",
     {{"proc/self/mountinfo", V2_MOUNT},
      {"proc/self/cgroup", "0::/user.slice/job\n"},
      {"sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"}},
     0},
    {"v2 quota of a group above ours, rounded up",
     {{"proc/self/mountinfo", V2_MOUNT},
      {"proc/self/cgroup", "0::/batch/job/step\n"},
      {"sys/fs/cgroup/batch/job/step/cpu.max", "max 100000\n"},
      {"sys/fs/cgroup/batch/job/cpu.max", "250000 100000\n"},
      {"sys/fs/cgroup/batch/cpu.max", "800000 100000\n"}},
     3},
    {"v2 inside a container, whose group is its root",
     {{"proc/self/mountinfo", V2_MOUNT},
      {"proc/self/cgroup", "0::/\n"},
      {"sys/fs/cgroup/cpu.max", "50000 100000\n"}},
     1},
    {"v2 group outside the namespace reads the mount's own",
     {{"proc/self/mountinfo", V2_MOUNT},
      {"proc/self/cgroup", "0::/../../other\n"},
      {"sys/fs/cgroup/cpu.max", "400000 100000\n"}},
     4},
    {"v1 cpu and cpuacct mounted together",
     {{"proc/self/mountinfo",
       "40 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "41 32 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
      {"proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 mount of a subtree (the group path starts with the mount's root)",
     {{"proc/self/mountinfo",
       "40 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
      {"proc/self/cgroup", "4:cpu:/docker/abc\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "600000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     6},
    {"v1 cpuset and cpuacct alone carry no quota",
     {{"proc/self/mountinfo",
       "41 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
      {"proc/self/cgroup", "2:cpuacct:/\n"},
      {"sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
     0},
    {"hybrid: the tighter of v1 and v2",
     {{"proc/self/mountinfo",
       V2_MOUNT + "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
      {"proc/self/cgroup", "1:cpu:/\n0::/\n"},
      {"sys/fs/cgroup/cpu.max", "700000 100000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     2},
    {"a mount point with an escaped space",
     {{"proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
      {"proc/self/cgroup", "0::/a\n"},
      {"cg root/a/cpu.max", "300000 100000\n"}},
     3},
    {"unreadable values are no limit",
     {{"proc/self/mountinfo", V2_MOUNT},
      {"proc/self/cgroup", "0::/a\n"},
      {"sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
      {"sys/fs/cgroup/cpu.max", "100000 0\n"}},
     0},
    {"garbled lines are skipped",
     {{"proc/self/mountinfo", "short line\n- - -\n" + V2_MOUNT},
      {"proc/self/cgroup", "nonsense\n0::/a\n"},
      {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
     1},
};

TEST(CpuBudget, ControlGroupQuotas) {
  // The process id keeps test processes running at the same time out of each other's trees.
  const fs::path base =
      fs::temp_directory_path() / ("velltrace-cpu-budget-" + std::to_string(::getpid()));
  for (const Tree& tree : TREES) {
    SCOPED_TRACE(tree.name);
    // Many cases use the same paths, so a cpu.max left by the previous case could change the next
    // result. The first case has no files and needs an empty directory.
    fs::remove_all(base);
    fs::create_directories(base);
    for (const auto& [path, content] : tree.files) {
      // Paths in the table have no leading slash, because joining an absolute path would replace
      // base instead of extending it.
      const fs::path file = base / path;
      fs::create_directories(file.parent_path());
      // The temporary stream is closed at the end of this statement, so the content is on disk
      // before CgroupCpuLimit reads it.
      std::ofstream(file) << content;
    }
    EXPECT_EQ(vhost::CgroupCpuLimit(base.string()), tree.limit);
  }
  fs::remove_all(base);
}

// A process pinned to one CPU gets one thread, however many the machine has.
TEST(CpuBudget, FollowsAffinity) {
  int count = 0, budget = 0;
  // With pid 0, sched_setaffinity changes only the calling thread. Pinning a thread made for the
  // purpose leaves the test's own thread with its full mask for the checks after the join.
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed ASSERT leaves only the lambda, not the test. The two results then stay 0 and the
    // comparisons with 1 fail as well.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Takes the first CPU the thread is allowed to use, not CPU 0, which may lie outside the mask
    // and could then not be set.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    // Both calls must run on the pinned thread, as its mask is what they are meant to see.
    count = vhost::AffinityCpuCount();
    budget = vhost::CpuBudget();
  });
  pinned.join();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(budget, 1);
  // Here the thread is not pinned, and the result depends on the machine and its quota. Only the
  // bounds can be checked: at least one, and no more than affinity allows.
  EXPECT_GE(vhost::CpuBudget(), 1);
  EXPECT_LE(vhost::CpuBudget(), vhost::AffinityCpuCount());
}

}  // namespace
