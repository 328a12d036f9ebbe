#include "runner_impl/cpu_service.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwell::runner_impl {
namespace {

using shared::CpuSet;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Lines {
  std::vector<std::string> lines;
  shared::MessageSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TextSource text(std::string content) {
  return [content]() -> std::expected<std::string, std::string> { return content; };
}

TextSource unreadable(std::string why = "Permission denied") {
  return [why]() -> std::expected<std::string, std::string> { return std::unexpected(why); };
}

// ---- isolated CPUs from the kernel command line ----------------------------------------------

struct CmdlineCase {
  const char* cmdline;
  CpuSet expected;
};

class IsolatedCpusTest : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(IsolatedCpusTest, ReadsTheCpuPiecesOfTheCommandLine) {
  Lines out;
  EXPECT_EQ(get_isolated_cpus_from_reader(text(GetParam().cmdline), out.sink()),
            GetParam().expected)
      << "cmdline: " << GetParam().cmdline;
  EXPECT_THAT(out.lines, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsolatedCpusTest,
    ::testing::Values(
        CmdlineCase{"BOOT_IMAGE=/vmlinuz ro isolcpus=nohz,domain,2-5 quiet\n", {2, 3, 4, 5}},
        CmdlineCase{"ro isolcpus=managed_irq\n", {}}, CmdlineCase{"ro quiet\n", {}},
        CmdlineCase{"ro isolated_cpus=3\n", {3}},
        CmdlineCase{"isolated_cpus=7 isolcpus=1", {1}},   // isolcpus= wins wherever it is
        CmdlineCase{"isolcpus=3-\n", {}},                 // malformed range: nothing, no error
        CmdlineCase{"isolcpus=1,2-10:2/5,,8\n", {1, 8}},  // stride form dropped whole
        CmdlineCase{"isolcpus=0,70000", {}},              // out of range: nothing
        CmdlineCase{"isolcpus=", {}}));

TEST(IsolatedCpus, UnreadableCommandLineIsReportedAndEmpty) {
  Lines out;
  EXPECT_THAT(get_isolated_cpus_from_reader(unreadable(), out.sink()), IsEmpty());
  EXPECT_THAT(out.lines, ElementsAre("Error getting isolated CPUs: could not read cmdline"));
}

// ---- all CPUs from /proc/cpuinfo -------------------------------------------------------------

TEST(AllCpus, CountsProcessorLinesAsPositions) {
  Lines out;
  // Ids are positions, not the numbers printed; CRLF line ends are tolerated.
  const std::string cpuinfo =
      "processor\t: 4\r\nmodel name\t: x\r\n\r\nprocessor\t: 9\r\n  processor : 1\nprocessor";
  EXPECT_EQ(get_all_cpus_from_reader(
                text(cpuinfo), [] { return std::optional<int>(64); }, out.sink()),
            (CpuSet{0, 1, 2}));
  EXPECT_THAT(out.lines, IsEmpty());
}

TEST(AllCpus, UnreadableCpuinfoFallsBackToTheAvailableCount) {
  Lines out;
  EXPECT_EQ(get_all_cpus_from_reader(
                unreadable("No such file or directory"), [] { return std::optional<int>(3); },
                out.sink()),
            (CpuSet{0, 1, 2}));
  EXPECT_THAT(out.lines, ElementsAre("Error getting CPU count: No such file or directory"));

  EXPECT_EQ(get_all_cpus_from_reader(
                unreadable(), [] { return std::optional<int>(); }, out.sink()),
            (CpuSet{0}));
}

TEST(AllCpus, RealHostHasCpus) {
  // /proc files report size zero; reading them by size would find no processor at all.
  Lines out;
  EXPECT_THAT(get_all_cpus(out.sink()), ::testing::Not(IsEmpty()));
  EXPECT_THAT(out.lines, IsEmpty());
}

// ---- partitioning ----------------------------------------------------------------------------

struct PartitionCase {
  const char* label;
  shared::EnvMap env;
  CpuSet isolated;
  std::optional<CpuPartition> expected;  // nullopt: an error is expected
  std::string error;
  std::vector<std::string> lines;
};

class PartitionTest : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, SplitsAsConfigured) {
  const PartitionCase& c = GetParam();
  Lines out;
  const CpuReader all = [](const shared::MessageSink&) { return CpuSet{0, 1, 2, 3, 4, 5, 6, 7}; };
  const CpuReader isolated = [&c](const shared::MessageSink&) { return c.isolated; };
  auto result = partition_cpus_by_type(c.env, out.sink(), all, isolated);
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->load, c.expected->load);
    EXPECT_EQ(result->measurement, c.expected->measurement);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(out.lines, c.lines);
}

const std::vector<std::string> k_isol_2_5_lines = {
    "Partitioning CPUs by ISOL:", "Load CPUs: [0, 1, 6, 7]", "Measurement CPUs: [2, 3, 4, 5]"};
const CpuSet k_all = {0, 1, 2, 3, 4, 5, 6, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionTest,
    ::testing::Values(
        PartitionCase{"isol",
                      {{"PARTITION", "y"}, {"PARTITION_TYPE", "ISOL"}},
                      {2, 3, 4, 5},
                      CpuPartition{{0, 1, 6, 7}, {2, 3, 4, 5}},
                      "",
                      k_isol_2_5_lines},
        PartitionCase{"isol_without_isolated_cpus",
                      {{"PARTITION_TYPE", "ISOL"}},
                      {},
                      CpuPartition{k_all, k_all},
                      "",
                      {"Partitioning CPUs by ISOL:",
                       "No isolated CPUs found in /proc/cmdline. Using all CPUs for both loads "
                       "and measurements."}},
        PartitionCase{"isol_beyond_counted_cpus",
                      {{"PARTITION_TYPE", " isol "}},
                      {7, 12},
                      CpuPartition{{0, 1, 2, 3, 4, 5, 6}, {7, 12}},
                      "",
                      {"Partitioning CPUs by ISOL:", "Load CPUs: [0, 1, 2, 3, 4, 5, 6]",
                       "Measurement CPUs: [7, 12]"}},
        PartitionCase{
            "custom_lower_case_with_blanks_load_only",
            {{"PARTITION_TYPE", "  custom\t"}, {"LOAD_CPUS", "0-1"}},
            {2, 3},
            CpuPartition{{0, 1}, {}},
            "",
            {"Partitioning CPUs by CUSTOM:", "Load CPUs: [0, 1]", "Measurement CPUs: []"}},
        PartitionCase{
            "custom_both",
            {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "4,0-1"}, {"MEASUREMENT_CPUS", "2-3"}},
            {},
            CpuPartition{{0, 1, 4}, {2, 3}},
            "",
            {"Partitioning CPUs by CUSTOM:", "Load CPUs: [0, 1, 4]", "Measurement CPUs: [2, 3]"}},
        PartitionCase{"custom_nothing_given",
                      {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", ""}},
                      {},
                      std::nullopt,
                      "at least one of LOAD_CPUS or MEASUREMENT_CPUS must be specified for "
                      "CUSTOM partitioning.",
                      {"Partitioning CPUs by CUSTOM:",
                       "Error: at least one of LOAD_CPUS or MEASUREMENT_CPUS must be specified "
                       "for CUSTOM partitioning."}},
        PartitionCase{"custom_bad_load",
                      {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "abc"}},
                      {},
                      std::nullopt,
                      "Invalid LOAD_CPUS: Invalid CPU token: abc",
                      {"Partitioning CPUs by CUSTOM:"}},
        PartitionCase{
            "custom_bad_measurement",
            {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "1-70000"}},
            {},
            std::nullopt,
            "Invalid MEASUREMENT_CPUS: CPU id 70000 exceeds maximum (65536)",
            {"Partitioning CPUs by CUSTOM:"}},
        PartitionCase{"disabled_ignores_unknown_type",
                      {{"PARTITION", "n"}, {"PARTITION_TYPE", "bogus"}},
                      {2},
                      CpuPartition{k_all, k_all},
                      "",
                      {"CPU partitioning disabled. Using all CPUs for both loads and "
                       "measurements."}},
        PartitionCase{"unknown_type_upper_cased",
                      {{"PARTITION_TYPE", " numa "}},
                      {2},
                      std::nullopt,
                      "Unknown PARTITION_TYPE: NUMA",
                      {"Error: Unknown PARTITION_TYPE: NUMA"}},
        PartitionCase{"missing_type_is_unknown",
                      {},
                      {2},
                      std::nullopt,
                      "Unknown PARTITION_TYPE: ",
                      {"Error: Unknown PARTITION_TYPE: "}}),
    [](const ::testing::TestParamInfo<PartitionCase>& info) { return info.param.label; });

}  // namespace
}  // namespace tarnwell::runner_impl
