/*
 * Drives run_engine from start to finish against a FakeHost. A small probe runner definition and
 * its hooks keep the test on the engine's own behaviour. Each test fills an environment map with a
 * temporary base directory and a run id, scripts the host's reply to the tool, and calls run(). It
 * then checks the returned status, what was spawned or signalled, and the text that reached the
 * host's output, the terminal and the run's log file. The run directory comes from the base path
 * and RUN_ID, so a test that runs several times calls fresh_host and picks a new RUN_ID each time.
 */
#include "runner_impl/engine.hpp"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::FakeHost;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// A runner of its own, so the engine is seen without any real runner's hooks: it runs
// "probe-tool --run" and calls a line with "SPIKE" a latency spike.
RunnerDefinition probe_definition() {
  RunnerDefinition def;
  def.name = "probe";
  def.data_dir_name = "probe";
  def.required_tools = {"probe-tool"};
  // A line containing "SPIKE" ends the run with status 10 and this message; the first test expects
  // that on stdout and on stderr alike, and over whatever exit code the tool itself returned.
  def.spike_detectors = {
      SpikeDetector{.patterns = {"SPIKE"}, .message = "probe saw a spike", .exit_code = 10}};
  // The guidance text is printed as written under the missing-tools error, which
  // MissingToolEndsTheRunBeforeAnythingStarts compares exactly.
  def.install_guidance = {{"probe-tool", "  - probe-tool: Install the probe package"}};
  return def;
}

RunnerHooks probe_hooks() {
  RunnerHooks hooks;
  // The environment and both CPU lists are ignored, so the command is the same however the CPUs
  // are partitioned; the tests compare the spawned argv against exactly these two words.
  hooks.build_command = [](const shared::EnvMap&, const std::vector<int32_t>&,
                           const std::vector<int32_t>&) {
    return std::vector<std::string>{"probe-tool", "--run"};
  };
  return hooks;
}

// One engine run against a fake machine with four CPUs and nothing isolated.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_host();
    // RUN_ID t puts the run under base/probe-runner/single/run-t; the other keys are fixed here so
    // every test starts from the same settings.
    env = {{"BASE_RUN_DIR", base.path().string()},
           {"RUN_ID", "t"},
           {"GEN_REPORT", "n"},
           {"RUNNER_SELF_AFFINITY", "n"},
           {"CPU_RESIDENCY_HZ", "0"}};
  }

  // A new machine: what the previous one recorded is gone.
  void fresh_host() {
    // Replacing the pointer drops the old FakeHost with its scripted replies, spawn records and
    // output, so a loop iteration sees only what its own run did.
    m_host = std::make_unique<FakeHost>();
    // Four processor entries give the machine its four CPUs, and the cmdline below carries no
    // isolation option.
    host().put_file("/proc/cpuinfo",
                    "processor\t: 0\nprocessor\t: 1\nprocessor\t: 2\n"
                    "processor\t: 3\n");
    host().put_file("/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1\n");
    // A plain init scope; MachineFactsComeFromTheHost swaps this for a kubepods path to get the
    // persist-logs message.
    host().put_file("/proc/1/cgroup", "0::/init.scope\n");
    // Without this install the engine stops at its required-tools check before spawning anything,
    // as the bare-host test shows.
    host().install("probe-tool");
  }
  FakeHost& host() { return *m_host; }
  const FakeHost& host() const { return *m_host; }

  int32_t run() {
    return run_engine(probe_definition(), probe_hooks(), {"probe-runner", "--penv"}, env, host());
  }
  fs::path run_dir() const {
    // Example: base /tmp/x and RUN_ID t give /tmp/x/probe-runner/single/run-t; at() throws if
    // RUN_ID was removed from env.
    return base.path() / "probe-runner/single" / ("run-" + env.at("RUN_ID"));
  }
  std::string log_text() const { return testing::slurp(run_dir() / "probe-runner.log"); }
  // The lines the run printed through its log function.
  std::vector<std::string> printed_lines() const {
    std::vector<std::string> lines;
    std::string text = host().out_text();
    std::size_t start = 0;
    while (start < text.size()) {
      // Splits on newlines; a last line without one is still kept, because find returns npos and
      // substr takes the rest. Example: "a\nb" gives {"a", "b"}, while "a\n" gives only {"a"}
      // since the loop stops once start reaches the end.
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
    return lines;
  }

  TempDir base;
  std::unique_ptr<FakeHost> m_host;
  shared::EnvMap env;
};

TEST_F(EngineTest, OutcomeOfTheToolDecidesTheStatus) {
  const struct {
    const char* name;
    FakeHost::Reply reply;
    int32_t status;
    const char* closing;
  } cases[] = {
      {"clean run", {.stdout_lines = {"working"}}, 0, "probe completed successfully"},
      {"spike on stdout", {.stdout_lines = {"lat 12", "SPIKE at 99us"}}, 10, "probe saw a spike"},
      {"spike on stderr whatever the exit code",
       {.exit_code = 4, .stderr_lines = {"SPIKE"}},
       10,
       "probe saw a spike"},
      {"the tool's own exit code", {.exit_code = 3}, 3, "probe exited with code 3"},
      {"a tool killed by a signal", {.signal = SIGSEGV}, 1, "probe exited with code 1"},
  };
  // Each case gets its own RUN_ID (t0, t1, ...) so its log file is new and log_text() reads only
  // that case's output.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host, so spawned().back() and the printed lines belong to this case alone.
    fresh_host();
    env["RUN_ID"] = "t" + std::to_string(n++);
    host().on("probe-tool", {c.reply});
    // ASSERT ends the whole test at the first wrong status. The SIGSEGV case expects 1, not 128
    // plus the signal, because only an interrupt of the run itself maps to 128 plus the signal.
    ASSERT_EQ(run(), c.status);
    ASSERT_FALSE(host().spawned().empty());
    const shared::SpawnRequest& tool = host().spawned().back();
    EXPECT_THAT(tool.argv, ::testing::ElementsAre("probe-tool", "--run"));
    // The tool runs in its own process group with SIGKILL as its parent-death signal; the
    // interrupt test then sees the signal sent to a group id.
    EXPECT_TRUE(tool.new_process_group);
    EXPECT_EQ(tool.parent_death_signal, SIGKILL);
    EXPECT_THAT(printed_lines(), Contains(c.closing));
    // What the tool printed reached the log and the terminal.
    for (const auto& line : c.reply.stdout_lines) {
      EXPECT_THAT(log_text(), HasSubstr(line + "\n"));
      EXPECT_THAT(host().terminal_text(), HasSubstr(line + "\n"));
    }
  }
}

TEST_F(EngineTest, MissingToolEndsTheRunBeforeAnythingStarts) {
  FakeHost bare;  // no probe-tool installed
  bare.put_file("/proc/cpuinfo", "processor\t: 0\nprocessor\t: 1\n");
  const int32_t status =
      run_engine(probe_definition(), probe_hooks(), {"probe-runner", "--penv"}, env, bare);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(bare.spawned().empty());
  const std::string out = bare.out_text();
  // The expected text is exact, blank lines included, with the guidance line taken from the
  // definition's install_guidance.
  EXPECT_THAT(out, HasSubstr("ERROR: The following required tools are missing:\n  - probe-tool\n"
                             "\nPlease install the missing tools. For example:\n"
                             "  - probe-tool: Install the probe package\n"
                             "\nExiting due to missing required tools.\n"));
}

TEST_F(EngineTest, InterruptedRunPassesTheSignalOnAndEndsWith128PlusIt) {
  host().on("probe-tool", {{.stdout_lines = {"partial"}, .interrupt = SIGINT}});
  // With SIGINT being 2 on Linux, the status is 130, the usual shell value for a death by that
  // signal.
  EXPECT_EQ(run(), 128 + SIGINT);
  ASSERT_FALSE(host().kills().empty());
  // The tool's group got the signal as it was.
  EXPECT_EQ(host().kills().front().sig, SIGINT);
  EXPECT_EQ(host().kills().front().pgid, 70001);
  EXPECT_THAT(printed_lines(),
              Contains("WARNING: Run interrupted by SIGINT; the signal was passed on to the tool"));
  EXPECT_THAT(printed_lines(), Contains("probe stopped after SIGINT"));
  // The results were still gathered: the log copy is in the analysis directory.
  EXPECT_TRUE(fs::exists(run_dir() / "analysis/logs/probe-runner.log"));
}

TEST_F(EngineTest, FullLogDiskFailsAnOtherwiseCleanRun) {
  // The run directory of RUN_ID t exists already, its log a device that is always full.
  fs::create_directories(run_dir());
  // Every write to /dev/full fails with ENOSPC, so the log loses its output while the tool itself
  // succeeds.
  fs::create_symlink("/dev/full", run_dir() / "probe-runner.log");
  host().on("probe-tool", {{.stdout_lines = {"working"}}});
  // A tool that exits cleanly still gives status 1, because its output never reached the log.
  EXPECT_EQ(run(), 1);
  const std::string out = host().out_text();
  EXPECT_THAT(out, HasSubstr("WARNING: Could not write to the log file "));
  EXPECT_THAT(out, HasSubstr("probe completed, but its output is missing from the log"));
  EXPECT_THAT(host().terminal_text(), HasSubstr("working\n")) << "the terminal still gets it";
}

TEST_F(EngineTest, PlanOnlyPrintsThePlanAndStartsNothing) {
  // With PLAN_ONLY=y the engine prints the plan and returns 0 without spawning the tool or
  // printing the command block.
  env["PLAN_ONLY"] = "y";
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(host().spawned().empty());
  EXPECT_THAT(host().out_text(), HasSubstr("PLAN runner=probe config=\n  prefix_argv: []\n"
                                           "  tool_argv: [\"probe-tool\", \"--run\"]\n"));
  EXPECT_THAT(host().out_text(), Not(HasSubstr("COMMAND TO RUN:")));
}

// perf records nothing: the missing trace is said once (its ERROR and the run's error), whether
// the run ended by itself or was interrupted and went on to gather its results.
TEST_F(EngineTest, MissingTraceIsReportedOnce) {
  // With 0, perf record ends by itself; with SIGTERM the run is interrupted. No file is placed at
  // the artifact path, so both paths reach the missing-artifact report.
  for (const int interrupt : {0, SIGTERM}) {
    SCOPED_TRACE(interrupt);
    fresh_host();
    env["RUN_ID"] = "trace" + std::to_string(interrupt);
    env["SET_HIST_TRACE"] = "y";
    host().install("perf");
    // A bare perf call is answered with a list of the two sched tracepoints; perf record has its
    // own scripted reply below.
    host().on("perf", {{.stdout_lines = {"sched:sched_switch [Tracepoint event]",
                                         "sched:sched_wakeup [Tracepoint event]"}}});
    host().on("perf record", {{.stdout_lines = {"working"}, .interrupt = interrupt}});
    // Example: SIGTERM is 15 on Linux, giving 128 + 15 = 143; the run that ends by itself gives 1
    // because the artifact is missing.
    EXPECT_EQ(run(), interrupt == 0 ? 1 : 128 + interrupt);
    EXPECT_THAT(host().spawned_programs(), Contains("perf"));
    const std::string artifact = (run_dir() / "analysis/historical-trace-probe.data").string();
    const std::vector<std::string> lines = printed_lines();
    // The ERROR line and the plain line must each appear exactly once, whichever way the run
    // ended.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "ERROR: Historical artifact missing at " + artifact),
        1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Historical artifact missing at " + artifact),
              1);
  }
}

TEST_F(EngineTest, MachineFactsComeFromTheHost) {
  // A kubepods path in PID 1's cgroup should bring the INFO line that names the base directory as
  // the place to mount a volume.
  host().put_file("/proc/1/cgroup", "0::/kubepods/besteffort/pod1\n");
  EXPECT_EQ(run(), 0);
  const std::vector<std::string> lines = printed_lines();
  EXPECT_THAT(lines,
              Contains("INFO: Mount a volume at " + base.path().string() + " to persist logs!!!"));
  EXPECT_THAT(lines, Contains("/proc/cmdline:"));
  EXPECT_THAT(lines, Contains("BOOT_IMAGE=/vmlinuz root=/dev/sda1"));
  // The uid line carries 0, the value the fake host reports.
  EXPECT_THAT(lines, Contains("**** uid: 0 ****"));
}

}  // namespace
}  // namespace tarnwell::runner_impl
