// How many processors this process may use, and its cgroups' limits, which
// every default that depends on cores follows: a Slurm job's or taskset's
// share of a node, or a container's CPU quota, not the whole machine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The processors this process may run on (its affinity mask), bounded by the
// CPU quota of its cgroup and of every cgroup above it (v1 or v2), rounded
// up; at least 1. Read once, when the program starts, so that a worker
// process confined later gets the same count without opening a file.
int usable_cpus();

// The processors a quota of `quota` microseconds in every `period` lets a
// process keep busy, rounded up; 0 where it sets no limit (quota <= 0).
int cpus_of_quota(int64_t quota, int64_t period);

// The quota and period of a cgroup v2 cpu.max file ("max 100000" or
// "200000 100000"); a quota of 0 where it sets no limit or cannot be read.
std::pair<int64_t, int64_t> parse_cpu_max(const std::string& text);

// This process's cgroup paths, by controller list ("" for cgroup v2), as
// /proc/self/cgroup gives them.
std::vector<std::pair<std::string, std::string>> cgroup_paths();

// The number a cgroup limit file holds; INT64_MAX for "max", for no file
// or for no positive number.
int64_t read_cgroup_limit(const std::string& path);
