/*
 * Turns photo sizes into memory costs with one linear formula and uses that cost to choose which
 * uploads go to the background. It also sizes the default budget from the machine's memory or a
 * tighter cgroup limit.
 */
#include "serve/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cores/cpu_count.h"

// A 12,000,000-pixel photo costs 16,777,216 + 240,000,000 = 256,777,216 bytes.
int64_t photo_cost(int64_t pixels) { return (int64_t{16} << 20) + 20 * pixels; }

int64_t upload_cost(const ImageHeader& header, int64_t max_pixels) {
  if (header.pixels < 0) return photo_cost(max_pixels);
  if (header.pixels > max_pixels || header.scans > kMaxJpegScans) return photo_cost(0);
  return photo_cost(header.pixels);
}

bool analysed_in_background(const ImageHeader& header, int64_t max_pixels) {
  // An unknown size is charged at max_pixels, so it goes to the background whenever max_pixels
  // exceeds kBackgroundPixels.
  return upload_cost(header, max_pixels) > photo_cost(kBackgroundPixels);
}

int64_t default_memory_budget() {
  int64_t limit = int64_t{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE);
  // The cgroup's own folder, and its root as a namespaced container shows it.
  for (const auto& [controller, path] : cgroup_paths()) {
    if (controller.empty()) {
      limit = std::min({limit, read_cgroup_limit("/sys/fs/cgroup" + path + "/memory.max"),
                        read_cgroup_limit("/sys/fs/cgroup/memory.max")});
    } else if (controller == "memory") {
      limit = std::min(
          {limit, read_cgroup_limit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"),
           read_cgroup_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes")});
    }
  }
  // The smallest of physical memory and every cgroup limit read, then halved.
  return limit / 2;
}

std::string memory_text(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", bytes / double(int64_t{1} << 30));
  return text;
}
