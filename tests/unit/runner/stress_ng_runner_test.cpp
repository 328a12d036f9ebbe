/*
 * Checks the stress-ng runner's argument building and validation. build_command turns the
 * environment, the load CPUs and the measurement CPUs into an argv. Every test type except cyclic
 * confines the load to the load CPUs, while cyclic runs on the first measurement CPU.
 * validate_test_type accepts only the known types, and validate_load_cpus refuses an empty load
 * set when there are measurement CPUs to protect.
 */
#include "runner_impl/standard_runners/stress_ng_runner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <optional>

namespace tarnwell::runner_impl::standard_runners::stress_ng {
namespace {

// A single parameterized case: its name, environment, load CPUs and expected argv.
struct CommandCase {
  const char* name;
  shared::EnvMap env;
  std::vector<int32_t> loads;
  std::vector<std::string> argv;
};

// Lets gtest print a failing parameter as its name.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
  return os << c.name;
}

class StressNgCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(StressNgCommandTest, BuildsArgumentListFromLoadCpusOnly) {
  const CommandCase& c = GetParam();
  // Measurement CPUs never reach the command.
  EXPECT_EQ(build_command(c.env, c.loads, {8, 9, 10}), c.argv);
}

// Starts from the runner's env_defaults and overrides only the keys given.
shared::EnvMap defaults(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  shared::EnvMap env = definition().env_defaults;
  for (const auto& [k, v] : extra) {
    env[k] = v;
  }
  return env;
}

// Cases: CPU lists are compressed into ranges ("2-5", "0,2"). With no environment at all, the same
// 1h, cpu and 100 defaults still appear. THREAD_FACTOR multiplies the CPU count (2 × 3 = 6), takes
// a leading plus and may be 0. A factor that is not a number, a lone sign, a negative or an
// overflowing one counts as 1. VERBOSE=y puts -v right after the program name. The vm type gets
// --vm with the worker count and no --cpu-load. EXTRA_ARGS are appended after shell splitting, and
// an unbalanced quote appends nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StressNgCommandTest,
    ::testing::Values(
        CommandCase{
            "defaults",
            defaults({}),
            {2, 3, 4, 5},
            {"stress-ng", "-t", "1h", "--taskset", "2-5", "--cpu", "4", "--cpu-load", "100"}},
        CommandCase{
            "nothing_set_at_all",
            {},
            {0, 2},
            {"stress-ng", "-t", "1h", "--taskset", "0,2", "--cpu", "2", "--cpu-load", "100"}},
        CommandCase{
            "thread_factor_multiplies",
            defaults({{"THREAD_FACTOR", "2"}, {"LOAD_PERCENT", "50"}, {"VERBOSE", "y"}}),
            {1, 2, 3},
            {"stress-ng", "-v", "-t", "1h", "--taskset", "1-3", "--cpu", "6", "--cpu-load", "50"}},
        CommandCase{"thread_factor_with_plus",
                    defaults({{"THREAD_FACTOR", "+3"}}),
                    {1},
                    {"stress-ng", "-t", "1h", "--taskset", "1", "--cpu", "3", "--cpu-load", "100"}},
        CommandCase{"thread_factor_zero",
                    defaults({{"THREAD_FACTOR", "0"}}),
                    {1},
                    {"stress-ng", "-t", "1h", "--taskset", "1", "--cpu", "0", "--cpu-load", "100"}},
        CommandCase{
            "thread_factor_not_a_number_is_one",
            defaults({{"THREAD_FACTOR", "abc"}}),
            {1, 2, 3},
            {"stress-ng", "-t", "1h", "--taskset", "1-3", "--cpu", "3", "--cpu-load", "100"}},
        CommandCase{"thread_factor_lone_sign_is_one",
                    defaults({{"THREAD_FACTOR", "+"}}),
                    {4},
                    {"stress-ng", "-t", "1h", "--taskset", "4", "--cpu", "1", "--cpu-load", "100"}},
        CommandCase{"thread_factor_negative_is_one",
                    defaults({{"THREAD_FACTOR", "-2"}}),
                    {4},
                    {"stress-ng", "-t", "1h", "--taskset", "4", "--cpu", "1", "--cpu-load", "100"}},
        CommandCase{"thread_factor_overflow_is_one",
                    defaults({{"THREAD_FACTOR", "99999999999999999999999"}}),
                    {4},
                    {"stress-ng", "-t", "1h", "--taskset", "4", "--cpu", "1", "--cpu-load", "100"}},
        CommandCase{"no_load_cpus_means_no_taskset_and_zero_workers",
                    defaults({}),
                    {},
                    {"stress-ng", "-t", "1h", "--cpu", "0", "--cpu-load", "100"}},
        CommandCase{"other_test_type_has_no_cpu_load",
                    defaults({{"TEST_TYPE", "vm"}, {"DURATION", "30s"}}),
                    {0, 1},
                    {"stress-ng", "-t", "30s", "--taskset", "0-1", "--vm", "2"}},
        CommandCase{"extra_args_split_like_a_shell",
                    defaults({{"EXTRA_ARGS", "--metrics-brief --log-file '/tmp/a b.log'"}}),
                    {0},
                    {"stress-ng", "-t", "1h", "--taskset", "0", "--cpu", "1", "--cpu-load", "100",
                     "--metrics-brief", "--log-file", "/tmp/a b.log"}},
        CommandCase{
            "unsplittable_extra_args_add_nothing",
            defaults({{"EXTRA_ARGS", "\"--open"}}),
            {0},
            {"stress-ng", "-t", "1h", "--taskset", "0", "--cpu", "1", "--cpu-load", "100"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST(StressNgCommandTest, CyclicMeasuresOnTheFirstMeasurementCpuWithRoomForEverySample) {
  const std::vector<std::string> cyclic = {"--cyclic",       "1",       "--cyclic-policy", "fifo",
                                           "--cyclic-sleep", "1000000", "--cyclic-dist",   "1000"};
  // Builds the expected argv as the head, then the fixed cyclic options, then the tail.
  auto expect = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), cyclic.begin(), cyclic.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Cyclic ignores the load CPUs and pins to 3, the first measurement CPU. Two minutes is 120000
  // ms, giving 121000 samples, one per millisecond plus 1000 more. Two days is 172800000 ms, past
  // the 100000000 cap.
  EXPECT_EQ(build_command(defaults({{"TEST_TYPE", "cyclic"}, {"DURATION", "2m"}}), {0}, {3, 5}),
            expect({"stress-ng", "-t", "2m", "--taskset", "3"}, {"--cyclic-samples", "121000"}));
  // One sample per millisecond of a day is beyond stress-ng's limit: capped there.
  EXPECT_EQ(build_command(defaults({{"TEST_TYPE", "cyclic"}, {"DURATION", "2d"}}), {}, {}),
            expect({"stress-ng", "-t", "2d"}, {"--cyclic-samples", "100000000"}));
  // A duration this runner cannot read leaves stress-ng's default sample count.
  EXPECT_EQ(build_command(defaults({{"TEST_TYPE", "cyclic"}, {"DURATION", "1.5h"}}), {0}, {1}),
            expect({"stress-ng", "-t", "1.5h", "--taskset", "1"}, {}));
}

TEST(StressNgValidateTest, AcceptsExactlyTheValidTestTypes) {
  for (const char* ok :
       {"cpu", "numa", "cache", "vm", "shm", "malloc", "pageswap", "mmaptorture", "cyclic"}) {
    EXPECT_TRUE(validate_test_type({{"TEST_TYPE", ok}}).has_value()) << ok;
  }
  EXPECT_TRUE(validate_test_type({}).has_value()) << "unset means cpu";

  // The match is exact: wrong case, an empty value and a leading blank are all refused.
  for (const char* bad : {"CPU", "", "io", " cpu"}) {
    auto result = validate_test_type({{"TEST_TYPE", bad}});
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().message,
              "Invalid TEST_TYPE, should be one of: "
              "[cpu,numa,cache,vm,shm,malloc,pageswap,mmaptorture]")
        << bad;
  }
}

TEST(StressNgLoadCpusTest, EmptyLoadSetIsRefusedOnlyWhenMeasurementCpusAreSet) {
  const std::string refused =
      "ERROR: stress-ng has no load CPUs while the measurement CPUs are 2-3; refusing to run, "
      "since a worker count of 0 would load every CPU, the measurement CPUs included";
  struct Case {
    const char* label;
    shared::EnvMap env;
    std::vector<int32_t> load, measurement;
    std::optional<std::string> error;
  };
  // Measurement CPUs count whether they come from MEASUREMENT_CPUS or from the partition. The
  // cyclic type is exempt because it measures on those CPUs itself.
  const Case cases[] = {
      {"loads present", {{"MEASUREMENT_CPUS", "2-3"}}, {0, 1}, {2, 3}, std::nullopt},
      {"nothing to protect", {}, {}, {}, std::nullopt},
      {"MEASUREMENT_CPUS set", {{"MEASUREMENT_CPUS", "2-3"}}, {}, {}, refused},
      {"measurement from the partition", {}, {}, {2, 3}, refused},
      {"cyclic measures there", {{"TEST_TYPE", "cyclic"}}, {}, {2, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = validate_load_cpus(c.env, c.load, c.measurement);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error().message, *c.error) << c.label;
    } else {
      EXPECT_TRUE(result.has_value()) << c.label;
    }
  }
  // The hook must be set in hooks() for validate_load_cpus to take effect.
  EXPECT_TRUE(hooks().validate_cpus) << "the engine must call it";
}

}  // namespace
}  // namespace tarnwell::runner_impl::standard_runners::stress_ng
