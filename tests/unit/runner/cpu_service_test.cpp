/*
 * Tests CPU discovery and partitioning by handing the code fake readers instead of /proc and /sys.
 * Each test checks the CPU set it gets back and the exact lines sent to a capturing sink.
 * Parameter tables cover kernel command line parsing, processor counting, online CPU lists read
 * from a fabricated root, and partitioning driven by the environment: ISOL, CUSTOM, AFFINITY or
 * disabled. The real-host tests only check that some CPU, or CPU 0, is found. The cgroup test
 * rewrites one root tree step by step so that each lookup falls through to the next source.
 */
#include "runner_impl/cpu_service.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/fs.hpp"

namespace tarnwell::runner_impl {
namespace {

using shared::CpuSet;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects every message sent to its sink so a test can compare the whole output in order. The
// sink captures this, so the Lines object must outlive every call given the sink.
struct Lines {
  std::vector<std::string> lines;
  shared::MessageSink sink() {
    // Copies each view into a std::string at once, because the viewed text need not outlive the
    // call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// Builds a reader that returns the same content on every call. The content is captured by value,
// so the caller's string may go away.
TextSource text(std::string content) {
  return [content]() -> std::expected<std::string, std::string> { return content; };
}

// Builds a reader that always fails with the given reason. For the command line that reason does
// not reach the reported line; for cpuinfo it does.
TextSource unreadable(std::string why = "Permission denied") {
  return [why]() -> std::expected<std::string, std::string> { return std::unexpected(why); };
}

// ---- isolated CPUs from the kernel command line ----------------------------------------------

struct CmdlineCase {
  const char* cmdline;
  CpuSet expected;
};

// Each parameter is one kernel command line and the CPU set it must yield.
class IsolatedCpusTest : public ::testing::TestWithParam<CmdlineCase> {};

// Every case, malformed or out of range included, must parse without sending a single line to the
// sink.
TEST_P(IsolatedCpusTest, ReadsTheCpuPiecesOfTheCommandLine) {
  Lines out;
  EXPECT_EQ(get_isolated_cpus_from_reader(text(GetParam().cmdline), out.sink()),
            GetParam().expected)
      << "cmdline: " << GetParam().cmdline;
  EXPECT_THAT(out.lines, IsEmpty());
}

// Flag words such as nohz, domain and managed_irq add no CPUs, and isolated_cpus= is used only
// when isolcpus= is absent. In the stride case, 2-10:2/5 takes the first 2 of each group of 5,
// giving 2,3 and 7,8. The empty item is skipped and the repeated 8 counts once. One id out of
// range voids the whole list, not just that id.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsolatedCpusTest,
    ::testing::Values(
        CmdlineCase{"BOOT_IMAGE=/vmlinuz ro isolcpus=nohz,domain,2-5 quiet\n", {2, 3, 4, 5}},
        CmdlineCase{"ro isolcpus=managed_irq\n", {}}, CmdlineCase{"ro quiet\n", {}},
        CmdlineCase{"ro isolated_cpus=3\n", {3}},
        CmdlineCase{"isolated_cpus=7 isolcpus=1", {1}},  // isolcpus= wins wherever it is
        CmdlineCase{"isolcpus=3-\n", {}},                // malformed range: nothing, no error
        CmdlineCase{"isolcpus=1,2-10:2/5,,8\n", {1, 2, 3, 7, 8}},  // the kernel's stride form
        CmdlineCase{"ro -- isolcpus=2-3\n", {}},  // after "--" the words are init's
        CmdlineCase{"isolcpus=0,70000", {}},      // out of range: nothing
        CmdlineCase{"isolcpus=", {}}));

// A failed read yields an empty set and exactly one fixed message.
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
  // The printed numbers 4, 9 and 1 are ignored, and the result is 0 up to the count less one. The
  // fallback of 64 is not consulted once cpuinfo was read.
  EXPECT_EQ(get_all_cpus_from_reader(
                text(cpuinfo), [] { return std::optional<int>(64); }, out.sink()),
            (CpuSet{0, 1, 2}));
  EXPECT_THAT(out.lines, IsEmpty());
}

// When cpuinfo cannot be read, the fallback count 3 gives {0, 1, 2}, and the reader's reason
// appears in the message.
TEST(AllCpus, UnreadableCpuinfoFallsBackToTheAvailableCount) {
  Lines out;
  EXPECT_EQ(get_all_cpus_from_reader(
                unreadable("No such file or directory"), [] { return std::optional<int>(3); },
                out.sink()),
            (CpuSet{0, 1, 2}));
  EXPECT_THAT(out.lines, ElementsAre("Error getting CPU count: No such file or directory"));

  // With neither cpuinfo nor a fallback count, the result is the single CPU 0, never an empty set.
  EXPECT_EQ(get_all_cpus_from_reader(
                unreadable(), [] { return std::optional<int>(); }, out.sink()),
            (CpuSet{0}));
}

TEST(AllCpus, RealHostHasCpus) {
  // /proc files report size zero; reading them by size would find no processor at all.
  Lines out;
  // Needs a readable /proc/cpuinfo, since the next line demands that no error was reported.
  EXPECT_THAT(get_all_cpus(out.sink()), ::testing::Not(IsEmpty()));
  EXPECT_THAT(out.lines, IsEmpty());
}

// ---- online CPUs from a fabricated /sys and /proc tree
// -------------------------------------------

struct OnlineCase {
  const char* label;
  std::optional<std::string> online;   // sys/devices/system/cpu/online; nullopt: absent
  std::optional<std::string> cpuinfo;  // proc/cpuinfo; nullopt: absent
  // nullopt means that neither file yields a set.
  std::optional<CpuSet> expected;
};

class OnlineCpusTest : public ::testing::TestWithParam<OnlineCase> {};

// The files exist only under a temporary root, and read_online_cpus resolves sys/ and proc/
// beneath that root.
TEST_P(OnlineCpusTest, ReadsSysThenFallsBackToCpuinfo) {
  const OnlineCase& c = GetParam();
  auto root = shared::TempDir::create("online-");
  ASSERT_TRUE(root.has_value());
  // Absent content writes no file at all, so absence is tested rather than an empty file.
  const auto put = [&](const char* rel, const std::optional<std::string>& content) {
    if (!content)
      return;
    const auto path = root->path() / rel;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before anything
    // reads the file.
    std::ofstream(path) << *content;
  };
  put("sys/devices/system/cpu/online", c.online);
  put("proc/cpuinfo", c.cpuinfo);
  EXPECT_EQ(read_online_cpus(root->path()), c.expected);
}

// The sys list wins even when cpuinfo counts fewer CPUs. Text in the sys file that does not parse
// falls back to cpuinfo rather than failing.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineCpusTest,
    ::testing::Values(
        // Offline CPUs leave holes that a processor count cannot show.
        OnlineCase{"sys_list_with_a_hole", "0-3,6\n", "processor : 0\nprocessor : 1\n",
                   CpuSet{0, 1, 2, 3, 6}},
        OnlineCase{"cpuinfo_when_sys_is_absent", std::nullopt,
                   "processor : 0\nflags : x\nprocessor : 1\n", CpuSet{0, 1}},
        OnlineCase{"cpuinfo_when_sys_does_not_parse", "garbage\n", "processor : 0\n", CpuSet{0}},
        OnlineCase{"nothing_readable", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Runs against the real root and expects CPU 0 as the first element.
TEST(OnlineCpus, RealHostHasCpuZero) {
  const auto online = read_online_cpus("/");
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(online->front(), 0);
}

// ---- partitioning ----------------------------------------------------------------------------

struct PartitionCase {
  const char* label;
  shared::EnvMap env;
  // What the isolated reader returns, whatever the environment says.
  CpuSet isolated;
  std::optional<CpuPartition> expected;  // nullopt: an error is expected
  std::string error;
  // Every line the sink must receive, in order.
  std::vector<std::string> lines;
  std::optional<CpuSet> online;  // what the online reader reports; nullopt: cannot tell
};

class PartitionTest : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, SplitsAsConfigured) {
  const PartitionCase& c = GetParam();
  Lines out;
  // Every case sees the same eight CPUs, 0-7. The other readers capture the case by reference,
  // which outlives the call.
  const CpuReader all = [](const shared::MessageSink&) { return CpuSet{0, 1, 2, 3, 4, 5, 6, 7}; };
  const CpuReader isolated = [&c](const shared::MessageSink&) { return c.isolated; };
  const OnlineCpuReader online = [&c] { return c.online; };
  auto result = partition_cpus_by_type(c.env, out.sink(), all, isolated, online);
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->load, c.expected->load);
    EXPECT_EQ(result->measurement, c.expected->measurement);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  // Compared exactly, so an extra or missing message fails even when the partition is right.
  EXPECT_EQ(out.lines, c.lines);
}

// The expected output for isolated 2-5 among CPUs 0-7: load takes what isolation leaves, 0, 1, 6
// and 7.
const std::vector<std::string> k_isol_2_5_lines = {
    "Partitioning CPUs by ISOL:", "Load CPUs: [0, 1, 6, 7]", "Measurement CPUs: [2, 3, 4, 5]"};
const CpuSet k_all = {0, 1, 2, 3, 4, 5, 6, 7};

// PARTITION_TYPE is trimmed and upper-cased, so " isol " and "  custom\t" work and " numa " is
// reported as NUMA. Partitioning runs without PARTITION set, and PARTITION=n skips even a bogus
// type. An isolated CPU beyond the counted ones, such as 12, is still measured. CUSTOM lists come
// out sorted (4,0-1 gives 0, 1, 4), and a list left out stays empty. A parse error is returned
// without an "Error:" line, whereas a missing list or an unknown type is also echoed with one.
// Offline CPUs are reported in range form: 2-5,8 against online 0-3 names 4-5,8.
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
                       "Measurement CPUs: [7, 12]"},
                      // isolcpus= is taken as written; the isolation audit flags CPU 12.
                      k_all},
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
        // A reversed range parses to nothing; a list that was given must select something.
        PartitionCase{
            "custom_reversed_range_selects_no_cpu",
            {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "3-1"}},
            {},
            std::nullopt,
            "Invalid MEASUREMENT_CPUS: '3-1' selects no CPU",
            {"Partitioning CPUs by CUSTOM:"},
            k_all},
        PartitionCase{"custom_blanks_and_commas_select_no_cpu",
                      {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", " , "}},
                      {},
                      std::nullopt,
                      "Invalid LOAD_CPUS: ' , ' selects no CPU",
                      {"Partitioning CPUs by CUSTOM:"}},
        PartitionCase{
            "custom_cpus_not_online",
            {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0-1"}, {"MEASUREMENT_CPUS", "2-5,8"}},
            {},
            std::nullopt,
            "Invalid MEASUREMENT_CPUS: '2-5,8' names CPUs that are not online on this "
            "host: 4-5,8 (online: 0-3)",
            {"Partitioning CPUs by CUSTOM:"},
            CpuSet{0, 1, 2, 3}},
        PartitionCase{"custom_load_not_online_with_a_hole",
                      {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0-2"}},
                      {},
                      std::nullopt,
                      "Invalid LOAD_CPUS: '0-2' names CPUs that are not online on this host: 1 "
                      "(online: 0,2-3)",
                      {"Partitioning CPUs by CUSTOM:"},
                      CpuSet{0, 2, 3}},
        PartitionCase{
            "custom_online_cpus_pass",
            {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0-1"}, {"MEASUREMENT_CPUS", "3"}},
            {},
            CpuPartition{{0, 1}, {3}},
            "",
            {"Partitioning CPUs by CUSTOM:", "Load CPUs: [0, 1]", "Measurement CPUs: [3]"},
            CpuSet{0, 1, 2, 3}},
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

// ---- AFFINITY: the CPUs of the process's own cpuset ------------------------------------------

struct AffinityCase {
  const char* label;
  std::string role;                            // RUNNER_ROLE; "" leaves it unset
  std::expected<CpuSet, std::string> allowed;  // what sched_getaffinity gives
  std::expected<CpuSet, std::string> cgroup;   // the cgroup's cpuset.cpus
  std::optional<CpuSet> online;                // nullopt: cannot tell
  std::optional<CpuPartition> expected;        // nullopt: an error is expected
  std::string error_or_warning;                // the error, or a line the sink must receive
};

class AffinityTest : public ::testing::TestWithParam<AffinityCase> {};

// The generic readers return CPU 99, which no expected set contains, so any result built from them
// would fail.
TEST_P(AffinityTest, TakesTheCpusFromTheProcess) {
  const AffinityCase& c = GetParam();
  Lines out;
  const CpuReader unused = [](const shared::MessageSink&) { return CpuSet{99}; };
  AffinitySource source;
  source.allowed = [&c] { return c.allowed; };
  // Wraps the case's set with the fixed file name that the source string and warnings must quote.
  source.cgroup = [&c]() -> std::expected<CgroupCpuset, std::string> {
    if (!c.cgroup)
      return std::unexpected(c.cgroup.error());
    return CgroupCpuset{"/cg/cpuset.cpus", *c.cgroup};
  };
  // The type is given in lower case, which relies on upper-casing.
  shared::EnvMap env = {{"PARTITION_TYPE", "affinity"}};
  // Empty role cases leave RUNNER_ROLE unset and expect what the measurement role gives: the
  // lowest CPU left out.
  if (!c.role.empty())
    env["RUNNER_ROLE"] = c.role;
  auto result = partition_cpus_by_type(
      env, out.sink(), unused, unused, [&c] { return c.online; }, source);
  // The AFFINITY header comes first, even when the call fails.
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.front(), "Partitioning CPUs by AFFINITY:");
  if (c.expected) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->load, c.expected->load);
    EXPECT_EQ(result->measurement, c.expected->measurement);
    // The run log and the plan name where the CPUs came from.
    EXPECT_EQ(result->source, c.cgroup ? "sched_getaffinity, cross-checked with /cg/cpuset.cpus"
                                       : "sched_getaffinity");
    // A warning case must contain that exact line; every other success must produce no WARNING
    // line.
    if (!c.error_or_warning.empty())
      EXPECT_THAT(out.lines, ::testing::Contains(c.error_or_warning));
    else
      for (const auto& line : out.lines)
        EXPECT_FALSE(line.starts_with("WARNING")) << line;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error_or_warning);
    // On failure the last line is the error with an "Error: " prefix.
    EXPECT_EQ(out.lines.back(), "Error: " + c.error_or_warning);
  }
}

// The allowed set is cut to online CPUs and to the cgroup's set, and each cut is warned about in
// range form. For example, allowed 0-3 against cgroup 2-3 keeps 2-3 and drops 0-1. Load takes
// every CPU left, measurement drops the lowest, and mixed gives the lowest to load and the rest to
// measurement, so 4-6 yields load 4 and measurement 5-6. A single CPU is measured on with a
// warning. An empty or unreadable allowed set, no online CPU, a disjoint cgroup or an unknown role
// is an error. The role is trimmed and matched without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AffinityTest,
    ::testing::Values(
        AffinityCase{"load_uses_all", "load", CpuSet{2, 3, 5}, CpuSet{2, 3, 5}, k_all,
                     CpuPartition{{2, 3, 5}, {}}, ""},
        AffinityCase{"measurement_keeps_the_lowest", "", CpuSet{0, 1}, CpuSet{0, 1}, k_all,
                     CpuPartition{{}, {1}}, ""},
        AffinityCase{"mixed_loads_the_lowest", " Mixed ", CpuSet{4, 5, 6}, CpuSet{4, 5, 6, 7},
                     k_all, CpuPartition{{4}, {5, 6}}, ""},
        AffinityCase{"one_cpu_measures_on_it", "measurement", CpuSet{1}, CpuSet{1}, k_all,
                     CpuPartition{{}, {1}},
                     "WARNING: AFFINITY: only CPU 1 is available; the measurement shares it "
                     "with the runner's own threads and the tool's helpers"},
        AffinityCase{"no_cgroup_uses_the_allowed_set", "", CpuSet{0, 1, 2},
                     std::unexpected(std::string("no cpuset")), std::nullopt,
                     CpuPartition{{}, {1, 2}},
                     "WARNING: AFFINITY: no cpuset cgroup to cross-check with (no cpuset); using "
                     "the allowed CPUs alone"},
        AffinityCase{"offline_cpus_left_out", "load", CpuSet{1, 2, 9}, CpuSet{0, 1, 2, 9},
                     CpuSet{0, 1, 2, 3}, CpuPartition{{1, 2}, {}},
                     "WARNING: AFFINITY: allowed CPUs 9 are not online (online: 0-3); left out"},
        AffinityCase{"cgroup_disagrees_narrows", "", CpuSet{0, 1, 2, 3}, CpuSet{2, 3}, k_all,
                     CpuPartition{{}, {3}},
                     "WARNING: AFFINITY: allowed CPUs 0-1 are outside the cgroup's "
                     "/cg/cpuset.cpus (2-3); left out"},
        AffinityCase{"empty_allowed_set", "", CpuSet{}, CpuSet{0}, k_all, std::nullopt,
                     "AFFINITY: the process's allowed CPU set is empty"},
        AffinityCase{"unreadable_allowed_set", "", std::unexpected(std::string("EPERM")), CpuSet{0},
                     k_all, std::nullopt,
                     "AFFINITY: cannot read the process's allowed CPUs: EPERM"},
        AffinityCase{"all_allowed_offline", "", CpuSet{8, 9}, CpuSet{8, 9}, CpuSet{0, 1},
                     std::nullopt, "AFFINITY: none of the process's allowed CPUs is online"},
        AffinityCase{"cgroup_disjoint", "", CpuSet{0, 1}, CpuSet{4, 5}, k_all, std::nullopt,
                     "AFFINITY: the allowed CPUs and the cgroup's /cg/cpuset.cpus (4-5) have no "
                     "CPU in common"},
        AffinityCase{"unknown_role", "both", CpuSet{0, 1}, CpuSet{0, 1}, k_all, std::nullopt,
                     "unknown RUNNER_ROLE 'both' for AFFINITY partitioning; expected load, "
                     "measurement or mixed"}),
    [](const ::testing::TestParamInfo<AffinityCase>& info) { return info.param.label; });

// The cgroup file is found from /proc/self/cgroup under a root: v1's cpuset hierarchy in the
// cgroup's own directory or at the mount point (what a container sees), else v2's effective set.
TEST(CgroupCpuset, ReadsV1ThenMountPointThenV2) {
  // The root is cleared first so that files left by an earlier run cannot satisfy a lookup.
  const auto root = std::filesystem::path(::testing::TempDir()) / "cgroup_cpuset_root";
  std::filesystem::remove_all(root);
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    ASSERT_TRUE(shared::write_file_atomic(root / rel, text).has_value());
  };
  // Only the cpuset controller's line decides the path; the memory line is ignored.
  put("proc/self/cgroup", "11:memory:/x\n5:cpuset:/machine/pod1\n");
  put("sys/fs/cgroup/cpuset/machine/pod1/cpuset.cpus", "2-3\n");
  auto v1 = read_cgroup_cpuset(root);
  ASSERT_TRUE(v1.has_value()) << v1.error();
  EXPECT_EQ(v1->cpus, (CpuSet{2, 3}));
  // The file field holds the full path under the root, not the relative one.
  EXPECT_EQ(v1->file, (root / "sys/fs/cgroup/cpuset/machine/pod1/cpuset.cpus").string());

  // Removing the cgroup's own directory forces the fall back to the mount point's cpuset.cpus.
  std::filesystem::remove_all(root / "sys/fs/cgroup/cpuset/machine");
  put("sys/fs/cgroup/cpuset/cpuset.cpus", "1\n");
  auto mount = read_cgroup_cpuset(root);
  ASSERT_TRUE(mount.has_value()) << mount.error();
  EXPECT_EQ(mount->cpus, (CpuSet{1}));

  // With only a v2 line, the v2 effective set is read, although the v1 mount-point file holding 1
  // still exists.
  put("proc/self/cgroup", "0::/kubepods/pod2\n");
  put("sys/fs/cgroup/kubepods/pod2/cpuset.cpus.effective", "0,4\n");
  auto v2 = read_cgroup_cpuset(root);
  ASSERT_TRUE(v2.has_value()) << v2.error();
  EXPECT_EQ(v2->cpus, (CpuSet{0, 4}));

  // With neither a cpuset line nor a v2 line the lookup fails, even though both files remain.
  put("proc/self/cgroup", "3:memory:/x\n");
  EXPECT_FALSE(read_cgroup_cpuset(root).has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tarnwell::runner_impl
