// What earlier runs leave behind, and inputs that look harmless but are not: the real binary with
// real stress-ng and perf, rteval through its stand-in, each test in its own temporary directory.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/runner_workdir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RunnerLeftovers : public tarnwell::testing::RunnerWorkdir {
 protected:
  fs::path out_dir(const std::string& name = "out") const { return tmp.path() / name; }

  // The run directories below <out>/<tool>-runner/single.
  static std::vector<fs::path> run_dirs(const fs::path& out, const std::string& tool) {
    std::vector<fs::path> runs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out / (tool + "-runner") / "single", ec))
      runs.push_back(e.path());
    return runs;
  }
};

EnvList rteval_config(const std::string& duration) {
  return cpu0_config(duration, {{"MEASUREMENT_MODULE", "cyclictest"}, {"THRESHOLD", "100000000"}});
}

TEST_F(RunnerLeftovers, AnOldResultDirectoryStaysAndItsArchiveIsKept) {
  fs::create_directories(work_dir() / "rteval-20200101-1" / "logs");
  std::ofstream(work_dir() / "rteval-20200101-1" / "summary.xml") << "<old/>\n";
  std::ofstream(work_dir() / "rteval-20200101-1.tar.bz2") << "old archive";
  // Touched after this run will have ended: by modification time alone it would be the newest.
  fs::last_write_time(work_dir() / "rteval-20200101-1",
                      fs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
  const auto cfg = write_config("r.yaml", rteval_config("1"));

  const auto r = runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env(true));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto runs = run_dirs(out_dir(), "rteval");
  ASSERT_EQ(runs.size(), 1u);
  const fs::path results = runs[0] / "rteval_run_results";
  EXPECT_THAT(slurp(results / "summary.xml"), HasSubstr("stand-in"));
  EXPECT_EQ(slurp(work_dir() / "rteval-20200101-1" / "summary.xml"), "<old/>\n");
  EXPECT_EQ(slurp(work_dir() / "rteval-20200101-1.tar.bz2"), "old archive");
  EXPECT_THAT(r.out, HasSubstr("WARNING: ./rteval-20200101-1 predates this run"));
}

// The rteval-* directories in `dir`.
std::vector<std::string> result_dirs(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name.starts_with("rteval-"))
      names.push_back(name);
  }
  return names;
}

// Waits (up to 20 s) until `dir` holds a result directory not in `known`, and returns it.
std::string wait_for_new_result_dir(const fs::path& dir, const std::vector<std::string>& known) {
  for (int i = 0; i < 400; ++i) {
    for (const auto& name : result_dirs(dir)) {
      if (std::find(known.begin(), known.end(), name) == known.end())
        return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Two runs in one working directory, the second started while the first runs and ending after
// it: when the first stages, both result directories are new to it, and the second's was written
// last (its tool keeps writing there), so it is the newest by modification time.
TEST_F(RunnerLeftovers, TwoRunsInOneWorkingDirectoryKeepTheirOwnResults) {
  const auto short_cfg = write_config("short.yaml", rteval_config("2"));
  const auto long_cfg = write_config("long.yaml", rteval_config("4"));
  auto first = std::async(std::launch::async, [&] {
    return runner(
        {"rteval", "--config", short_cfg.string(), "--output-dir", out_dir("out-a").string()},
        base_env(true));
  });
  const std::string first_dir = wait_for_new_result_dir(work_dir(), {});
  ASSERT_FALSE(first_dir.empty());
  auto second = std::async(std::launch::async, [&] {
    return runner(
        {"rteval", "--config", long_cfg.string(), "--output-dir", out_dir("out-b").string()},
        base_env(true));
  });
  const std::string second_dir = wait_for_new_result_dir(work_dir(), {first_dir});
  ASSERT_FALSE(second_dir.empty());
  fs::last_write_time(work_dir() / second_dir,
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  ASSERT_EQ(b.status, 0) << b.out << b.err;

  const auto runs_a = run_dirs(out_dir("out-a"), "rteval");
  const auto runs_b = run_dirs(out_dir("out-b"), "rteval");
  ASSERT_EQ(runs_a.size(), 1u);
  ASSERT_EQ(runs_b.size(), 1u);
  // The stand-in writes the duration it ran into its summary.
  EXPECT_THAT(slurp(runs_a[0] / "rteval_run_results" / "summary.xml"),
              HasSubstr("<duration>2</duration>"));
  EXPECT_THAT(slurp(runs_b[0] / "rteval_run_results" / "summary.xml"),
              HasSubstr("<duration>4</duration>"));
  EXPECT_THAT(result_dirs(work_dir()), ::testing::IsEmpty());
}

// A reused RUN_ID keeps the run directory, and with it the previous run's trace data. Here perf
// cannot replace that file (it is immutable), so this run records nothing: the old file must not
// pass for this run's trace.
TEST_F(RunnerLeftovers, StaleTraceDataWithAReusedRunIdFailsTheArtifactCheck) {
  const fs::path analysis = out_dir() / "stress-ng-runner/single/run-again/analysis";
  fs::create_directories(analysis);
  const fs::path data = analysis / "historical-trace-stress-ng.data";
  std::ofstream(data) << "previous run's trace";
  if (run_command({"chattr", "+i", data.string()}).status != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system";
  struct Unlock {
    fs::path p;
    ~Unlock() { run_command({"chattr", "-i", p.string()}); }
  } unlock{data};

  const auto cfg =
      write_config("t.yaml", cpu0_config("1s", {{"SET_HIST_TRACE", "y"}, {"RUN_ID", "again"}}));
  const auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env(true));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("WARNING: " + data.string() + " predates this run"));
  EXPECT_THAT(r.out, HasSubstr("ERROR: Historical artifact missing at " + data.string() + "\n"));
}

// One RUN_ID, three runs: a second run while the first still runs is refused (its log is left
// alone); a run reusing the finished directory says so, and nothing the first wrote there
// (audit, residency, the log copy) survives to pass for this run's.
TEST_F(RunnerLeftovers, ARunIdIsUsedByOneRunAtATimeAndReusedWithoutStaleFiles) {
  const fs::path run = out_dir() / "stress-ng-runner/single/run-same";
  const fs::path log = run / "stress-ng-runner.log";
  const auto long_cfg = write_config("long.yaml", cpu0_config("60s", {{"RUN_ID", "same"}}));
  auto first = std::async(std::launch::async, [&] {
    return runner({"stress-ng", "--config", long_cfg.string(), "--output-dir", out_dir().string()},
                  base_env(true));
  });
  bool running = false;
  for (int i = 0; i < 3000 && !running; ++i) {
    running = slurp(log).find("dispatching hogs") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(running) << "the first run never started its tool";
  const std::string first_pid = slurp(run / ".tarnwell-run.lock");

  auto second =
      runner({"stress-ng", "--config", long_cfg.string(), "--output-dir", out_dir().string()},
             base_env(true));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Run directory " + run.string() + " is in use by another run (pid " +
                            first_pid.substr(0, first_pid.find('\n')) +
                            "); refusing to start a second run in it\n");
  EXPECT_THAT(slurp(log), HasSubstr("dispatching hogs")) << "the first run's log was emptied";

  // End the first run (its tool gets the signal); an earlier run may also have left a residency
  // report.
  const auto lock_text = first_pid.substr(0, first_pid.find('\n'));
  ::kill(std::stoi(lock_text), SIGTERM);
  const auto a = first.get();
  EXPECT_EQ(a.status, 128 + SIGTERM) << a.out;
  ASSERT_TRUE(fs::exists(run / "analysis/isolation-audit.json"));
  ASSERT_TRUE(fs::exists(run / "analysis/logs/stress-ng-runner.log"));
  std::ofstream(run / "analysis/cpu-residency.json") << "{\"earlier\": true}\n";

  // This run writes no audit and no residency report: the earlier ones must not stand in for them.
  const auto short_cfg = write_config(
      "short.yaml",
      cpu0_config("1s", {{"RUN_ID", "same"}, {"ISOLATION_AUDIT", "n"}, {"CPU_RESIDENCY_HZ", "0"}}));
  const auto c =
      runner({"stress-ng", "--config", short_cfg.string(), "--output-dir", out_dir().string()},
             base_env(true));
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  const std::string warning =
      "WARNING: RUN_ID 'same' names a run directory that already exists (" + run.string() +
      "); what an earlier run left there is not this run's and is removed\n";
  EXPECT_THAT(c.out, HasSubstr(warning));
  EXPECT_FALSE(fs::exists(run / "analysis/isolation-audit.json"));
  EXPECT_FALSE(fs::exists(run / "analysis/cpu-residency.json"));
  const std::string copy = slurp(run / "analysis/logs/stress-ng-runner.log");
  EXPECT_THAT(copy, HasSubstr(warning));
  EXPECT_THAT(copy, Not(HasSubstr("Run interrupted")));
}

// Inputs refused or reported before anything runs.
TEST_F(RunnerLeftovers, MisleadingInputsAreRefusedOrReported) {
  const EnvList stress = cpu0_config("1s");
  const auto cfg = write_config("s.yaml", stress);
  const std::string out = out_dir().string();

  // An empty --output-dir would put the run tree at the root.
  auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", ""}, base_env(true));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "BASE_RUN_DIR is empty; refusing to create runs at /\n");
  EXPECT_FALSE(fs::exists("/stress-ng-runner"));

  // No load CPUs: stress-ng would put a worker on every CPU, the measurement CPU included.
  auto no_load = stress;
  no_load[3].second = "";
  const auto no_load_cfg = write_config("noload.yaml", no_load);
  r = runner({"stress-ng", "--config", no_load_cfg.string(), "--output-dir", out}, base_env(true));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: stress-ng has no load CPUs while the measurement CPUs are "
                               "0; refusing to run"));
  EXPECT_THAT(r.out, Not(HasSubstr("COMMAND TO RUN")));

  // The value of --config is not the runner word; unknown options are named before the run; a
  // file's BASE_RUN_DIR over --output-dir is reported; EXTRA_ARGS that cannot be split too.
  auto with_base = stress;
  with_base.push_back({"BASE_RUN_DIR", (tmp.path() / "from-file").string()});
  with_base.push_back({"EXTRA_ARGS", "--metrics \"unterminated"});
  const auto base_cfg = write_config("base.yaml", with_base);
  auto env = base_env(true);
  env["RUNNER"] = "stress-ng";
  r = runner({"--config", base_cfg.string(), "--dry-run", "--output-dir", out, "--plan"}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("WARNING: Ignoring unrecognized runner argument(s): '--dry-run'\n"));
  EXPECT_THAT(r.out,
              HasSubstr("WARNING: BASE_RUN_DIR '" + (tmp.path() / "from-file").string() +
                        "' from the configuration file overrides --output-dir '" + out + "'\n"));
  EXPECT_THAT(r.out, HasSubstr("WARNING: EXTRA_ARGS '--metrics \"unterminated' cannot be split "
                               "into words (unterminated double quote); it adds nothing\n"));
  EXPECT_THAT(r.out, HasSubstr("PLAN runner=stress-ng config=" + base_cfg.string() + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("not found")));

  // A value option given last has no value; the run goes on without it and says so.
  r = runner({"stress-ng", "--plan", "--output-dir", out, "--config"}, base_env(true));
  EXPECT_THAT(r.out, HasSubstr("WARNING: Option '--config' has no value (last argument); --config "
                               "is left unset\n"));
}

}  // namespace
}  // namespace tarnwell::testing
