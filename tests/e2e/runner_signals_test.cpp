// The real binary interrupted by signals, writing to a closed pipe or a full file system, and
// running a tool that leaves a descendant holding its output: real stress-ng, rteval through its
// stand-in. Each run lives in its own temporary directory.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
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

// Fields of /proc/PID/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  ProcStat st;
  std::istringstream rest(text.substr(close + 2));
  rest >> st.state >> st.ppid >> st.pgrp;
  return rest ? std::optional(st) : std::nullopt;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Live (not zombie) members of process group `pgrp`.
std::vector<pid_t> live_members(pid_t pgrp) {
  std::vector<pid_t> members;
  for (pid_t pid : all_pids()) {
    auto st = proc_stat(pid);
    if (st && st->pgrp == pgrp && st->state != 'Z')
      members.push_back(pid);
  }
  return members;
}

class RunnerSignals : public tarnwell::testing::RunnerWorkdir {
 protected:
  fs::path out_dir() const { return tmp.path() / "out"; }

  pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              int stdout_fd = -1) const {
    return start_runner(args, env, stdout_fd);
  }

  fs::path only_run_dir(const std::string& tool, const fs::path& out) const {
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(out / (tool + "-runner") / "single"))
      runs.push_back(e.path());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs[0];
  }
};

// A child of `parent` named `comm`, waited for up to 20 s.
std::optional<pid_t> wait_for_child(pid_t parent, const std::string& comm) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    for (pid_t pid : all_pids()) {
      auto st = proc_stat(pid);
      if (!st || st->ppid != parent)
        continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(in, name);
      if (name == comm)
        return pid;
    }
  }
  return std::nullopt;
}

// Waits (up to 60 s) until the file at `path` holds `text`; false when it never does.
bool wait_for_text(const fs::path& path, const std::string& text) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (slurp(path).find(text) != std::string::npos)
      return true;
  }
  return false;
}

// True when group `pgrp` has at least `count` live members within 20 s.
bool wait_for_members(pid_t pgrp, std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (live_members(pgrp).size() >= count)
      return true;
  }
  return live_members(pgrp).size() >= count;
}

// True when `parent` has a child (any) within 20 s.
bool wait_for_any_child(pid_t parent) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    for (pid_t pid : all_pids()) {
      auto st = proc_stat(pid);
      if (st && st->ppid == parent)
        return true;
    }
  }
  return false;
}

// True when group `pgrp` has no live member by 1 s from now.
bool group_gone_within_a_second(pid_t pgrp) {
  for (auto deadline = std::chrono::steady_clock::now() + 1s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (live_members(pgrp).empty())
      return true;
  }
  return live_members(pgrp).empty();
}

// However tarnwell ends, the tool and its workers end within a second: SIGKILL leaves tarnwell no
// say (the parent-death signal and the group guard act), SIGQUIT (Ctrl-\) is a handled signal
// like SIGTERM.
TEST_F(RunnerSignals, ToolNeverOutlivesTarnwellKilledOrQuit) {
  for (const int sig : {SIGKILL, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path out = out_dir() / std::to_string(sig);
    const auto cfg =
        write_config("s.yaml", cpu0_config("60s", {{"RUN_ID", "r"}, {"CPU_RESIDENCY_HZ", "0"}}));
    const pid_t tarnwell = start(
        {"stress-ng", "--config", cfg.string(), "--output-dir", out.string()}, base_env(true));
    const fs::path run = out / "stress-ng-runner/single/run-r";
    ASSERT_TRUE(wait_for_text(run / "stress-ng-runner.log", "dispatching hogs"))
        << slurp(tmp.path() / "stdout");
    const auto tool = wait_for_child(tarnwell, "stress-ng");
    ASSERT_TRUE(tool);
    const pid_t group = *tool;
    // The handshake line comes before the worker exists; wait for it too.
    ASSERT_TRUE(wait_for_members(group, 2)) << "no stress-ng worker started";

    ::kill(tarnwell, sig);
    const int status = wait_exit_status(tarnwell);
    EXPECT_TRUE(group_gone_within_a_second(group)) << "stress-ng outlived tarnwell";
    EXPECT_EQ(status, 128 + sig) << slurp(tmp.path() / "stdout");
    if (sig == SIGQUIT) {
      EXPECT_THAT(slurp(run / "analysis/logs/stress-ng-runner.log"),
                  HasSubstr("WARNING: Run interrupted by SIGQUIT; the signal was passed on to the "
                            "tool\n"));
    }
  }
}

// Signals outside the tool's own run: during the start delay nothing starts; during the system
// report sos (and all it started) is stopped. Either way: the WARNING, 128 + n, the log copied.
TEST_F(RunnerSignals, SignalBeforeOrAfterTheToolEndsTheRunCleanly) {
  const bool have_sos = run_command({"sh", "-c", "command -v sos"}).status == 0;
  const struct {
    const char* name;
    EnvList extra;
    const char* handshake;  // the log line after which the signal is sent
    const char* child;      // the child tarnwell runs then (empty: none)
    const char* warning;
  } cases[] = {
      {"during DELAY",
       {{"DELAY", "60"}},
       "Pausing for 60 seconds before test...\n",
       "",
       "WARNING: Run interrupted by SIGTERM; the tool was not started\n"},
      {"during the sos report",
       {},
       "Generating system report...\n",
       "sos",
       "WARNING: Run interrupted by SIGTERM; the signal was passed on to sos\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.child) == "sos" && !have_sos) {
      ADD_FAILURE() << "sos is not installed";
      continue;
    }
    const fs::path out = out_dir() / c.name;
    EnvList extra = {{"RUN_ID", "r"}, {"CPU_RESIDENCY_HZ", "0"}};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto config = cpu0_config("1s", extra);
    if (*c.child)
      config[1] = {"GEN_REPORT", "y"};
    const auto cfg = write_config("s.yaml", config);
    const pid_t tarnwell = start(
        {"stress-ng", "--config", cfg.string(), "--output-dir", out.string()}, base_env(true));
    const fs::path run = out / "stress-ng-runner/single/run-r";
    ASSERT_TRUE(wait_for_text(run / "stress-ng-runner.log", c.handshake))
        << slurp(tmp.path() / "stdout");
    pid_t child_group = 0;
    if (*c.child) {
      const auto child = wait_for_child(tarnwell, c.child);
      ASSERT_TRUE(child) << c.child << " never started";
      child_group = proc_stat(*child)->pgrp;
      EXPECT_EQ(child_group, *child) << "the child leads a group of its own";
      // Signalled once sos is at work, running commands of its own (those it runs through
      // timeout(1) lead groups of their own). A sos that starts none in 20 s is signalled then.
      wait_for_any_child(*child);
    }
    ::kill(tarnwell, SIGTERM);
    EXPECT_EQ(wait_exit_status(tarnwell), 128 + SIGTERM) << slurp(tmp.path() / "stdout");
    if (child_group != 0) {
      EXPECT_TRUE(group_gone_within_a_second(child_group)) << "sos outlived the run";
    }
    const std::string log = slurp(run / "stress-ng-runner.log");
    EXPECT_THAT(log, HasSubstr(c.warning));
    EXPECT_THAT(slurp(run / "analysis/logs/stress-ng-runner.log"), HasSubstr(c.warning));
    if (!*c.child) {
      EXPECT_THAT(log, Not(HasSubstr("COMMAND TO RUN")));
    }
  }
}

TEST_F(RunnerSignals, SignalDuringTheRunStopsTheToolAndStillFinishesTheRun) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path out = out_dir() / std::to_string(sig);
    const auto cfg = write_config("s.yaml", cpu0_config("120s"));
    const pid_t tarnwell = start(
        {"stress-ng", "--config", cfg.string(), "--output-dir", out.string()}, base_env(true));
    const auto tool = wait_for_child(tarnwell, "stress-ng");
    ASSERT_TRUE(tool) << "stress-ng never started";
    const pid_t group = proc_stat(*tool)->pgrp;
    EXPECT_EQ(group, *tool) << "the tool leads its own process group";
    ASSERT_TRUE(wait_for_members(group, 2)) << "no stress-ng worker started";

    const auto sent = std::chrono::steady_clock::now();
    ::kill(tarnwell, sig);
    EXPECT_EQ(wait_exit_status(tarnwell), 128 + sig) << slurp(tmp.path() / "stdout");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
    EXPECT_TRUE(live_members(group).empty()) << "tool processes outlived tarnwell";

    const fs::path run = only_run_dir("stress-ng", out);
    const std::string log = slurp(run / "stress-ng-runner.log");
    EXPECT_THAT(log, HasSubstr("WARNING: Run interrupted by SIG" + std::string(sigabbrev_np(sig)) +
                               "; the signal was passed on to the tool\n"));
    // The interruption is the last word of the run, after the tool's own lines.
    EXPECT_GT(log.find("Run interrupted by"), log.rfind("stress-ng: "));
    const fs::path copied = run / "analysis" / "logs" / "stress-ng-runner.log";
    ASSERT_TRUE(fs::is_regular_file(copied));
    EXPECT_THAT(slurp(copied), HasSubstr("Run interrupted by"));
  }
}

// Replaces what differs between two runs (digits, the output directory) so logs can be compared.
std::string normalised(std::string text, const fs::path& out) {
  for (std::size_t at; (at = text.find(out.string())) != std::string::npos;)
    text.replace(at, out.string().size(), "OUT");
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit)
      result.push_back(text[i]);
    else if (result.empty() || result.back() != 'N')
      result.push_back('N');
  }
  return result;
}

TEST_F(RunnerSignals, ClosedStandardOutputGivesTheSameStatusAndLogAsAFile) {
  const auto cfg =
      write_config("r.yaml", cpu0_config("1", {{"RUN_ID", "x"},
                                               {"MEASUREMENT_MODULE", "cyclictest"},
                                               // What the residency sampler happens to catch of
                                               // short-lived threads differs from run to run.
                                               {"CPU_RESIDENCY_HZ", "0"}}));
  auto env = base_env(true);
  env["RTEVAL_STANDIN_SPIKE"] = "stdout";
  env["RTEVAL_STANDIN_LINES"] = "20000";

  const fs::path to_file = out_dir() / "file";
  const int file_status = wait_exit_status(
      start({"rteval", "--config", cfg.string(), "--output-dir", to_file.string()}, env));
  ASSERT_EQ(file_status, 10) << slurp(tmp.path() / "stdout");

  // `| head -1`: the reader takes one line and goes away.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const fs::path to_pipe = out_dir() / "pipe";
  const pid_t pid =
      start({"rteval", "--config", cfg.string(), "--output-dir", to_pipe.string()}, env, fds[1]);
  ::close(fds[1]);
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  ::close(fds[0]);
  EXPECT_EQ(wait_exit_status(pid), file_status) << slurp(tmp.path() / "stderr");

  const std::string file_log = slurp(only_run_dir("rteval", to_file) / "rteval-runner.log");
  const std::string pipe_log = slurp(only_run_dir("rteval", to_pipe) / "rteval-runner.log");
  EXPECT_THAT(pipe_log, HasSubstr("rteval detected latency spike above threshold"));
  // The same lines; the two streams interleave as the scheduler pleases, so compare them sorted,
  // and the run's closing lines in order.
  auto pipe_lines = lines_of(normalised(pipe_log, to_pipe));
  auto file_lines = lines_of(normalised(file_log, to_file));
  ASSERT_GE(pipe_lines.size(), 3u);
  EXPECT_EQ(std::vector(pipe_lines.end() - 3, pipe_lines.end()),
            std::vector(file_lines.end() - 3, file_lines.end()));
  std::sort(pipe_lines.begin(), pipe_lines.end());
  std::sort(file_lines.begin(), file_lines.end());
  EXPECT_TRUE(pipe_lines == file_lines) << "the logs hold different lines";
}

// A full file system: the lost log is reported once and fails a run that nothing else decides,
// however quiet the tool; a spike in the output still decides.
TEST_F(RunnerSignals, FullFileSystemDoesNotHideASpikeAndFailsAnOtherwiseGoodRun) {
  const fs::path mnt = tmp.path() / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string echo_warning = "WARNING: Could not write the tool's output to the log file ";
  const std::string log_warning = "WARNING: Could not write to the log file ";
  const struct {
    const char* name;
    const char* spike;  // RTEVAL_STANDIN_SPIKE, or nullptr
    const char* lines;  // RTEVAL_STANDIN_LINES
    bool full_from_the_start;
    int status;
    const std::string& warning;  // the one report of the lost log
  } cases[] = {
      // About 700 KB of output, far past the 64 KB.
      {"spike at the end", "stdout", "20000", false, 10, echo_warning},
      {"no spike", nullptr, "20000", false, 1, echo_warning},
      // Nothing from the tool at all: only tarnwell's own lines are lost.
      {"quiet tool on a full disk", nullptr, "0", true, 1, log_warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = mnt / c.name;
    const fs::path filler = mnt / "filler";
    if (c.full_from_the_start) {
      // Full but for one page, which the run directory's lock file (the holder's pid) takes; the
      // directories take no data pages on tmpfs.
      {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()).flush()) {
        }
      }
      fs::resize_file(filler, (fs::file_size(filler) / 4096 - 1) * 4096);
    }
    const auto cfg =
        write_config("r.yaml", cpu0_config("1", {{"MEASUREMENT_MODULE", "cyclictest"}}));
    auto env = base_env(true);
    env["RTEVAL_STANDIN_LINES"] = c.lines;
    if (c.spike)
      env["RTEVAL_STANDIN_SPIKE"] = c.spike;
    const int status = wait_exit_status(
        start({"rteval", "--config", cfg.string(), "--output-dir", out.string()}, env));
    const std::string terminal = slurp(tmp.path() / "stdout");
    EXPECT_EQ(status, c.status) << terminal << slurp(tmp.path() / "stderr");
    const auto first = terminal.find(c.warning);
    ASSERT_NE(first, std::string::npos) << terminal;
    EXPECT_EQ(terminal.find(c.warning, first + 1), std::string::npos) << "reported more than once";
    const std::string& other = &c.warning == &echo_warning ? log_warning : echo_warning;
    EXPECT_EQ(terminal.find(other), std::string::npos) << "the lost log is reported once";
    EXPECT_THAT(terminal, HasSubstr("No space left on device"));
    EXPECT_THAT(terminal, Not(HasSubstr("completed successfully")));
    fs::remove_all(out);
    fs::remove(filler);
  }
}

TEST_F(RunnerSignals, DescendantHoldingTheOutputDoesNotHoldTheRun) {
  // cyclictest: a kernel without the timerlat tracer refuses timerlat runs.
  const auto cfg = write_config("r.yaml", cpu0_config("1", {{"MEASUREMENT_MODULE", "cyclictest"}}));
  auto env = base_env(true);
  env["RTEVAL_STANDIN_LINES"] = "10";
  env["RTEVAL_STANDIN_LEAVE_CHILD"] = "30";
  const auto started = std::chrono::steady_clock::now();
  const int status = wait_exit_status(
      start({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()}, env));
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string terminal = slurp(tmp.path() / "stdout");
  // The descendant's pid, so it does not outlive the test.
  const std::string left = "rteval: left child ";
  if (const auto at = terminal.find(left); at != std::string::npos)
    ::kill(std::stoi(terminal.substr(at + left.size())), SIGKILL);
  EXPECT_EQ(status, 0) << terminal;
  EXPECT_LT(took, 20s) << "the run waited for the descendant";
  EXPECT_THAT(terminal, HasSubstr("WARNING: A process started by the tool kept its output open "
                                  "after the tool exited; stopped mirroring it after 3000 ms\n"));
  EXPECT_THAT(slurp(only_run_dir("rteval", out_dir()) / "rteval-runner.log"),
              HasSubstr("rteval completed successfully"));
}

}  // namespace
}  // namespace tarnwell::testing
