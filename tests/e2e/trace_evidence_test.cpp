// Traced runs with the real binary and the real perf: a ring buffer perf cannot map is refused
// before anything runs, and a trace cut short by a second signal is called unusable. The runs pin
// CPU 0 (these tests hold the cpu0 resource lock).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_command.hpp"
#include "support/runner_workdir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class TraceEvidence : public RunnerWorkdir {
 protected:
  void SetUp() override {
    RunnerWorkdir::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "perf record -a needs root here";
  }

  // Waits up to 30 s for `line` in tarnwell's standard output (the mirrored tool output).
  bool wait_for_output(const std::string& line) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (slurp(tmp.path() / "stdout").find(line) != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST_F(TraceEvidence, RingBufferPerfCannotMapIsRefusedBeforeAnythingRuns) {
  const auto cfg = write_config(
      "t.yaml", cpu0_config("2s", {{"SET_HIST_TRACE", "y"}, {"PERF_MMAP_PAGES", "99999999"}}));
  const CommandResult r = runner({"stress-ng", "--config", cfg.string()}, base_env());
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("ERROR: PERF_MMAP_PAGES '99999999' asks perf for 134217728 pages "
                               "(512 GiB) per CPU, more than the kernel maps for one perf ring "
                               "buffer: at most "));
  EXPECT_THAT(r.out, Not(HasSubstr("COMMAND TO RUN:")));
}

// perf passes SIGINT on to its tool with SIGTERM and waits for it; a stand-in stress-ng that
// ignores both keeps perf waiting with its header unwritten until the second signal kills them.
TEST_F(TraceEvidence, TraceCutBySecondSignalIsCalledUnusable) {
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  write_executable(bin / "stress-ng",
                   "#!/bin/sh\n"
                   "trap 'echo standin-got-int' INT\n"
                   "trap 'echo standin-got-term' TERM\n"
                   "echo standin-ready\n"
                   "while :; do sleep 0.1; done\n");
  auto env = base_env();
  env["PATH"] = bin.string() + ":" + env["PATH"];
  const fs::path out = tmp.path() / "out";
  const auto cfg = write_config(
      "t.yaml", cpu0_config("60s", {{"SET_HIST_TRACE", "y"}, {"CPU_RESIDENCY_HZ", "0"}}));
  const pid_t pid =
      start_runner({"stress-ng", "--config", cfg.string(), "--output-dir", out.string()}, env);
  ASSERT_TRUE(wait_for_output("standin-ready")) << slurp(tmp.path() / "stdout");
  ::kill(pid, SIGINT);
  // The first signal has reached the tool's group: perf is waiting for the stand-in.
  ASSERT_TRUE(wait_for_output("standin-got-term")) << slurp(tmp.path() / "stdout");
  ::kill(pid, SIGINT);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  const std::string output = slurp(tmp.path() / "stdout");
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 130) << output;
  EXPECT_THAT(output, HasSubstr("a second signal killed the tool with SIGKILL"));
  EXPECT_THAT(output, HasSubstr("/analysis/historical-trace-stress-ng.data is unusable: perf did "
                                "not finish it: the header's data size is 0"));
  EXPECT_THAT(output, HasSubstr("the run was interrupted by SIGINT and a second signal killed "
                                "perf with the tool\n"));
  EXPECT_THAT(output, HasSubstr("ERROR: Historical artifact unusable at "));
}

}  // namespace
}  // namespace tarnwell::testing
