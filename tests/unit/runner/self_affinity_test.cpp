// Where the runner's own threads go once the tool runs, on a fake process.

#include "runner_impl/self_affinity.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tarnwell::runner_impl {
namespace {

struct FakeProcess {
  shared::CpuSet allowed;
  std::vector<pid_t> tids{10, 11, 12};
  std::map<pid_t, shared::CpuSet> moved;
  pid_t refuses = 0;  // a thread whose move fails

  ThreadAffinityOs os() {
    return ThreadAffinityOs{
        [this]() -> std::expected<shared::CpuSet, std::string> { return allowed; },
        [this] { return tids; },
        [this](pid_t tid, const shared::CpuSet& cpus) -> std::expected<void, std::string> {
          if (tid == refuses)
            return std::unexpected(std::string("Operation not permitted"));
          moved[tid] = cpus;
          return {};
        }};
  }
};

TEST(KeepRunnerOffMeasurementCpus, MovesEveryThreadToTheOtherAllowedCpus) {
  struct Case {
    const char* name;
    shared::CpuSet allowed, measurement, want;  // want empty: nothing moves
  };
  const Case cases[] = {
      {"two CPUs, measurement on 1", {0, 1}, {1}, {0}},
      {"a pod confined to 2-5 measuring on 4-5", {2, 3, 4, 5}, {4, 5}, {2, 3}},
      {"measurement CPUs outside the allowed set", {0, 1}, {3}, {}},
      {"every allowed CPU measures: nowhere else to go", {1}, {1}, {}},
      {"no measurement CPUs", {0, 1}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeProcess p;
    p.allowed = c.allowed;
    const auto lines = keep_runner_off_measurement_cpus(c.measurement, p.os());
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_TRUE(p.moved.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(p.moved, (std::map<pid_t, shared::CpuSet>{{10, c.want}, {11, c.want}, {12, c.want}}))
        << c.name;
  }

  FakeProcess p;
  p.allowed = {0, 1};
  p.refuses = 11;
  EXPECT_EQ(keep_runner_off_measurement_cpus({1}, p.os()),
            (std::vector<std::string>{
                "INFO: runner threads moved to CPUs 0, off the measurement CPUs 1 (the tool "
                "keeps 0-1; RUNNER_SELF_AFFINITY=n leaves them there)",
                "WARNING: runner thread 11 stays on CPUs 0-1: Operation not permitted"}));
}

TEST(KeepRunnerOffMeasurementCpus, SettingTurnsItOff) {
  EXPECT_FALSE(runner_self_affinity_hook({{"RUNNER_SELF_AFFINITY", "n"}}, {1}, {}));
  EXPECT_TRUE(runner_self_affinity_hook({{"RUNNER_SELF_AFFINITY", "y"}}, {1}, {}));
  EXPECT_TRUE(runner_self_affinity_hook({}, {1}, {}));
}

}  // namespace
}  // namespace tarnwell::runner_impl
