// `tarnwell system apply` end to end: the built binary, real podman with the test runner image,
// and the real taskset. Every simulation is named after the test and the pid, and whatever it
// leaves in podman is removed in teardown.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/signals.hpp"
#include "system/lifecycle_naming.hpp"

extern char** environ;

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The run directories (run-*) under `base` that hold a stress-ng runner log.
std::vector<fs::path> run_dirs(const fs::path& base) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "stress-ng-runner.log" &&
        it->path().parent_path().filename().string().starts_with("run-"))
      dirs.push_back(it->path().parent_path());
  return dirs;
}

// tarnwell started in the background, its output in files.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const fs::path& dir) : m_dir(dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "bg.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "bg.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> cargv;
    for (const auto& a : argv)
      cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return m_pid; }
  int wait() {
    if (!m_status)
      m_status = tarnwell::testing::wait_exit_status(m_pid);
    return *m_status;
  }
  std::string err() const { return slurp(m_dir / "bg.err"); }

 private:
  fs::path m_dir;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

struct Workload {
  std::string name;
  std::string role;
  std::string duration;
};

class ApplyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CONTAINERS_CONF",
             (std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf").c_str(), 1);
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : test)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Short enough that run ids stay whole (a run id past 63 characters is shortened with a hash
    // and no longer starts with the name the tests filter podman's listings by).
    m_name = "e2e-" + test.substr(0, 20) + "-" + std::to_string(::getpid());
    m_image = "localhost/tarnwell-e2e-" + m_name + ":test";
    const CommandResult built =
        run_command({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh", "--binary",
                     TARNWELL_BINARY, "--tag", m_image, "--test"});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  void TearDown() override {
    for (const char* backend : {"kube-play", "podman-run"})
      for (const auto& id : compute_run_ids(m_name, backend, 3)) {
        run_command({"podman", "pod", "rm", "-f", "-t", "0", id});
        run_command({"podman", "rm", "-f", "-t", "0", id});
      }
    run_command({"podman", "rmi", "-f", m_image});
  }

  // A profile named after the test: stress-ng load pods on a two-CPU snapshot (one CPU each), or
  // on `snapshot` when given.
  fs::path profile(const std::vector<Workload>& workloads, const std::string& extra_env = "",
                   const std::string& snapshot = "0-1") {
    std::string text =
        "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nmetadata:\n  name: " + m_name +
        "\nspec:\n  placement:\n    strategy: numa_percent_v1\n    scalePct: 0\n"
        "    topologySnapshot:\n      nodes:\n        node0: " +
        snapshot + "\n  workloads:\n";
    for (const auto& w : workloads)
      text += "  - name: " + w.name + "\n    runner: stress-ng\n    role: " + w.role +
              "\n    image: " + m_image + "\n    env:\n      DURATION: " + w.duration +
              "\n      GEN_REPORT: n\n" + extra_env;
    const fs::path p = m_tmp.path() / "profile.yaml";
    write(p, text);
    return p;
  }

  CommandResult tarnwell(std::vector<std::string> args) {
    args.insert(args.begin(), TARNWELL_BINARY);
    return run_command(args);
  }

  std::vector<std::string> podman_names(const std::string& what) {
    const CommandResult ps = what == "pod"
                                 ? run_command({"podman", "pod", "ps", "--format", "{{.Name}}",
                                                "--filter", "name=qz-" + m_name})
                                 : run_command({"podman", "ps", "-a", "--format", "{{.Names}}",
                                                "--filter", "name=qz-" + m_name});
    std::vector<std::string> names;
    std::istringstream in(ps.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        names.push_back(line);
    return names;
  }

  std::string pod_state(const std::string& id) {
    return run_command({"podman", "pod", "inspect", "--format", "{{.State}}", id}).out;
  }

  TempDir m_tmp;
  std::string m_name, m_image;
};

// Disabled until the pods' run trees are found under the stage directory (they are not yet).
TEST_F(ApplyE2E, KubePlayRunsPodsCleansLeftoversAndRefusesARunningSimulation) {
  const fs::path stages = m_tmp.path() / "stages", stage = stages / m_name;
  const auto ids = compute_run_ids(m_name, "kube-play", 2);
  ASSERT_EQ(tarnwell({"system", "stage",
                      profile({{"load", "load", "2s"}, {"meas", "load", "2s"}}).string(),
                      "--stage-root", stages.string()})
                .status,
            0);
  CommandResult applied = tarnwell({"system", "apply", "--from-stage", stage.string()});
  ASSERT_EQ(applied.status, 0) << applied.err;
  for (const auto& id : ids)
    EXPECT_TRUE(wait_until([&] { return pod_state(id) == "Exited\n"; }, std::chrono::seconds(90)))
        << id << ": " << pod_state(id);
  // Each runner wrote its run tree through the stage-data mount: one run per pod, with results.
  const auto runs = run_dirs(stage);
  EXPECT_EQ(runs.size(), 2u);
  for (const auto& run : runs)
    EXPECT_TRUE(fs::is_directory(run / "analysis")) << run;

  // Longer pods now, so the next apply finds them running.
  ASSERT_EQ(tarnwell({"system", "stage",
                      profile({{"load", "load", "60s"}, {"meas", "load", "60s"}}).string(),
                      "--stage-root", stages.string(), "--overwrite"})
                .status,
            0);
  applied = tarnwell({"system", "apply", "--from-stage", stage.string()});
  ASSERT_EQ(applied.status, 0) << applied.err;
  for (const auto& id : ids)
    EXPECT_NE(applied.err.find("INFO: Cleaning up previous simulation artifact\n  run_id: " + id +
                               "\n  state: STOPPED\n  Removing... \ndone.\n"),
              std::string::npos)
        << applied.err;

  ASSERT_TRUE(
      wait_until([&] { return pod_state(ids[0]) == "Running\n"; }, std::chrono::seconds(30)));
  applied = tarnwell({"system", "apply", "--from-stage", stage.string()});
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(applied.err, "ERROR: Active simulation detected\n  run_id:  " + ids[0] +
                             "\n  backend: kube-play\n  state:   RUNNING\n\n  This simulation is "
                             "currently running. Use --force to override.\n");

  applied = tarnwell({"system", "apply", "--from-stage", stage.string(), "--force"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.err.find("WARNING: Forcing removal of RUNNING resource: " + ids[0]),
            std::string::npos)
      << applied.err;
  EXPECT_EQ(podman_names("pod").size(), 2u);
}

// podman-run with the stand-in runner exiting 4, then 0 (one CPU each on a two-CPU host; a
// placement on CPUs the host lacks is refused before anything starts).
TEST_F(ApplyE2E, PodmanRunCombinesStatusesAndLeavesNoContainer) {
  const fs::path p = profile({{"a", "load", "1s"}, {"b", "load", "1s"}});
  const fs::path stages = m_tmp.path() / "stages", stage = stages / m_name;
  ASSERT_EQ(tarnwell({"system", "stage", p.string(), "--stage-root", stages.string()}).status, 0);
  write(stage / "configs" / (m_name + "-a-r0.config.yaml.exit"), "4\n");
  for (bool stop_on_error : {true, false}) {
    SCOPED_TRACE(stop_on_error);
    std::vector<std::string> args{
        "system",       "--backend",    "podman-run",  "apply",
        "--from-stage", stage.string(), "--mount-dir", (m_tmp.path() / "fresh" / "mount").string()};
    if (!stop_on_error)
      args.push_back("--no-stop-on-error");
    for (const char* a : {"--", "--entrypoint", "/usr/bin/standin-runner"})
      args.push_back(a);
    const CommandResult applied = tarnwell(args);
    EXPECT_EQ(applied.status, 4) << applied.err;
    EXPECT_TRUE(podman_names("container").empty());
  }
}

// Disabled until the running runners are found through /proc (the search misses them yet).
TEST_F(ApplyE2E, TasksetPinsEveryRunnerAndPassesBackendArguments) {
  const fs::path base = m_tmp.path() / "base";
  const fs::path p = profile({{"load", "load", "3s"}, {"meas", "load", "3s"}},
                             "      BASE_RUN_DIR: " + base.string() + "\n");
  Background apply({TARNWELL_BINARY, "system", "--backend", "taskset", "apply", p.string(),
                    "--work-dir", (m_tmp.path() / "work").string(), "--", "--foo"},
                   m_tmp.path());
  // Each runner in turn (pods run one after another): a `tarnwell runner` process whose
  // configuration lies in the work directory, whose command line ends in --foo and whose affinity
  // is its pod's CPU. Pod names this long are shortened, so runners are told apart by process id.
  const std::string work = (m_tmp.path() / "work").string();
  std::map<pid_t, std::pair<std::string, std::string>> runners;  // pid -> (cmdline, affinity)
  wait_until(
      [&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
          const std::string pid_text = e.path().filename().string();
          if (pid_text.find_first_not_of("0123456789") != std::string::npos)
            continue;
          const pid_t pid = std::stoi(pid_text);
          if (runners.contains(pid))
            continue;
          const std::string cmdline = slurp(e.path() / "cmdline");
          if (!cmdline.starts_with(std::string(TARNWELL_BINARY) + std::string("\0runner\0", 8)) ||
              cmdline.find(work) == std::string::npos)
            continue;
          // A runner is a child of the apply (taskset execs it); a child the runner has
          // spawned shows the runner's command line until it execs its tool.
          const std::string stat = slurp(e.path() / "stat");
          const auto after_name = stat.rfind(") ");
          if (after_name == std::string::npos ||
              std::atoi(stat.c_str() + after_name + 4) != apply.pid())
            continue;
          const std::string status = slurp(e.path() / "status");
          const auto at = status.find("Cpus_allowed_list:\t");
          if (at == std::string::npos)
            continue;
          runners[pid] = {cmdline, status.substr(at + 19, status.find('\n', at) - at - 19)};
        }
        return runners.size() == 2;
      },
      std::chrono::seconds(60));
  std::vector<std::string> seen;
  for (const auto& [pid, runner] : runners) {
    EXPECT_TRUE(runner.first.ends_with(std::string("\0--foo\0", 7))) << runner.first;
    seen.push_back(runner.second);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(apply.wait(), 0) << apply.err();
  EXPECT_EQ(run_dirs(base).size(), 2u);
}

// One SIGTERM stops the simulation: the running container's runner finishes its interrupted run,
// no further container starts, every container goes, and the apply ends with 143. A second
// signal ends the apply at once with 128 + the signal.
TEST_F(ApplyE2E, SignalsDuringAPodmanRunApply) {
  const fs::path p = profile({{"load", "load", "20s"}, {"meas", "load", "20s"}});
  const auto ids = compute_run_ids(m_name, "podman-run", 2);
  const std::string mount = (m_tmp.path() / "mount").string();
  auto running = [&](const std::string& id) {
    return run_command({"podman", "inspect", "--format", "{{.State.Status}}", id}).out ==
           "running\n";
  };
  auto dispatched = [&] {
    const auto runs = run_dirs(mount);
    return !runs.empty() &&
           slurp(runs[0] / "stress-ng-runner.log").find("dispatching") != std::string::npos;
  };
  {
    Background apply({TARNWELL_BINARY, "system", "--backend", "podman-run", "apply", p.string(),
                      "--mount-dir", mount},
                     m_tmp.path());
    ASSERT_TRUE(wait_until(dispatched, std::chrono::seconds(60)));
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(apply.pid(), SIGTERM), 0);
    EXPECT_EQ(apply.wait(), 128 + SIGTERM) << apply.err();
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(15)) << "the 20 s pod was stopped";
    const auto runs = run_dirs(mount);
    ASSERT_EQ(runs.size(), 1u) << "no pod started after the signal";
    EXPECT_NE(slurp(runs[0] / "stress-ng-runner.log").find("WARNING: Run interrupted by SIG"),
              std::string::npos)
        << "the running pod's runner finished its own interrupted run";
    EXPECT_TRUE(podman_names("container").empty());
  }
  {
    Background apply({TARNWELL_BINARY, "system", "--backend", "podman-run", "apply", p.string(),
                      "--mount-dir", mount},
                     m_tmp.path());
    ASSERT_TRUE(wait_until([&] { return running(ids[0]); }, std::chrono::seconds(60)));
    ASSERT_EQ(::kill(apply.pid(), SIGINT), 0);
    ASSERT_TRUE(tarnwell::testing::wait_signal_taken(apply.pid(), SIGINT))
        << "the first signal never reached the apply";
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(apply.pid(), SIGINT), 0);
    EXPECT_EQ(apply.wait(), 130);
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));
  }
}

// The headline command, as a newcomer runs it: `apply PROFILE` with the default backend and no
// work directory. It waits for the pods, reports each, and keeps their run trees.
TEST_F(ApplyE2E, ProfileApplyWithKubePlayKeepsEveryPodsResults) {
  const fs::path p = profile({{"load", "load", "2s"}, {"meas", "load", "2s"}});
  const fs::path tmp = m_tmp.path() / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const CommandResult applied = tarnwell({"system", "apply", p.string()});
  ::unsetenv("TMPDIR");
  ASSERT_EQ(applied.status, 0) << applied.err;
  ASSERT_EQ(std::distance(fs::directory_iterator(tmp), {}), 1);
  const fs::path kept = fs::directory_iterator(tmp)->path();
  EXPECT_NE(applied.err.find("keeping work dir: " + kept.string() + "\n"), std::string::npos)
      << applied.err;
  const auto runs = run_dirs(kept);
  ASSERT_EQ(runs.size(), 2u) << applied.err;
  for (const auto& run : runs) {
    EXPECT_TRUE(fs::is_directory(run / "analysis")) << run;
    EXPECT_NE(applied.err.find("ended with status 0: " + run.string() + "\n"), std::string::npos)
        << applied.err;
    const std::string log = slurp(run / "stress-ng-runner.log");
    EXPECT_EQ(log.find("could not write"), std::string::npos) << log;
  }
  EXPECT_NE(applied.err.find("2 pods ended, 0 failed\n"), std::string::npos);
}

// Two applies of one stage: the second is refused while the first runs, naming it; with --force
// it stops the first (which ends as an interrupted apply) and goes on.
TEST_F(ApplyE2E, TwoAppliesOfOneStage) {
  const fs::path stages = m_tmp.path() / "stages", stage = stages / m_name;
  ASSERT_EQ(tarnwell({"system", "stage", profile({{"load", "load", "60s"}}).string(),
                      "--stage-root", stages.string()})
                .status,
            0);
  const auto ids = compute_run_ids(m_name, "kube-play", 1);
  Background first({TARNWELL_BINARY, "system", "apply", "--from-stage", stage.string(), "--wait"},
                   m_tmp.path());
  ASSERT_TRUE(
      wait_until([&] { return pod_state(ids[0]) == "Running\n"; }, std::chrono::seconds(60)));
  CommandResult second = tarnwell({"system", "apply", "--from-stage", stage.string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("ERROR: Active simulation detected\n"), std::string::npos);
  EXPECT_NE(second.err.find("  holder:  pid " + std::to_string(first.pid())), std::string::npos)
      << second.err;

  second = tarnwell({"system", "apply", "--from-stage", stage.string(), "--force"});
  EXPECT_EQ(first.wait(), 128 + SIGTERM) << first.err();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("WARNING: Forcing the apply that holds this stage (pid " +
                            std::to_string(first.pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(pod_state(ids[0]), "Running\n") << "the second apply's pod replaced the first's";
}

// podman stop sends SIGTERM to the container's tarnwell (PID 1), which passes it on to its tool
// instead of ignoring it until podman's SIGKILL after the time-out.
TEST_F(ApplyE2E, PodmanStopEndsTheContainersToolPromptly) {
  const fs::path p = profile({{"load", "load", "120s"}});
  const auto ids = compute_run_ids(m_name, "podman-run", 1);
  Background apply({TARNWELL_BINARY, "system", "--backend", "podman-run", "apply", p.string(),
                    "--mount-dir", (m_tmp.path() / "mount").string()},
                   m_tmp.path());
  const fs::path mount = m_tmp.path() / "mount";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto runs = run_dirs(mount);
        return !runs.empty() &&
               slurp(runs[0] / "stress-ng-runner.log").find("dispatching") != std::string::npos;
      },
      std::chrono::seconds(60)));
  const auto sent = Clock::now();
  const CommandResult stopped = run_command({"podman", "stop", "--time", "60", ids[0]});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(20)) << "podman had to SIGKILL";
  EXPECT_EQ(apply.wait(), 128 + SIGTERM) << apply.err();
  EXPECT_TRUE(podman_names("container").empty());
}

// --concurrent: two pods run side by side, as the start and end times of their runs show.
TEST_F(ApplyE2E, ConcurrentPodsOverlapInTime) {
  const fs::path base = m_tmp.path() / "base";
  const fs::path p = profile({{"load", "load", "4s"}, {"meas", "load", "4s"}},
                             "      BASE_RUN_DIR: " + base.string() + "\n");
  const CommandResult applied =
      tarnwell({"system", "--backend", "taskset", "apply", p.string(), "--concurrent"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const auto runs = run_dirs(base);
  ASSERT_EQ(runs.size(), 2u);
  // A run starts at the second its directory is named after (run-YYYYMMDD-HHMMSS, local time) and
  // ends when its log is last written. One second of margin covers the name's truncation.
  struct Span {
    time_t start, end;
  };
  std::vector<Span> spans;
  for (const auto& run : runs) {
    std::tm tm{};
    ASSERT_NE(::strptime(run.filename().c_str(), "run-%Y%m%d-%H%M%S", &tm), nullptr) << run;
    tm.tm_isdst = -1;
    struct stat st {};
    ASSERT_EQ(::stat((run / "stress-ng-runner.log").c_str(), &st), 0);
    spans.push_back({std::mktime(&tm), st.st_mtime});
  }
  EXPECT_LT(spans[0].start + 1, spans[1].end);
  EXPECT_LT(spans[1].start + 1, spans[0].end);
}

// True when the process at `proc` is a `tarnwell runner rteval` of the simulation `name` (its name
// is in its configuration's path or CONFIG_NAME).
bool is_runner_of(const fs::path& proc, const std::string& name) {
  const std::string cmdline = slurp(proc / "cmdline");
  return cmdline.find(std::string("runner\0rteval\0", 14)) != std::string::npos &&
         (cmdline.find(name) != std::string::npos ||
          slurp(proc / "environ").find(name) != std::string::npos);
}

// True when a runner of the simulation `name` is among the ancestors of process `pid`.
bool descends_from_runner_of(std::string pid, const std::string& name) {
  for (int depth = 0; depth < 64 && pid != "0" && pid != "1"; ++depth) {
    const std::string status = slurp(fs::path("/proc") / pid / "status");
    const auto at = status.find("PPid:\t");
    if (at == std::string::npos)
      return false;
    pid = status.substr(at + 6, status.find('\n', at) - at - 6);
    if (is_runner_of(fs::path("/proc") / pid, name))
      return true;
  }
  return false;
}

// The threads (pid/tid) at SCHED_FIFO, as chrt reports them, of the processes named `comm` that a
// runner of the simulation `name` started (another simulation's on this host do not count).
std::vector<std::string> fifo_threads_of(const std::string& comm, const std::string& name) {
  std::vector<std::string> fifo;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        slurp(e.path() / "comm") != comm + "\n" || !descends_from_runner_of(pid, name))
      continue;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(e.path() / "task", ec)) {
      const std::string tid = t.path().filename().string();
      const CommandResult chrt = run_command({"chrt", "-p", tid});
      if (chrt.out.find("SCHED_FIFO") != std::string::npos)
        fifo.push_back(pid + "/" + tid);
    }
  }
  return fifo;
}

// The Cpus_allowed_list of the `tarnwell runner rteval` processes of the simulation `name` (its
// name is in their configuration's path or CONFIG_NAME).
std::vector<std::string> runner_cpus(const std::string& name) {
  std::vector<std::string> lists;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (!is_runner_of(e.path(), name))
      continue;
    const std::string status = slurp(e.path() / "status");
    const auto at = status.find("Cpus_allowed_list:\t");
    if (at != std::string::npos)
      lists.push_back(status.substr(at + 19, status.find('\n', at) - at - 19));
  }
  return lists;
}

// A measurement pod's cyclictest (run by the rteval stand-in) really runs SCHED_FIFO with every
// backend, confined to the pod's CPUs: on this host RT group scheduling gives podman's
// containers no real-time budget unless the apply gives them one.
TEST_F(ApplyE2E, MeasurementPodsRunAtSchedFifoOnTheirCpusWithEveryBackend) {
  const std::string rt_image = "localhost/tarnwell-e2e-" + m_name + ":rteval";
  const CommandResult built =
      run_command({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh", "--binary",
                   TARNWELL_BINARY, "--tag", rt_image, "--test", "--with-rteval"});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string text =
      "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nmetadata:\n  name: " + m_name +
      "\nspec:\n  placement:\n    strategy: numa_percent_v1\n    scalePct: 100\n"
      "    topologySnapshot:\n      nodes:\n        node0: 0-1\n  workloads:\n"
      "  - name: meas\n    runner: rteval\n    role: measurement\n    image: " +
      rt_image +
      "\n    env:\n      DURATION: 8s\n      MEASUREMENT_MODULE: cyclictest\n"
      "      PRIORITY: '80'\n      THRESHOLD: '1000000'\n      GEN_REPORT: n\n";
  const fs::path p = m_tmp.path() / "rt.yaml";
  write(p, text);
  // The taskset runners find the stand-in on PATH.
  const std::string path = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/bin:" +
                           (::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  for (const std::string backend : {"kube-play", "podman-run", "taskset"}) {
    SCOPED_TRACE(backend);
    const fs::path mount = m_tmp.path() / ("mount-" + backend);
    Background apply(
        {TARNWELL_BINARY, "system", "--backend", backend, "apply", p.string(), "--work-dir",
         (m_tmp.path() / ("work-" + backend)).string(), "--wait", "--mount-dir", mount.string()},
        m_tmp.path());
    std::vector<std::string> fifo;
    ASSERT_TRUE(wait_until(
        [&] {
          fifo = fifo_threads_of("cyclictest", m_name);
          return !fifo.empty();
        },
        std::chrono::seconds(60)))
        << "no cyclictest thread at SCHED_FIFO: " << apply.err();
    const std::vector<std::string> cpus = runner_cpus(m_name);
    EXPECT_FALSE(cpus.empty());
    for (const auto& list : cpus)
      EXPECT_EQ(list, "1") << "the runner sees its pod's CPUs";
    EXPECT_EQ(apply.wait(), 0) << apply.err();
    bool logged = false;
    // kube-play runs write into the stage, the others under --mount-dir.
    for (const fs::path& root : {m_tmp.path() / ("work-" + backend), mount}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The rteval results staged into the run directory keep the measurement's own output.
        if (it->path().filename() != "cyclictest.log")
          continue;
        logged = true;
        EXPECT_EQ(slurp(it->path()).find("Unable to change scheduling policy"), std::string::npos)
            << it->path();
      }
    }
    EXPECT_TRUE(logged) << "the run kept cyclictest's output";
  }
  run_command({"podman", "rmi", "-f", rt_image});
}

}  // namespace
}  // namespace tarnwell::system
