// The runner image and the backend adapters against real podman and the real tarnwell: the image
// runs `tarnwell runner stress-ng` from a mounted configuration, kube-play pods go through their
// whole lifecycle, podman-run containers report their exit status, and taskset runs the built
// tarnwell pinned. Every podman object is named after the test and the pid and removed in teardown.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.hpp"
#include "system/lifecycle_adapters.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::CommandResult;
using tarnwell::testing::run_command;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;

// A runner configuration file (the `env` list the runner reads).
void write_runner_config(const fs::path& path, const std::map<std::string, std::string>& env) {
  // Creates the parent directories first, because an ofstream on a path whose directory is missing
  // fails to open and writes nothing.
  fs::create_directories(path.parent_path());
  std::ofstream out(path);
  out << "env:\n";
  // Each pair becomes a YAML list item with a double-quoted value, and std::map writes the keys in
  // sorted order. For example {"DURATION", "2s"} becomes "- name: DURATION" followed by "  value:
  // \"2s\"".
  for (const auto& [k, v] : env)
    out << "- name: " << k << "\n  value: \"" << v << "\"\n";
}

// The run logs under a base run directory, wherever the runner put them.
std::vector<fs::path> run_logs(const fs::path& base) {
  std::vector<fs::path> logs;
  // A missing base gives an empty list instead of letting recursive_directory_iterator throw on a
  // path that does not exist.
  if (!fs::exists(base))
    return logs;
  // Only a file named stress-ng-runner.log sitting directly in a directory whose name starts with
  // "run-" counts, as in base/x/run-1/stress-ng-runner.log. Tests can then check that exactly one
  // run happened.
  for (const auto& e : fs::recursive_directory_iterator(base))
    if (e.path().filename() == "stress-ng-runner.log" &&
        e.path().parent_path().filename().string().starts_with("run-"))
      logs.push_back(e.path());
  return logs;
}

// Polls pred every 100 ms until it returns true or the limit passes. pred is checked once more
// after the deadline, so a condition that became true during the last sleep still counts.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

class BackendsE2E : public ::testing::Test {
 protected:
  // Every podman started from this process reads the fixture containers.conf through
  // CONTAINERS_CONF.
  void SetUp() override {
    ::setenv("CONTAINERS_CONF",
             (std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/containers.conf").c_str(), 1);
    // The taskset backend starts the `tarnwell` found on PATH: the one just built.
    const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (fs::path(TARNWELL_BINARY).parent_path().string() + ":" + path).c_str(), 1);
    // The tag joins the test name and the pid so that parallel runs never share podman names. It
    // is lowercased because image references must be lowercase.
    m_tag = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid());
    for (char& c : m_tag)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  // Every removal uses -f and ignores its result, so an object that was never created does not
  // fail teardown. Containers and pods go before the image they use.
  void TearDown() override {
    for (const auto& c : m_containers)
      run_command({"podman", "rm", "-f", c});
    for (const auto& p : m_pods)
      run_command({"podman", "pod", "rm", "-f", p});
    if (!m_image.empty())
      run_command({"podman", "rmi", "-f", m_image});
  }

  // Builds the test variant of the runner image under a name of this test's own.
  void build_image(bool with_rteval = false) {
    // m_image is set before the build, so TearDown removes the image even when the build fails
    // partway.
    m_image = "localhost/tarnwell-e2e-" + m_tag + ":test";
    std::vector<std::string> argv{std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh",
                                  "--binary",
                                  TARNWELL_BINARY,
                                  "--tag",
                                  m_image,
                                  "--test"};
    if (with_rteval)
      argv.push_back("--with-rteval");
    const CommandResult built = run_command(argv);
    // A fatal assertion here only returns from this helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so the test stops as well.
    ASSERT_EQ(built.status, 0) << built.err;
    // The build script prints exactly the tag on standard output.
    EXPECT_EQ(built.out, m_image + "\n");
  }

  // Builds the name from the tag; for example, tag "foo-123" and what "run" give
  // "e2e-foo-123-run".
  std::string name(const std::string& what) { return "e2e-" + m_tag + "-" + what; }

  TempDir m_tmp;
  std::string m_tag, m_image;
  std::vector<std::string> m_pods, m_containers;
  // Executes real commands, both for the adapters and for the podman calls the tests make
  // directly.
  RealCommandExecutor m_exec;
};

TEST_F(BackendsE2E, ImageRunsTheRunnerFromAMountedConfigAndLogsToTheHost) {
  ASSERT_NO_FATAL_FAILURE(build_image());
  // Idempotent: the same content is not imported again.
  const CommandResult again =
      run_command({std::string(TARNWELL_SOURCE_DIR) + "/scripts/build-image.sh", "--binary",
                   TARNWELL_BINARY, "--tag", m_image, "--test"});
  EXPECT_EQ(again.status, 0);
  // A second build of the same binary and tag must succeed and report "up to date" on standard
  // error.
  EXPECT_NE(again.err.find("up to date"), std::string::npos) << again.err;

  // configs is mounted read-only where the runner looks for configurations; host receives whatever
  // the runner writes under /var/log/tarnwell.
  const fs::path configs = m_tmp.path() / "configs", host = m_tmp.path() / "mount";
  write_runner_config(configs / "p.config.yaml",
                      {{"DURATION", "2s"}, {"GEN_REPORT", "n"}, {"RUNNER", "stress-ng"}});
  fs::create_directories(host);
  const std::string container = name("run");
  m_containers.push_back(container);
  // Without -d, podman run blocks until the container exits, so the logs are complete once it
  // returns.
  const CommandResult run =
      run_command({"podman", "run", "--name", container, "--privileged", "-v",
                   host.string() + ":/var/log/tarnwell:z", "-v",
                   configs.string() + ":/var/log/tarnwell/stress-ng-runner/configs:ro", "-e",
                   "CONFIG_NAME=p.config.yaml", m_image, "stress-ng"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto logs = run_logs(host);
  // Exactly one run directory must exist, which shows the runner ran once.
  ASSERT_EQ(logs.size(), 1u) << run.out;
  // The log must show stress-ng invoked with the configured 2s duration.
  EXPECT_NE(slurp(logs[0]).find("stress-ng -t 2s"), std::string::npos) << slurp(logs[0]);
}

// The test image's rteval stand-in runs under the real rteval runner, results staged on the host.
TEST_F(BackendsE2E, TestImageRunsTheRtevalRunner) {
  // Builds the image with rteval included, which the run below needs.
  ASSERT_NO_FATAL_FAILURE(build_image(true));
  const fs::path configs = m_tmp.path() / "configs", host = m_tmp.path() / "mount";
  write_runner_config(configs / "m.config.yaml",
                      // cyclictest: a kernel without the timerlat tracer refuses timerlat.
                      {{"DURATION", "2s"},
                       {"GEN_REPORT", "n"},
                       {"THRESHOLD", "1000000"},
                       {"MEASUREMENT_MODULE", "cyclictest"}});
  fs::create_directories(host);
  const std::string container = name("rt");
  m_containers.push_back(container);
  const CommandResult run =
      run_command({"podman", "run", "--name", container, "--privileged", "-v",
                   host.string() + ":/var/log/tarnwell:z", "-v",
                   configs.string() + ":/var/log/tarnwell/rteval-runner/configs:ro", "-e",
                   "CONFIG_NAME=m.config.yaml", m_image, "rteval"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Looks anywhere under the host mount for an entry named rteval_run_results.
  bool staged = false;
  for (const auto& e : fs::recursive_directory_iterator(host))
    staged = staged || e.path().filename() == "rteval_run_results";
  EXPECT_TRUE(staged) << run.out;
}

TEST_F(BackendsE2E, KubePlayAdapterReadsAndRemovesPlayedPods) {
  ASSERT_NO_FATAL_FAILURE(build_image());
  KubePlayAdapter adapter(m_exec);
  const std::string prefix = name("kp");
  for (int i = 0; i < 2; ++i) {
    const std::string pod = prefix + "-" + std::to_string(i);
    m_pods.push_back(pod);
    const fs::path file = m_tmp.path() / (pod + ".pod.yaml");
    // restartPolicy Never and a 60 s stress-ng keep the pod running long enough for the RUNNING
    // check.
    std::ofstream(file) << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: " << pod
                        << "\nspec:\n  restartPolicy: Never\n  containers:\n  - name: load\n"
                           "    image: "
                        << m_image
                        << "\n    command: [/usr/bin/stress-ng]\n"
                           "    args: ['--cpu', '1', '-t', '60s']\n";
    // The pod is played directly with podman; the adapter is only used to observe and remove it.
    ASSERT_EQ(m_exec.run({"podman", "kube", "play", file.string()}), 0);
    EXPECT_EQ(adapter.exists(pod), true);
    EXPECT_TRUE(wait_until([&] { return adapter.status(pod) == RunState::RUNNING; },
                           std::chrono::seconds(30)));
  }
  // After removal the pod must be gone and read as EMPTY, not STOPPED.
  for (const auto& pod : m_pods) {
    ASSERT_TRUE(adapter.remove(pod).has_value());
    EXPECT_EQ(adapter.exists(pod), false);
    EXPECT_EQ(adapter.status(pod), RunState::EMPTY);
  }
}

TEST_F(BackendsE2E, PodmanRunFileModeRunsTheRunnerIntoAFreshMountDir) {
  ASSERT_NO_FATAL_FAILURE(build_image());
  PodmanRunAdapter adapter(m_exec);
  const fs::path configs = m_tmp.path() / "stage" / "configs";
  write_runner_config(
      configs / "p.config.yaml",
      {{"DURATION", "2s"}, {"GEN_REPORT", "n"}, {"LOAD_CPUS", "0"}, {"RUNNER", "stress-ng"}});
  PlannedPod pod;
  pod.pod_name = "p";
  pod.tool_name = "stress-ng";
  pod.image = m_image;
  pod.args = std::vector<std::string>{"stress-ng"};
  // The pod's environment repeats values from the config file.
  pod.env = PodEnv{{"LOAD_CPUS", "0"}, {"RUNNER", "stress-ng"}};
  // The mount directory does not exist yet; podman would refuse the bind mount.
  const std::string mount = (m_tmp.path() / "fresh" / "mount").string();
  // Holds the host mount, the container log path, the config directory and the config file name,
  // in that order.
  const FileModeMounts mounts{mount, "/var/log/tarnwell", configs.string(), "p.config.yaml"};
  const std::string container = name("pr");
  m_containers.push_back(container);

  // The host run directory must be prepared before podman create, because the mount path does not
  // exist yet. The later log count looks inside the directory this returns.
  auto dir = ensure_file_mode_host_run_dir(mount, "stress-ng");
  ASSERT_TRUE(dir.has_value()) << dir.error().display();
  // The container is only created here, so the adapter must report CREATED before start_nowait.
  EXPECT_EQ(m_exec.run(build_podman_create_file_mode(pod, mounts, container, {})), 0);
  EXPECT_EQ(adapter.exists(container), true);
  EXPECT_EQ(adapter.status(container), RunState::CREATED);
  ASSERT_TRUE(adapter.start_nowait(container).has_value());
  EXPECT_TRUE(adapter.wait_exit(container).has_value());
  // wait_exit blocks until the container has ended, so the status is STOPPED straight away.
  EXPECT_EQ(adapter.status(container), RunState::STOPPED);
  EXPECT_EQ(run_logs(*dir).size(), 1u);
  ASSERT_TRUE(adapter.remove(container).has_value());
  EXPECT_EQ(adapter.exists(container), false);
}

TEST_F(BackendsE2E, PodmanRunNonBlockingStartReportsTheContainersStatus) {
  ASSERT_NO_FATAL_FAILURE(build_image());
  PodmanRunAdapter adapter(m_exec);
  const fs::path configs = m_tmp.path() / "configs";
  fs::create_directories(configs);
  // The test expects the container to exit with the 4 written into this file.
  std::ofstream(configs / "p.config.yaml.exit") << "4\n";
  const std::string container = name("nb");
  m_containers.push_back(container);
  // The entrypoint is replaced by /usr/bin/standin-runner, so no real stress-ng runs in this test.
  ASSERT_EQ(m_exec.run({"podman", "create", "--name", container, "--privileged", "--pids-limit=0",
                        "-v", configs.string() + ":/var/log/tarnwell/stress-ng-runner/configs:ro",
                        "-e", "CONFIG_NAME=p.config.yaml", "--entrypoint",
                        "/usr/bin/standin-runner", m_image, "stress-ng"}),
            0);
  ASSERT_TRUE(adapter.start_nowait(container).has_value());
  std::optional<int32_t> status;
  ASSERT_TRUE(wait_until(
      [&] {
        auto polled = adapter.poll_exit(container);
        // An error from poll_exit becomes -1, which ends the wait and then fails the comparison
        // with 4. An empty optional means the container has not exited yet, so polling goes on.
        status = polled.value_or(std::optional<int32_t>(-1));
        return status.has_value();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(status, 4);
  EXPECT_EQ(adapter.status(container), RunState::STOPPED);
}

// A signal forwarded to the attached podman reaches the container's process (podman proxies it).
TEST_F(BackendsE2E, PodmanRunForwardedSignalEndsTheContainer) {
  ASSERT_NO_FATAL_FAILURE(build_image());
  PodmanRunAdapter adapter(m_exec);
  const std::string container = name("sig");
  m_containers.push_back(container);
  // A 120 s stress-ng would run well past the 60 s bound checked below, unless the signal ends it.
  ASSERT_EQ(m_exec.run({"podman", "create", "--name", container, "--privileged", "--pids-limit=0",
                        "--entrypoint", "/usr/bin/stress-ng", m_image, "--cpu", "1", "-t", "120s"}),
            0);
  ASSERT_TRUE(adapter.start_nowait(container).has_value());
  ASSERT_TRUE(wait_until([&] { return adapter.status(container) == RunState::RUNNING; },
                         std::chrono::seconds(60)));
  // The time is measured from the moment the signal is sent; ending within 60 s shows SIGTERM
  // stopped stress-ng before its own timeout.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(adapter.forward_signal(container, SIGTERM).has_value());
  auto status = adapter.wait_exit(container);
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(60))
      << "the container ran on; the signal did not reach it";
  EXPECT_EQ(adapter.status(container), RunState::STOPPED);
}

// Holds a started taskset run: the config it was given and the pid of the process-group leader, or
// 0 if none was reported.
struct TasksetRun {
  fs::path config;
  uint32_t pid = 0;
};

class TasksetE2E : public BackendsE2E {
 protected:
  TasksetRun start(TasksetAdapter& adapter, const std::string& run_id,
                   const std::string& duration) {
    TasksetRun run;
    run.config = m_tmp.path() / (run_id + ".config.yaml");
    // BASE_RUN_DIR points into the temp directory, so run_logs can find the logs under base.
    write_runner_config(run.config, {{"BASE_RUN_DIR", (m_tmp.path() / "base").string()},
                                     {"DURATION", duration},
                                     {"GEN_REPORT", "n"},
                                     {"RUNNER", "stress-ng"}});
    // The tests check that the process is pinned to CPU 0 and runs the tarnwell found on PATH,
    // which SetUp points at the built binary.
    adapter.create(run_id, TasksetCommand{"0", "tarnwell", "stress-ng", run.config.string(), {}});
    EXPECT_TRUE(adapter.start_nowait(run_id).has_value());
    // A missing process group yields pid 0, which the tests reject before using it.
    run.pid = adapter.process_group(run_id).value_or(0);
    const std::string proc = "/proc/" + std::to_string(run.pid);
    // The runner leads its own process group; taskset turns into tarnwell.
    EXPECT_EQ(::getpgid(static_cast<pid_t>(run.pid)), static_cast<pid_t>(run.pid));
    // start_nowait can return before taskset has exec'd tarnwell, so the process name is polled
    // until it changes.
    EXPECT_TRUE(wait_until([&] { return slurp(proc + "/comm") == "tarnwell\n"; },
                           std::chrono::seconds(10)));
    return run;
  }
};

TEST_F(TasksetE2E, RunnerRunsPinnedAndAForwardedSignalEndsIt) {
  TasksetAdapter adapter(m_exec);
  // 60s keeps the runner alive through the affinity and RUNNING checks.
  const TasksetRun run = start(adapter, "qz-" + m_tag + "-taskset-0", "60s");
  ASSERT_NE(run.pid, 0u);
  const std::string status_text = slurp("/proc/" + std::to_string(run.pid) + "/status");
  // /proc status lists the allowed CPUs after a tab; only "0" shows the pinning held.
  EXPECT_NE(status_text.find("Cpus_allowed_list:\t0\n"), std::string::npos) << status_text;
  EXPECT_EQ(adapter.status("qz-" + m_tag + "-taskset-0"), RunState::RUNNING);

  ASSERT_TRUE(adapter.forward_signal("qz-" + m_tag + "-taskset-0", SIGTERM).has_value());
  EXPECT_TRUE(adapter.wait_exit("qz-" + m_tag + "-taskset-0").has_value());
  // The /proc entry disappears only once the process has been reaped, so wait_exit must also have
  // reaped it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run.pid))) << "ended and reaped";
  EXPECT_EQ(adapter.status("qz-" + m_tag + "-taskset-0"), RunState::STOPPED);
}

TEST_F(TasksetE2E, AnEndedRunnerReadsAsStoppedNotAlive) {
  TasksetAdapter adapter(m_exec);
  const std::string id = "qz-" + m_tag + "-taskset-0";
  // A 1s duration lets the runner end on its own, without a signal.
  const TasksetRun run = start(adapter, id, "1s");
  ASSERT_NE(run.pid, 0u);
  ASSERT_TRUE(wait_until([&] { return adapter.status(id) == RunState::STOPPED; },
                         std::chrono::seconds(60)));
  // A runner that finished its run normally exits with status 0.
  EXPECT_EQ(adapter.wait_exit(id), 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(run.pid)));
  // Exactly one run log appears under the BASE_RUN_DIR given in the config.
  EXPECT_EQ(run_logs(m_tmp.path() / "base").size(), 1u);
}

}  // namespace
}  // namespace tarnwell::system
