/*
 * Works out how many threads are worth running, as the smaller of the affinity count and the
 * control group's CPU quota. CpuBudget combines the two; CgroupCpuLimit matches the process's
 * groups to the places they are mounted, then reads the quota files from the group's folder up to
 * the mount point. Throughout, a count of 0 stands for no known limit, which is why counts are
 * merged with Tighter and not with a plain minimum. Files that cannot be read leave the limit as
 * it was.
 */
#include "host/cpu_budget.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace vhost {
namespace {

struct Mount {
  std::string root;   // the part of the group tree mounted here
  std::string point;  // where
  std::string type;   // cgroup2 or cgroup
  std::string options;
};

// Mount fields escape space, tab, newline and backslash as octal.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps an octal escape within one byte: \040 gives 0 * 64 + 4 * 8
    // + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Mount> CgroupMounts(const std::string& root) {
  std::vector<Mount> mounts;
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // id parent dev root point options [optional...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), "-");
    // The optional fields vary in number, so type and options are found from the dash: it, type,
    // source and options make four words.
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    Mount m{Unescape(f[3]), Unescape(f[4]), dash[1], dash[3]};
    if (m.type == "cgroup2" || m.type == "cgroup") mounts.push_back(m);
  }
  return mounts;
}

bool HasToken(const std::string& list, const std::string& token) {
  std::istringstream in(list);
  for (std::string t; std::getline(in, t, ',');) {
    // Whole names are compared, so cpu does not match cpuset or cpuacct.
    if (t == token) return true;
  }
  return false;
}

// Reads whole numbers from a file's first line; "max" reads as -1.
std::vector<int64_t> ReadNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<int64_t> out;
  for (std::string w; in >> w;) {
    if (w == "max") {
      out.push_back(-1);
      continue;
    }
    try {
      size_t used = 0;
      const long long v = std::stoll(w, &used);
      // A word that is only partly a number, such as 100x, ends the reading; the numbers before it
      // are kept.
      if (used != w.size()) break;
      out.push_back(v);
    } catch (...) {
      break;
    }
  }
  return out;
}

int CoresOf(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up: a quota of 150000 in a period of 100000 gives 249999 / 100000 = 2 cores. The cap
  // keeps the cast to int in range.
  const int64_t cores = (quota + period - 1) / period;
  return static_cast<int>(std::min<int64_t>(cores, 1 << 20));
}

// The folder of group `path` under a mount, and every folder above it up to
// the mount point.
std::vector<std::string> GroupFolders(const Mount& mount, std::string path) {
  if (path.compare(0, 3, "/..") == 0) path = "/";  // a group outside our namespace
  // With mount root /a and path /a/b, what is left is /b, to be looked up below the mount point.
  if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0) {
    path = path.substr(mount.root.size());
  }
  std::vector<std::string> folders;
  std::string dir = mount.point + (path == "/" ? "" : path);
  for (;;) {
    folders.push_back(dir);
    // For mount point /m and path /a/b the folders are /m/a/b, /m/a and /m.
    if (dir.size() <= mount.point.size()) break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return folders;
}

int Tighter(int a, int b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

int AffinityCpuCount() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  int n = 0;
  // Each step clears the lowest set bit, so a mask of 1011 in binary takes three steps.
  for (; process; process &= process - 1) ++n;
  return n;
#else
  // The kernel refuses a mask smaller than its own, so larger sizes are tried until the call
  // succeeds or the size passes 65536.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return n;
  }
  return 0;
#endif
}

int CgroupCpuLimit(const std::string& root) {
  const std::vector<Mount> mounts = CgroupMounts(root);
  if (mounts.empty()) return 0;
  int limit = 0;
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // hierarchy-id:controllers:path, the controllers empty for v2.
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    const bool v2 = controllers.empty();
    if (!v2 && !HasToken(controllers, "cpu")) continue;
    for (const Mount& m : mounts) {
      if (v2 ? m.type != "cgroup2" : (m.type != "cgroup" || !HasToken(m.options, "cpu"))) {
        continue;
      }
      // A group can use no more than the groups above it allow, so the tightest quota on the way
      // up counts.
      for (const std::string& dir : GroupFolders(m, path)) {
        if (v2) {
          // The file holds quota then period: "200000 100000" gives 2 cores, while "max 100000"
          // reads as -1 and sets no limit.
          const std::vector<int64_t> max = ReadNumbers(root + dir + "/cpu.max");
          if (max.size() >= 2) limit = Tighter(limit, CoresOf(max[0], max[1]));
        } else {
          const std::vector<int64_t> quota = ReadNumbers(root + dir + "/cpu.cfs_quota_us");
          const std::vector<int64_t> period = ReadNumbers(root + dir + "/cpu.cfs_period_us");
          if (!quota.empty() && !period.empty()) {
            limit = Tighter(limit, CoresOf(quota[0], period[0]));
          }
        }
      }
    }
  }
  return limit;
}

int CpuBudget() {
  int n = AffinityCpuCount();
  // hardware_concurrency may answer 0 as well; the quota then decides alone, and without one the
  // result is 1.
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  n = Tighter(std::max(n, 0), CgroupCpuLimit(""));
  return std::max(1, n);
}

}  // namespace vhost
