// The processors a process may use: its cgroup's CPU quota, read from the
// files cgroup v1 and v2 write.
#include "cores/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

namespace {

// The name becomes the generated test's name, so each must be unique and use only letters, digits
// and underscores.
struct QuotaCase {
  const char* name;
  const char* cpu_max;  // a cgroup v2 cpu.max file
  int cpus;             // what it allows; 0: no limit
};

class CpuMax : public testing::TestWithParam<QuotaCase> {};

// Parses and converts in one go. A cpu.max that fails to parse, such as Empty or TrailingGarbage,
// must still end as 0, meaning no limit.
TEST_P(CpuMax, AllowsWholeProcessorsRoundedUp) {
  const auto [quota, period] = parse_cpu_max(GetParam().cpu_max);
  EXPECT_EQ(cpus_of_quota(quota, period), GetParam().cpus);
}

// Quota over period, rounded up: 50000/100000 = 0.5 gives 1, 150000/100000 = 1.5 gives 2, and
// 40000/10000 = 4 exactly.
INSTANTIATE_TEST_SUITE_P(
    Quotas, CpuMax,
    testing::Values(QuotaCase{"NoLimit", "max 100000\n", 0},
                    QuotaCase{"OneProcessor", "100000 100000\n", 1},
                    QuotaCase{"HalfAProcessor", "50000 100000\n", 1},
                    QuotaCase{"OneAndAHalf", "150000 100000\n", 2},
                    QuotaCase{"FourOfAShortPeriod", "40000 10000", 4}, QuotaCase{"Empty", "", 0},
                    QuotaCase{"OneNumber", "100000", 0}, QuotaCase{"Garbage", "lots 100000", 0},
                    QuotaCase{"TrailingGarbage", "100000x 100000", 0},
                    QuotaCase{"ZeroPeriod", "100000 0", 0},
                    QuotaCase{"NegativeQuota", "-1 100000", 0}),
    [](const testing::TestParamInfo<QuotaCase>& info) { return info.param.name; });

// 250000/100000 = 2.5 processors, rounded up to 3.
TEST(CpuCount, AV1QuotaOfMinusOneSetsNoLimit) {
  EXPECT_EQ(cpus_of_quota(-1, 100000), 0);
  EXPECT_EQ(cpus_of_quota(250000, 100000), 3);
}

TEST(CpuCount, NeverMoreThanTheAffinityMaskAllows) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // At least one processor and never more than the mask grants, whatever quota the cgroup sets.
  EXPECT_GE(usable_cpus(), 1);
  EXPECT_LE(usable_cpus(), CPU_COUNT(&set));
}

}  // namespace
