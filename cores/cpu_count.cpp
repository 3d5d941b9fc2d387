/*
 * Counts the processors this process may use: its affinity mask, or the hardware thread count when
 * the mask cannot be read, lowered to the smallest CPU quota set by its own cgroup or any cgroup
 * above it, for v1 cpu controllers and v2 alike. The count is computed once, during static
 * initialisation, and usable_cpus returns that constant. The helpers turn /proc/self/cgroup lines,
 * v1 quota and period files and v2 cpu.max text into quota and period pairs, where a quota of 0
 * means no limit.
 */
#include "cores/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A missing file gives an empty string, which parse_cpu_max reads as no limit.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `path` and each folder above it, up to the hierarchy's root.
std::vector<std::string> path_and_parents(std::string path) {
  std::vector<std::string> found{path};
  while (!path.empty() && path != "/") {
    const size_t slash = path.rfind('/');
    // For "/a/b" the list is "/a/b", "/a", "/"; a path without a slash goes straight to "/".
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    found.push_back(path);
  }
  return found;
}

// The fewest processors any cgroup above this process lets it use; 0 where
// none sets a quota.
int cgroup_cpus() {
  int fewest = 0;
  auto bound = [&fewest](int cpus) {
    if (cpus > 0) fewest = fewest == 0 ? cpus : std::min(fewest, cpus);
  };
  for (const auto& [controllers, path] : cgroup_paths()) {
    // Wrapping both sides in commas matches "cpu" only as a whole name, so "cpu,cpuacct" counts
    // but "cpuset" does not; v2's line has an empty list.
    const bool v1 = ("," + controllers + ",").find(",cpu,") != std::string::npos;
    if (!controllers.empty() && !v1) continue;
    for (const std::string& folder : path_and_parents(path)) {
      const std::string base = (v1 ? "/sys/fs/cgroup/cpu" : "/sys/fs/cgroup") + folder;
      if (v1) {
        // A v1 quota of -1 reads as INT64_MAX and becomes 0, which cpus_of_quota treats as no
        // limit.
        const int64_t quota = read_cgroup_limit(base + "/cpu.cfs_quota_us");
        bound(cpus_of_quota(quota == INT64_MAX ? 0 : quota,
                            read_cgroup_limit(base + "/cpu.cfs_period_us")));
      } else {
        const auto [quota, period] = parse_cpu_max(read_text(base + "/cpu.max"));
        bound(cpus_of_quota(quota, period));
      }
    }
  }
  return fewest;
}

int count_usable_cpus() {
  cpu_set_t set;
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0
                 ? CPU_COUNT(&set)
                 : static_cast<int>(std::thread::hardware_concurrency());
  const int quota = cgroup_cpus();
  // A quota only ever lowers the count, or replaces one that is not positive.
  if (quota > 0 && (cpus <= 0 || quota < cpus)) cpus = quota;
  return std::max(1, cpus);
}

// Before main: before any worker process is forked and confined.
const int kUsableCpus = count_usable_cpus();

}  // namespace

int usable_cpus() { return kUsableCpus; }

int cpus_of_quota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0 || period == INT64_MAX) return 0;
  // Rounds up: a quota of 150000 per 100000 gives 2; the cap keeps the int cast in range.
  const int64_t cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<int64_t>(cpus, 1 << 20));
}

std::pair<int64_t, int64_t> parse_cpu_max(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max") return {0, 0};
  try {
    size_t used = 0;
    const int64_t value = std::stoll(quota, &used);
    // A quota with trailing characters gives 0 but keeps the period; stoll throws when there are
    // no digits or the value is out of range.
    return used == quota.size() ? std::make_pair(value, period)
                                : std::make_pair(int64_t{0}, period);
  } catch (const std::exception&) {
    return {0, 0};
  }
}

std::vector<std::pair<std::string, std::string>> cgroup_paths() {
  std::vector<std::pair<std::string, std::string>> found;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Lines read "id:controllers:path"; a line with fewer than two colons is skipped.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    found.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  return found;
}

int64_t read_cgroup_limit(const std::string& path) {
  std::ifstream in(path);
  long long value = 0;
  return in >> value && value > 0 ? value : INT64_MAX;  // "max" reads as no number
}
