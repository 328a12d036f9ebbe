/*
 * Exercises the runner's runtime steps against real processes and files.
 * create_folder_structure_for_tool turns BASE_RUN_DIR, BATCH_NAME and RUN_ID into a locked run
 * directory. execute_command runs the tool, logs a framed command line, and mirrors output to log
 * and terminal while handling DELAY, signals, the drain limit and a live spike scan.
 * analyze_exit_code and analyze_execution turn the outcome into a status and a closing message.
 * Host objects supply the terminal descriptor, clocks, sleeps and spawning, so tests can fix the
 * wall clock, count sleeps or script a program's output.
 */
#include "runner_impl/app_runtime_exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/spike_scan.hpp"
#include "runner_impl/standard_runners/rteval_runner.hpp"
#include "support/fake_host.hpp"
#include "support/host_wrapper.hpp"
#include "support/run_command.hpp"
#include "support/signals.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::HostWrapper;
using testing::slurp;
using testing::TempDir;
using testing::TerminalHost;
using testing::write;

// The real host with its wall clock at 2025-01-31 23:59:59 UTC.
TerminalHost& at_20250131_235959() {
  // One static host shared by every caller; each call pins its wall clock again and returns the
  // same object, so timestamp-based run names come out the same in every test that uses it.
  static TerminalHost host;
  host.fix_wall_clock(std::chrono::system_clock::time_point{std::chrono::seconds{1738367999}});
  return host;
}

// Records every message and appends it to a log file, as the run's log function does.
struct LogRecorder {
  std::string log_file;
  std::vector<std::string> messages;
  shared::MessageSink sink() {
    // The file is reopened in append mode for every message and closed at once, so no text stays
    // buffered and output the run itself appends to the same file comes after it.
    return [this](std::string_view m) {
      messages.emplace_back(m);
      // With no log file the message is only recorded.
      if (!log_file.empty())
        std::ofstream(log_file, std::ios::app) << m << '\n';
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Run directory layout

struct LayoutCase {
  const char* name;
  std::string tool;
  shared::EnvMap env;                      // BASE_RUN_DIR is added as "<tmp>/r" (or given here)
  std::vector<std::string> batch_entries;  // created in base/batches/b before the run ("/" = dir)
  std::string expected_run_dir;            // relative to the tool's base directory
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
  return os << c.name;
}

class RunLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RunLayoutTest, CreatesTheLayoutAndReturnsItsPaths) {
  const LayoutCase& c = GetParam();
  TempDir tmp;
  // The tool's base directory is <BASE_RUN_DIR>/r's <tool>-runner; expected_run_dir is relative to
  // it.
  const std::string base = (tmp.path() / "r").string() + "/" + c.tool + "-runner";
  // Batch entries exist before the run so the numbering has something to continue from; entries
  // ending in "/" become directories, the others plain files.
  if (!c.batch_entries.empty()) {
    fs::create_directories(base + "/batches/b");
    for (const auto& e : c.batch_entries) {
      if (e.ends_with('/')) {
        fs::create_directories(base + "/batches/b/" + e);
      } else {
        write(base + "/batches/b/" + e, "x");
      }
    }
  }
  shared::EnvMap env = c.env;
  env["BASE_RUN_DIR"] = (tmp.path() / "r").string();
  // The fixed-clock host makes timestamp-named run directories predictable.
  auto paths = create_folder_structure_for_tool(c.tool, c.tool, env, at_20250131_235959());
  ASSERT_TRUE(paths) << paths.error();
  const std::string run = base + "/" + c.expected_run_dir;
  EXPECT_EQ(paths->run_dir, run);
  EXPECT_EQ(paths->log_file, run + "/" + c.tool + "-runner.log");
  // configs sits in the tool's base directory and is shared by runs; the log file and the analysis
  // directory belong to the run.
  EXPECT_EQ(paths->configs_dir, base + "/configs");
  EXPECT_EQ(paths->analysis_dir, run + "/analysis");
  EXPECT_TRUE(fs::is_directory(paths->configs_dir));
  // The run directory also gets a subdirectory named after the tool, and the log file exists but
  // is empty before anything runs.
  EXPECT_TRUE(fs::is_directory(run + "/" + c.tool));
  EXPECT_TRUE(fs::is_directory(paths->analysis_dir));
  EXPECT_TRUE(fs::is_regular_file(paths->log_file));
  EXPECT_EQ(fs::file_size(paths->log_file), 0u);
}

// Numbering rules, case by case. run-1 and run-7 give run-8, and none of run-x, notes, run-+3 or
// run-4294967296 lifts the next number above 8. A plain file named run-9 counts like a directory.
// An empty batch starts at run-1. Without a batch the run goes under single/ as run-<RUN_ID>, and
// an empty BATCH_NAME means no batch. An empty RUN_ID falls back to the timestamp. Dots inside a
// name are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunLayoutTest,
    ::testing::Values(
        LayoutCase{"NextAfterLargestNumber",
                   "rteval",
                   {{"BATCH_NAME", "b"}},
                   {"run-1/", "run-7/", "run-x/", "notes", "run-+3/", "run-4294967296/"},
                   "batches/b/run-8"},
        LayoutCase{
            "FileEntriesCountToo", "rteval", {{"BATCH_NAME", "b"}}, {"run-9"}, "batches/b/run-10"},
        LayoutCase{"EmptyBatchStartsAtOne", "rteval", {{"BATCH_NAME", "b"}}, {}, "batches/b/run-1"},
        LayoutCase{"RunIdWithoutBatch", "rteval", {{"RUN_ID", "abc"}}, {}, "single/run-abc"},
        LayoutCase{"EmptyBatchNameIsNoBatch",
                   "stress-ng",
                   {{"BATCH_NAME", ""}, {"RUN_ID", "abc"}},
                   {},
                   "single/run-abc"},
        LayoutCase{"TimestampWithoutRunId",
                   "stress-ng",
                   {{"RUN_ID", ""}},
                   {},
                   "single/run-20250131-235959"},
        LayoutCase{"DotsInsideANameAreFine",
                   "rteval",
                   {{"BATCH_NAME", "v1..2"}, {"RUN_ID", "..x"}},
                   {},
                   "batches/v1..2/run-1"}),
    [](const auto& info) { return std::string(info.param.name); });

// BASE_RUN_DIR is joined with "/" as given, not normalized, so its trailing slash shows up as "//"
// in every derived path.
TEST(RunLayout, TrailingSlashInBaseGivesDoubledSeparator) {
  TempDir tmp;
  const std::string base_run_dir = tmp.path().string() + "/r/";
  auto paths = create_folder_structure_for_tool("stress-ng", "stress-ng",
                                                {{"BASE_RUN_DIR", base_run_dir}, {"RUN_ID", "1"}});
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->log_file, base_run_dir + "/stress-ng-runner/single/run-1/stress-ng-runner.log");
}

TEST(RunLayout, RunIdIsReusedAndItsLogEmptied) {
  TempDir tmp;
  const shared::EnvMap env{{"BASE_RUN_DIR", tmp.path().string()}, {"RUN_ID", "abc"}};
  auto first = create_folder_structure_for_tool("rteval", "rteval", env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->reused);
  write(first->log_file, "old run\n");
  write(first->analysis_dir + "/keep.txt", "kept");

  // While the first run holds the directory, a second is refused and changes nothing.
  auto refused = create_folder_structure_for_tool("rteval", "rteval", env);
  ASSERT_FALSE(refused);
  // The refusal names the holder's pid, here this same process, since first->lock is still alive.
  EXPECT_EQ(refused.error(), "Run directory " + first->run_dir + " is in use by another run (pid " +
                                 std::to_string(::getpid()) +
                                 "); refusing to start a second run in it");
  // 8 bytes is the length of "old run\n": the refused attempt left the earlier log alone.
  EXPECT_EQ(fs::file_size(first->log_file), 8u);

  first->lock.reset();  // the first run ends
  auto second = create_folder_structure_for_tool("rteval", "rteval", env);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->run_dir, first->run_dir);
  // reused marks a run directory that already existed; its log is emptied to 0 bytes while files
  // under analysis stay.
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(fs::file_size(second->log_file), 0u);
  // Clearing what the earlier run left is the engine's (it knows the staging destinations).
  EXPECT_TRUE(fs::exists(second->analysis_dir + "/keep.txt"));
}

// Both calls see the same fixed second, so the second directory gets a "-2" suffix instead of
// colliding with the first.
TEST(RunLayout, SameTimestampGivesDistinctRunDirectories) {
  TempDir tmp;
  const shared::EnvMap env{{"BASE_RUN_DIR", tmp.path().string()}};
  TerminalHost& host = at_20250131_235959();
  auto first = create_folder_structure_for_tool("rteval", "rteval", env, host);
  auto second = create_folder_structure_for_tool("rteval", "rteval", env, host);
  ASSERT_TRUE(first && second);
  const std::string single = tmp.path().string() + "/rteval-runner/single/";
  EXPECT_EQ(first->run_dir, single + "run-20250131-235959");
  EXPECT_EQ(second->run_dir, single + "run-20250131-235959-2");
}

// Eight threads ask for a batch run at once and must get run-1 to run-8, one each, so choosing a
// number and creating its directory must not race. The set comparison ignores which thread got
// which number, and each thread writes only its own slot of run_dirs.
TEST(RunLayout, ConcurrentRunsInOneBatchGetDistinctDirectories) {
  TempDir tmp;
  const shared::EnvMap env{{"BASE_RUN_DIR", tmp.path().string()}, {"BATCH_NAME", "nightly"}};
  constexpr int k_runs = 8;
  std::vector<std::string> run_dirs(k_runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_runs; ++i) {
    threads.emplace_back([&, i] {
      auto paths = create_folder_structure_for_tool("rteval", "rteval", env);
      run_dirs[i] = paths ? paths->run_dir : "error: " + paths.error();
    });
  }
  for (auto& t : threads)
    t.join();
  std::set<std::string> expected;
  for (int n = 1; n <= k_runs; ++n) {
    expected.insert(tmp.path().string() + "/rteval-runner/batches/nightly/run-" +
                    std::to_string(n));
  }
  EXPECT_EQ(std::set<std::string>(run_dirs.begin(), run_dirs.end()), expected);
}

// Absolute names and any '..' component are refused, each checked in a fresh temporary directory;
// the base directory must not exist afterwards, so validation comes before any directory is
// created.
TEST(RunLayout, NamesThatLeaveTheBaseDirectoryAreRejectedBeforeAnythingIsCreated) {
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"BATCH_NAME", "/etc"},      {"BATCH_NAME", ".."},     {"BATCH_NAME", "../x"},
               {"BATCH_NAME", "a/../../b"}, {"RUN_ID", "x/../../.."}, {"RUN_ID", "/abs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir tmp;
    const std::string base_run_dir = tmp.path().string() + "/r";
    auto paths = create_folder_structure_for_tool(
        "rteval", "rteval", {{"BASE_RUN_DIR", base_run_dir}, {c.key, c.value}});
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), std::string("Invalid ") + c.key + " '" + c.value +
                                 "': it must not be an absolute path or contain a '..' component");
    EXPECT_FALSE(fs::exists(base_run_dir));
  }
}

TEST(RunLayout, FailuresNameTheStepAndTheSystemError) {
  TempDir tmp;
  // A missing BASE_RUN_DIR is reported without creating anything.
  auto unset = create_folder_structure_for_tool("rteval", "rteval", {{"RUN_ID", "x"}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "BASE_RUN_DIR not set");

  // A regular file given as BASE_RUN_DIR makes creating the base directory fail, reported with the
  // system's "Not a directory" text.
  write(tmp.path() / "file", "x");
  auto base = create_folder_structure_for_tool("rteval", "rteval",
                                               {{"BASE_RUN_DIR", (tmp.path() / "file").string()}});
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error(), "Failed to create base dir: Not a directory");

  fs::create_directories(tmp.path() / "r/rteval-runner/single");
  // A file already holding the run directory's name makes the run-dir step fail; the message joins
  // the step name with the system error text.
  write(tmp.path() / "r/rteval-runner/single/run-taken", "x");
  auto run = create_folder_structure_for_tool(
      "rteval", "rteval", {{"BASE_RUN_DIR", (tmp.path() / "r").string()}, {"RUN_ID", "taken"}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Failed to create run dir: Not a directory");
}

// The zero time point gives the epoch's name, and a time 5 seconds before the epoch is clamped to
// that same name instead of being formatted as an earlier day.
TEST(RunLayout, TimestampFormat) {
  using namespace std::chrono;
  EXPECT_EQ(format_timestamp_for_run_at(system_clock::time_point{}), "19700101-000000");
  EXPECT_EQ(format_timestamp_for_run_at(system_clock::time_point{seconds{1738367999}}),
            "20250131-235959");
  EXPECT_EQ(format_timestamp_for_run_at(system_clock::time_point{seconds{-5}}), "19700101-000000");
}

// ---------------------------------------------------------------------------------------------
// Command execution

class ExecTest : public ::testing::Test {
 protected:
  // The tool's terminal output goes to a file so tests can read what the tool printed; O_TRUNC
  // makes each test start with it empty.
  void SetUp() override {
    log.log_file = (tmp.path() / "tool-runner.log").string();
    terminal_path = tmp.path() / "terminal";
    terminal_fd = ::open(terminal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(terminal_fd, 0);
  }
  void TearDown() override { ::close(terminal_fd); }

  // The real host with the terminal in a file and the start delay's sleeps only counted.
  class DelayHost final : public HostWrapper {
   public:
    explicit DelayHost(ExecTest& test) : m_test(test) {}
    int terminal_fd() override { return m_test.terminal_fd; }
    // The clock advances only by the sleeps this host is asked for, so a DELAY of any length ends
    // at once while its length is still measured.
    std::chrono::steady_clock::time_point monotonic_now() override {
      return std::chrono::steady_clock::time_point{} + m_slept;
    }
    // test.slept holds one entry, overwritten with the whole seconds this host has slept so far;
    // DELAY=+5 leaves {5} however the pause is split into sleeps.
    void sleep_for(std::chrono::milliseconds duration) override {
      m_slept += duration;
      if (m_test.slept.empty())
        m_test.slept.push_back(0);
      m_test.slept.back() =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(m_slept).count());
    }

   private:
    ExecTest& m_test;
    std::chrono::milliseconds m_slept{0};
  };

  // A new DelayHost per call, so its clock and sleep total start from zero for each run.
  ExecutionResult run(const std::vector<std::string>& argv, const shared::EnvMap& env = {}) {
    DelayHost host(*this);
    return execute_command(host, argv, env, log.sink(), log.log_file);
  }

  TempDir tmp;
  LogRecorder log;
  fs::path terminal_path;
  int terminal_fd = -1;
  std::vector<uint64_t> slept;
};

// The 50-character rule that frames the logged command line.
const std::string k_rule(50, '=');

// The log gets the message written before the run, a rule, "COMMAND TO RUN:", the command in shell
// quoting and a closing rule. Arguments with a space are single-quoted, and an embedded quote
// becomes '"'"'. output_offset is the log's size when the tool started, the header's length, so
// the tool's output begins exactly there; with no DELAY nothing is slept.
TEST_F(ExecTest, LogsTheQuotedCommandThenMirrorsOutputAfterTheOffset) {
  log.sink()("before the tool");
  auto result = run({"/bin/echo", "a b", "it's", "c"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_THAT(log.messages, ElementsAre("before the tool", k_rule, "COMMAND TO RUN:",
                                        "/bin/echo 'a b' 'it'\"'\"'s' c", k_rule));
  const std::string logged = slurp(log.log_file);
  const std::string header = "before the tool\n" + k_rule + "\nCOMMAND TO RUN:\n" +
                             "/bin/echo 'a b' 'it'\"'\"'s' c\n" + k_rule + "\n";
  EXPECT_EQ(logged, header + "a b it's c\n");
  EXPECT_EQ(result.output_offset, header.size());
  EXPECT_EQ(slurp(terminal_path), "a b it's c\n");
  EXPECT_TRUE(slept.empty());
}

// A normal exit code passes through; a tool killed by a signal, with or without output first,
// reports 1.
TEST_F(ExecTest, ExitCodesAndSignals) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int32_t expected;
  } cases[] = {
      {"success", {"/bin/true"}, 0},
      {"own exit code", {"/bin/sh", "-c", "exit 3"}, 3},
      {"killed by SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}, 1},
      {"killed by SIGTERM after output", {"/bin/sh", "-c", "echo out; kill -TERM $$"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.argv).exit_code, c.expected);
  }
}

// A program that cannot be started still reports 1 and logs two lines; output_offset still marks
// the end of the header, as nothing was mirrored after it.
TEST_F(ExecTest, MissingProgramGivesExitCodeOneAndTwoLoggedLines) {
  auto result = run({"tarnwell-no-such-tool-xyz", "--flag"});
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_GE(log.messages.size(), 2u);
  EXPECT_THAT(std::vector(log.messages.end() - 2, log.messages.end()),
              ElementsAre("Error executing command: No such file or directory",
                          "Continuing with file copying despite the error"));
  const std::string header =
      k_rule + "\nCOMMAND TO RUN:\ntarnwell-no-such-tool-xyz --flag\n" + k_rule + "\n";
  EXPECT_EQ(result.output_offset, header.size());
}

// The resolved env map is not exported to the tool: printenv prints the process's own value and
// finds no TARNWELL_EXEC_ONLY_RESOLVED, so a single line reaches the terminal. The variable is
// unset right after so later tests see the old environment.
TEST_F(ExecTest, ToolSeesTheProcessEnvironmentNotTheResolvedOne) {
  ::setenv("TARNWELL_EXEC_TEST_VAR", "from-process", 1);
  run({"/usr/bin/printenv", "TARNWELL_EXEC_TEST_VAR", "TARNWELL_EXEC_ONLY_RESOLVED"},
      {{"TARNWELL_EXEC_TEST_VAR", "from-resolved"}, {"TARNWELL_EXEC_ONLY_RESOLVED", "y"}});
  ::unsetenv("TARNWELL_EXEC_TEST_VAR");
  EXPECT_EQ(slurp(terminal_path), "from-process\n");
}

// Accepted text is an optional '+' followed by decimal digits only; a minus sign, blanks, a
// suffix, a lone sign, empty text or a value above the largest uint64_t all give 0.
TEST(ExecDelay, ParsesAnUnsignedCountWithOptionalPlus) {
  const struct {
    const char* text;
    uint64_t expected;
  } cases[] = {{"+5", 5},
               {"5", 5},
               {"0", 0},
               {"-5", 0},
               {"abc", 0},
               {"+", 0},
               {"-", 0},
               {"", 0},
               {" 5", 0},
               {"5s", 0},
               {"18446744073709551615", 18446744073709551615ULL},
               {"18446744073709551616", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_delay_seconds(c.text), c.expected) << "DELAY='" << c.text << "'";
  }
}

// DELAY=+5 sleeps 5 seconds and logs the pause first. DELAY=-5 parses to 0, so the first message
// is the rule, and slept keeps the {5} from the earlier run because nothing new was slept.
TEST_F(ExecTest, DelayPausesBeforeTheCommandLine) {
  run({"/bin/true"}, {{"DELAY", "+5"}});
  EXPECT_THAT(slept, ElementsAre(5u));
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.front(), "Pausing for 5 seconds before test...");
  log.messages.clear();
  run({"/bin/true"}, {{"DELAY", "-5"}});
  EXPECT_THAT(slept, ElementsAre(5u));
  EXPECT_EQ(log.messages.front(), k_rule);
}

// ---------------------------------------------------------------------------------------------
// Outcome analysis

const std::vector<SpikeDetectorTuple> k_rteval_detectors =
    standard_runners::rteval::definition().get_spike_detectors_as_tuples();

// Tracing is off with no artifact path, so analysis looks only at the exit code and the log.
TraceInfoMap tracing_off() {
  return {{"enabled", false}, {"artifact_path", nullptr}};
}

// before_offset is written ahead of the offset and must never be scanned; after_offset is what the
// tool printed.
struct AnalyzeCase {
  const char* name;
  std::string before_offset;
  std::string after_offset;
  int32_t exit_code;
  std::vector<SpikeDetectorTuple> detectors;
  int32_t expected_status;
  std::string expected_message;
};

std::ostream& operator<<(std::ostream& os, const AnalyzeCase& c) {
  return os << c.name;
}

class AnalyzeTest : public ::testing::TestWithParam<AnalyzeCase> {};

TEST_P(AnalyzeTest, DecidesTheStatus) {
  const AnalyzeCase& c = GetParam();
  TempDir tmp;
  const std::string log_file = (tmp.path() / "run.log").string();
  write(log_file, c.before_offset + c.after_offset);
  LogRecorder log;
  // The offset passed is the size of before_offset, so only after_offset is scanned.
  auto status = analyze_exit_code(c.exit_code, log_file, c.before_offset.size(), c.detectors,
                                  tracing_off(), log.sink(), "rteval", {});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, c.expected_status);
  EXPECT_THAT(log.messages, ElementsAre(c.expected_message));
}

// Each tuple is patterns, status and message; the first detector has two patterns, either of which
// counts.
const std::vector<SpikeDetectorTuple> k_two_detectors = {
    {{"first-a", "first-b"}, 11, "first detector"},
    {{"second"}, 12, "second detector"},
};

// A spike's status wins over any exit code; text before the offset or in another letter case is
// ignored; with no detectors the exit code stands. Across detectors the earliest line wins; on one
// line the lower detector index wins. A final line without a line feed, CR endings, invalid UTF-8
// or a line crossing a read block do not hide a spike. Lines over 1 MiB are scanned in pieces: a
// pattern straddling the 1 MiB mark is still found, and a CR right before the LF is dropped even
// when it ends the first piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeTest,
    ::testing::Values(
        AnalyzeCase{"SpikeWinsOverExitCodeZero", "", "ok\nrtla timerlat hit stop tracing\n", 0,
                    k_rteval_detectors, 10, "rteval detected latency spike above threshold"},
        AnalyzeCase{"SpikeWinsOverToolFailure", "", "Run aborted: breaktrace\n", 4,
                    k_rteval_detectors, 10, "rteval detected latency spike above threshold"},
        AnalyzeCase{"SpikeBeforeTheOffsetIsIgnored", "rtla timerlat hit stop tracing\n",
                    "all fine\n", 0, k_rteval_detectors, 0, "rteval completed successfully"},
        AnalyzeCase{"SpikeTextIsCaseSensitive", "", "RTLA TIMERLAT HIT STOP TRACING\n", 3,
                    k_rteval_detectors, 3, "rteval exited with code 3"},
        AnalyzeCase{"NoDetectorsKeepsTheExitCode",
                    "",
                    "rtla timerlat hit stop tracing\n",
                    3,
                    {},
                    3,
                    "rteval exited with code 3"},
        AnalyzeCase{"EarliestLineDecidesAcrossDetectors", "", "x second x\nfirst-b\n", 0,
                    k_two_detectors, 12, "second detector"},
        AnalyzeCase{"DetectorOrderDecidesWithinALine", "", "second and first-b\n", 0,
                    k_two_detectors, 11, "first detector"},
        AnalyzeCase{"FinalLineWithoutNewlineAndCrLf", "", "a\r\nb\r\nthe second\r", 0,
                    k_two_detectors, 12, "second detector"},
        AnalyzeCase{"InvalidUtf8DoesNotHideALaterSpike", "", "bad \xff\xfe bytes\nsecond\n", 0,
                    k_two_detectors, 12, "second detector"},
        AnalyzeCase{"SpikeAcrossABlockBoundary", "", std::string(300000, 'x') + "\nsecond\n", 0,
                    k_two_detectors, 12, "second detector"},
        // Lines past 1 MiB are judged in pieces: the whole line still decides.
        AnalyzeCase{"LongLineLowestDetectorWins", "",
                    "second " + std::string(3 << 20, 'x') + " first-a\nsecond\n", 0,
                    k_two_detectors, 11, "first detector"},
        AnalyzeCase{"LongLinePatternAcrossPieces", "",
                    std::string((1 << 20) - 3, 'x') + "second" + std::string(2 << 20, 'x') + "\n",
                    0, k_two_detectors, 12, "second detector"},
        AnalyzeCase{"LongLineWithoutSpikeThenSpike", "", std::string(3 << 20, 'x') + "\nsecond\n",
                    0, k_two_detectors, 12, "second detector"},
        AnalyzeCase{"LongLineWithoutSpikeThenCleanLine", "",
                    std::string(3 << 20, 'x') + "\nsecon\n", 5, k_two_detectors, 5,
                    "rteval exited with code 5"},
        AnalyzeCase{"LongFinalLineWithoutNewline", "", "a\n" + std::string(3 << 20, 'x') + "second",
                    0, k_two_detectors, 12, "second detector"},
        AnalyzeCase{"LongLineCrBeforeNewlineIsDropped",
                    "",
                    std::string((1 << 20) - 1, 'x') + "\r\nok\n",
                    0,
                    {{{"x\r"}, 13, "cr detector"}},
                    0,
                    "rteval completed successfully"},
        AnalyzeCase{"LongLineInnerCrIsKept",
                    "",
                    std::string((1 << 20) - 1, 'x') + "\ry\n",
                    0,
                    {{{"x\ry"}, 13, "cr detector"}},
                    13,
                    "cr detector"}),
    [](const auto& info) { return std::string(info.param.name); });

// A log that cannot be opened counts as having no spike, so an exit code of 0 still reads as
// success.
TEST(Analyze, UnreadableLogMeansNoSpike) {
  LogRecorder log;
  auto status = analyze_exit_code(0, "/nonexistent/run.log", 0, k_rteval_detectors, tracing_off(),
                                  log.sink(), "stress-ng", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(log.messages, ElementsAre("stress-ng completed successfully"));
}

TEST(Analyze, MissingHistoricalArtifactIsAnError) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "historical-trace-rteval.data").string();
  // With tracing enabled the artifact named here must exist; it does not, so analysis fails.
  TraceInfoMap info{{"enabled", true}, {"artifact_path", missing}};
  LogRecorder log;
  auto status =
      analyze_exit_code(0, "/nonexistent", 0, k_rteval_detectors, info, log.sink(), "rteval", {});
  // The failure is both returned and logged as one "ERROR:" line, with no closing status message.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Historical artifact missing at " + missing);
  EXPECT_THAT(log.messages, ElementsAre("ERROR: Historical artifact missing at " + missing));
}

// The stand-in prints the spike text on standard error; the spike logged before the command
// started must not count, the one the tool printed must.
class StandInSpikeTest : public ExecTest {
 protected:
  // The fixture script leaves its result directory in the working directory, so the test switches
  // into its temporary directory first.
  void SetUp() override {
    ExecTest::SetUp();
    old_cwd = fs::current_path();
    fs::current_path(tmp.path());  // the stand-in leaves its result directory here
  }
  // The working directory and RTEVAL_STANDIN_SPIKE are process-wide, so both are restored before
  // the base TearDown and later tests do not see them.
  void TearDown() override {
    fs::current_path(old_cwd);
    ::unsetenv("RTEVAL_STANDIN_SPIKE");
    ExecTest::TearDown();
  }
  int32_t run_and_analyze() {
    const std::string standin = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/bin/rteval";
    // The arguments ask the fixture script for a zero-length run without load; the spike is
    // switched on separately through RTEVAL_STANDIN_SPIKE in the test below.
    auto result =
        run({standin, "--onlyload", "--noload", "--duration", "0", "--timerlat-stoptrace=999999"});
    // The log is scanned from this run's output_offset, so anything logged before the command is
    // ignored.
    auto status = analyze_exit_code(result.exit_code, log.log_file, result.output_offset,
                                    k_rteval_detectors, tracing_off(), log.sink(), "rteval", {});
    return status ? *status : -1;
  }
  fs::path old_cwd;
};

TEST_F(StandInSpikeTest, SpikeOnStandardErrorIsFoundOneBeforeTheOffsetIsNot) {
  // A spike line written before the command sits before output_offset and must not count.
  log.sink()("earlier run: rtla timerlat hit stop tracing");
  EXPECT_EQ(run_and_analyze(), 0);
  EXPECT_EQ(log.messages.back(), "rteval completed successfully");

  ::setenv("RTEVAL_STANDIN_SPIKE", "stderr", 1);
  // With RTEVAL_STANDIN_SPIKE set, the script prints the spike on standard error, which is
  // mirrored to both the log and the terminal.
  EXPECT_EQ(run_and_analyze(), 10);
  EXPECT_EQ(log.messages.back(), "rteval detected latency spike above threshold");
  EXPECT_THAT(slurp(terminal_path), ::testing::HasSubstr("rtla timerlat hit stop tracing\n"));
}

// ---------------------------------------------------------------------------------------------
// The run around the tool: signals, the drain limit, the stream's spike scan, log failures

class ToolRunTest : public ExecTest {
 protected:
  // Runs on a TerminalHost writing to the test's terminal file with the given drain limit and
  // detectors, so the spike scan works on the live output streams; no DELAY is given.
  ExecutionResult run_with(const std::vector<std::string>& argv,
                           const std::vector<SpikeDetectorTuple>& detectors = {},
                           std::chrono::milliseconds drain = k_drain_limit) {
    ExecOptions options;
    options.drain_limit = drain;
    TerminalHost host(terminal_fd);
    return execute_command(host, argv, {}, log.sink(), log.log_file, options, detectors);
  }
  // Sends `sig` to ourselves `times` times once the tool has printed "ready", each after the run
  // took the one before (two pending at once would count as one).
  std::thread signal_when_ready(int sig, int times) {
    return std::thread([this, sig, times] {
      // The 20-second deadline keeps the thread from waiting forever if the tool never prints
      // "ready".
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (slurp(terminal_path).find("ready") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Each signal goes to this test process, where the run's signal handling receives it and
      // acts on the tool.
      for (int i = 0; i < times; ++i) {
        ::kill(::getpid(), sig);
        EXPECT_TRUE(testing::wait_signal_taken(::getpid(), sig)) << "signal " << i + 1;
      }
    });
  }
};

// In the first case the tool traps SIGTERM, prints "stopping" and exits, so the run passed the
// signal on and still mirrored the last output. In the second the tool ignores SIGINT and is
// killed with SIGKILL on the second SIGINT. The 10-second bound shows neither case waited for the
// tool's sleep.
TEST_F(ToolRunTest, SignalIsPassedOnAndTheRunEndsWithItsRemainingOutput) {
  const struct {
    const char* name;
    std::vector<std::string> tool;
    int sig;
    int times;
    const char* last_output;  // what the tool still printed after the signal
    const char* logged;
  } cases[] = {
      {"tool stops on the first signal",
       {"/bin/sh", "-c",
        "trap 'echo stopping; exit 3' TERM; echo ready; while :; do sleep 0.05; done"},
       SIGTERM,
       1,
       "stopping\n",
       "WARNING: Run interrupted by SIGTERM; the signal was passed on to the tool"},
      {"a second signal kills a tool that ignores the first",
       {"/bin/sh", "-c", "trap '' INT; echo ready; exec sleep 30"},
       SIGINT,
       2,
       "ready\n",
       "WARNING: Run interrupted by SIGINT; a second signal killed the tool with SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::ftruncate(terminal_fd, 0);
    // The terminal file was emptied just before, so a "ready" left from the previous case cannot
    // start the signaller early.
    log.messages.clear();
    std::thread signaller = signal_when_ready(c.sig, c.times);
    const auto started = std::chrono::steady_clock::now();
    const ExecutionResult result = run_with(c.tool);
    signaller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.interrupted_by, c.sig);
    EXPECT_THAT(slurp(terminal_path), ::testing::HasSubstr(c.last_output));
    EXPECT_EQ(log.messages.back(), c.logged);
  }
}

// The tool is killed, its worker is not (nothing tells it): the worker is killed right away and
// reported, and holds neither the run nor the drain.
TEST_F(ToolRunTest, WhatOutlivesAToolEndedByASignalIsKilledAndReported) {
  const auto started = std::chrono::steady_clock::now();
  // The shell starts sleep 30 in the background, prints its pid and kills itself with SIGKILL. The
  // background process is killed and counted right away; the 5-second bound shows neither the run
  // nor the 20-second drain waited for it.
  const ExecutionResult result =
      run_with({"/bin/sh", "-c", "sleep 30 & echo $!; kill -9 $$"}, {}, std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(log.messages,
              ::testing::Contains("WARNING: 1 process(es) of the tool's group outlived it; "
                                  "killed them"));
  // The tool's only line, after the logged command line.
  const std::string logged = slurp(log.log_file);
  // Skips the first rule and finds the second, which closes the header; the tool's first line, the
  // pid, follows it.
  const std::size_t at = logged.find(k_rule + "\n", logged.find(k_rule + "\n") + 1);
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = std::stoi(logged.substr(at + k_rule.size() + 1));
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // An empty stat means the process is gone; otherwise the state field after the ")" that closes
  // the command name must be Z, killed but not yet reaped.
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

// A signal during the start delay ends it: nothing is started, the run says so.
TEST_F(ExecTest, SignalDuringTheDelayMeansTheToolIsNotStarted) {
  TerminalHost host(terminal_fd);
  // Installs the run's signal handling on the host; the returned object must outlive
  // execute_command, which receives it through options.signals.
  const auto signals = host.handle_run_signals();
  // The signal comes once the run has said it pauses.
  std::thread signaller([this] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(log.log_file).find("Pausing for 30 seconds") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(::getpid(), SIGTERM);
  });
  ExecOptions options;
  options.signals = signals.get();
  const auto started = std::chrono::steady_clock::now();
  // DELAY=30 runs on the real clock; the SIGTERM ends the pause, so the shell is never started and
  // the call returns within 5 seconds.
  const ExecutionResult result = execute_command(
      host, {"/bin/sh", "-c", "echo ran"}, {{"DELAY", "30"}}, log.sink(), log.log_file, options);
  signaller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.interrupted_by, SIGTERM);
  EXPECT_THAT(log.messages, ElementsAre("Pausing for 30 seconds before test...",
                                        "WARNING: Run interrupted by SIGTERM; the tool was not "
                                        "started"));
}

TEST_F(ToolRunTest, DescendantHoldingTheOutputIsLeftAfterTheDrainLimit) {
  const auto started = std::chrono::steady_clock::now();
  // sleep 30 inherits the shell's output and keeps it open after the shell exits with 4; its pid
  // goes to standard error. The run stops waiting for end of output after the 200 ms drain limit
  // and warns, while exit code and interrupted_by stay the tool's own.
  const ExecutionResult result =
      run_with({"/bin/sh", "-c", "echo out; sleep 30 & echo $! >&2; exit 4"}, {},
               std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.interrupted_by, 0);
  EXPECT_EQ(log.messages.back(),
            "WARNING: A process started by the tool kept its output open after the tool exited; "
            "stopped mirroring it after 200 ms");
  // The descendant printed its pid; it must not outlive the test.
  std::istringstream mirrored(slurp(log.log_file));
  // Any all-digit log line is that pid; the run leaves the process running, so the test kills it
  // here.
  bool saw_out = false;
  for (std::string line; std::getline(mirrored, line);) {
    saw_out = saw_out || line == "out";
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      ::kill(std::stoi(line), SIGKILL);
  }
  EXPECT_TRUE(saw_out);
}

// Both streams: the spike whose line reached the log first decides, as a scan of the log would;
// here that is the higher detector, printed first on standard error: the tool prints the lower
// one on standard output only once the log shows the first (as a line of its own: the logged
// command line names it too).
TEST_F(ToolRunTest, StreamSpikeIsTheOneTheLogShowsFirst) {
  // Detector 0 is ALPHA and detector 1 is BETA. The script prints BETA on standard error and waits
  // until the log holds BETA as a whole line, trying at most 2000 times 10 ms. grep -x is needed
  // because the logged command line contains the word too. Then it prints ALPHA. The stream scan
  // must report index 1, and find_first_spike over the finished log must agree.
  const std::vector<SpikeDetectorTuple> detectors = {{{"ALPHA"}, 20, "alpha"},
                                                     {{"BETA"}, 30, "beta"}};
  const ExecutionResult result =
      run_with({"/bin/sh", "-c",
                "echo BETA >&2; i=0; until grep -qx BETA '" + log.log_file +
                    "' || [ $i -ge 2000 ]; do sleep 0.01; i=$((i+1)); done; echo ALPHA"},
               detectors);
  ASSERT_TRUE(result.spike);
  EXPECT_EQ(*result.spike, 1u) << "BETA reached the log first";
  EXPECT_EQ(find_first_spike(log.log_file, result.output_offset, detectors), result.spike);
}

TEST_F(ToolRunTest, LogThatCannotBeWrittenIsReportedOnceAndTheStreamStillShowsTheSpike) {
  // Every write to /dev/full fails with ENOSPC, so mirroring the tool's output to the log fails;
  // the recorder's own appends there fail without effect on the test.
  log.log_file = "/dev/full";
  const ExecutionResult result = run_with(
      {"/bin/sh", "-c",
       "for i in 1 2 3; do echo line; echo err >&2; done; echo 'rtla timerlat hit stop tracing'"},
      k_rteval_detectors);
  // The stream scan does not depend on the log, so the spike, index 0, is still found and the
  // terminal still shows the line.
  EXPECT_EQ(result.log_error, "No space left on device");
  EXPECT_EQ(result.spike, 0u);
  EXPECT_EQ(
      log.messages.back(),
      "WARNING: Could not write the tool's output to the log file /dev/full: No space left on "
      "device");
  EXPECT_THAT(slurp(terminal_path), ::testing::HasSubstr("rtla timerlat hit stop tracing\n"));
}

// A stream spike wins over the exit code and over a failed log. A nonzero exit code wins over a
// failed log or lost files. Either failure alone turns a clean run into status 1. A clean exit
// after a passed-on signal keeps status 0, but its message must not call the run a success. Fields
// left out of each ExecutionResult keep their defaults.
TEST(AnalyzeExecution, StreamSpikeThenExitCodeThenAnIncompleteLog) {
  const struct {
    const char* name;
    ExecutionResult executed;
    int32_t status;
    const char* message;
  } cases[] = {
      {"spike wins over the exit code",
       {.exit_code = 3, .spike = 0},
       10,
       "rteval detected latency spike above threshold"},
      {"spike wins over a failed log",
       {.spike = 0, .log_error = "No space left on device"},
       10,
       "rteval detected latency spike above threshold"},
      {"exit code wins over a failed log",
       {.exit_code = 3, .log_error = "No space left on device"},
       3,
       "rteval exited with code 3"},
      {"failed log fails a good run",
       {.log_error = "No space left on device"},
       1,
       "rteval completed, but its output is missing from the log"},
      {"a lost line of our own or analysis file fails a good run",
       {.files_lost = true},
       1,
       "rteval completed, but the run's log or analysis files could not all be written"},
      {"the exit code wins over lost files",
       {.exit_code = 3, .files_lost = true},
       3,
       "rteval exited with code 3"},
      {"good run", {}, 0, "rteval completed successfully"},
      // The engine reports 128 + n; the closing line must not call the run a success.
      {"tool stopped cleanly by a signal",
       {.interrupted_by = SIGINT},
       0,
       "rteval stopped after SIGINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    EXPECT_EQ(analyze_execution(c.executed, k_rteval_detectors, log.sink(), "rteval"), c.status);
    EXPECT_THAT(log.messages, ElementsAre(c.message));
  }
}

// ---------------------------------------------------------------------------------------------
// Executable lookup

TEST(Which, LooksForRegularFilesWithoutPermissionCheck) {
  // find_program accepts a regular file, also through a symbolic link, even without execute
  // permission; a dangling link and a directory are not found, and the nonexistent first PATH
  // entry is passed over. A null path_value means PATH is unset, which must find nothing without
  // calling find_program.
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin / "a-directory");
  write(bin / "rteval", "not executable");
  fs::permissions(bin / "rteval", fs::perms::owner_read);
  fs::create_symlink(bin / "rteval", bin / "linked");
  fs::create_symlink(bin / "missing", bin / "dangling");
  const std::string path = "/nonexistent:" + bin.string();
  const struct {
    const char* program;
    std::optional<std::string> path_value;
    bool expected;
  } cases[] = {
      {"rteval", path, true},       {"linked", path, true},          {"dangling", path, false},
      {"a-directory", path, false}, {"rteval", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((c.path_value && shared::find_program(c.program, *c.path_value).has_value()),
              c.expected)
        << c.program << " in " << c.path_value.value_or("<unset>");
  }
}

// A trailing empty PATH entry means the current directory, so "tool" is found only with the
// trailing colon. The working directory is restored before the checks so later tests run where
// they started.
TEST(Which, EmptyEntryIsTheCurrentDirectory) {
  TempDir tmp;
  write(tmp.path() / "tool", "x");
  const auto old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  const bool found_empty = shared::find_program("tool", "/nonexistent:").has_value();
  const bool found_none = shared::find_program("tool", "/nonexistent").has_value();
  fs::current_path(old_cwd);
  EXPECT_TRUE(found_empty);
  EXPECT_FALSE(found_none);
  // which consults the process's own PATH through the real host.
  EXPECT_TRUE(shared::which(shared::real_host(), "sh"));  // the process's PATH
}

// ---------------------------------------------------------------------------------------------
// System report

TEST(SystemReport, RunsSosWithAnArgumentVectorAndLogsItsOutcome) {
  // The fake host scripts sos to print one line on each stream and exit with 3. Both streams are
  // logged as one message, with the invalid byte \377 replaced by U+FFFD, whose UTF-8 form is EF
  // BF BD. A nonzero exit is only a warning.
  TempDir tmp;
  testing::FakeHost host;
  host.install("sos");
  host.on("sos",
          {{.exit_code = 3, .stdout_lines = {"collected"}, .stderr_lines = {"bad \377 byte"}}});
  const std::string analysis = (tmp.path() / "run-7/analysis").string();
  LogRecorder log;
  generate_system_report_standalone(host, "rteval", analysis, (tmp.path() / "run-7/").string(), {},
                                    log.sink());
  EXPECT_THAT(log.messages,
              ElementsAre("Generating system report...", "collected\nbad \xEF\xBF\xBD byte\n",
                          "Warning: sosreport exited with code 3"));
  ASSERT_EQ(host.spawned().size(), 1u);
  const shared::SpawnRequest& request = host.spawned()[0];
  // The report name joins the tool with the run directory's last component; the trailing slash in
  // "run-7/" is ignored, giving rteval-run-7.
  EXPECT_THAT(request.argv,
              ElementsAre("sos", "report", "--batch", "--tmp-dir", analysis + "/system_report",
                          "--name", "rteval-run-7", "--no-report"));
  // Standard input is null, and with empty options ({}) the process is not put in a group of its
  // own.
  EXPECT_EQ(request.stdin_mode, shared::StreamMode::Null);
  EXPECT_FALSE(request.new_process_group) << "grouped only when signals are passed on";
  // The system_report directory is created before sos runs, so it exists even though sos is
  // scripted.
  EXPECT_TRUE(fs::is_directory(analysis + "/system_report"));
}

TEST(SystemReport, ProgramThatCannotStartIsLogged) {
  TempDir tmp;
  // With sos not installed the spawn fails, and the system error text is logged after the opening
  // line.
  testing::FakeHost host;  // no sos installed
  LogRecorder log;
  generate_system_report_standalone(host, "rteval", tmp.path().string(), "/x/run-1", {},
                                    log.sink());
  EXPECT_THAT(log.messages, ElementsAre("Generating system report...",
                                        "Error generating system report: No such file or "
                                        "directory"));
}

// The real sosreport (about 15 s here); the one test that exercises the report path for real.
TEST(SystemReport, RealSosReportLandsInTheAnalysisDirectory) {
  // Skipped where sos is missing; otherwise the real report runs and can take a while.
  if (!shared::which(shared::real_host(), "sos"))
    GTEST_SKIP() << "sos is not installed";
  TempDir tmp;
  const std::string analysis = (tmp.path() / "run-1/analysis").string();
  LogRecorder log;
  generate_system_report_standalone(shared::real_host(), "rteval", analysis,
                                    (tmp.path() / "run-1").string(), {}, log.sink());
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.back(), "System report generated successfully");
  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(analysis + "/system_report")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("sosreport-") && name.find("rteval-run-1") != std::string::npos &&
        name.ends_with(".tar.xz")) {
      archives.push_back(name);
    }
  }
  // Exactly one archive carrying the run's name must land there; on failure the logged sos output
  // is printed.
  EXPECT_EQ(archives.size(), 1u) << log.messages[1];
}

}  // namespace
}  // namespace tarnwell::runner_impl
