/*
 * Tests `system apply` end to end through cli_main_with_streams, with a ScriptedExecutor replaying
 * podman, taskset and kill replies and an ApplyHost whose callbacks count installs, raise scripted
 * signals and record sleeps. Each test stages a small profile into a temporary directory, scripts
 * the replies it needs, runs the apply with one of the kube-play, podman-run or taskset backends,
 * and compares the exact commands and stderr. The fixture state is shared across the applies of
 * one test, so tests that apply twice replace m_exec and reset signal fields between runs. Covered
 * are option errors, preflight checks, leftovers and the stage lock, signals ending the apply with
 * 128 plus the signal, waiting and concurrent modes, work directories and the latency report
 * written after the pods.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/file_lock.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/scripted_executor.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_apply_run.hpp"
#include "system/system_cli.hpp"
#include "system/system_cli_apply.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::ScriptedExecutor;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;
using Cmd = std::vector<std::string>;

// Two stress-ng load replicas and one rteval measurement pod on an 8-CPU snapshot, so no test
// reads the host's topology.
std::string profile_text(const std::string& backend_line = "") {
  // backend_line is spliced in directly under spec, so it must carry its own two-space indentation
  // and trailing newline.
  return "apiVersion: tarnwell.io/v1alpha1\n"
         "kind: SimulationProfile\n"
         "metadata:\n"
         "  name: sim\n"
         "spec:\n" +
         backend_line +
         "  placement:\n"
         "    strategy: numa_percent_v1\n"
         "    scalePct: 50\n"
         "    topologySnapshot:\n"
         "      nodes:\n"
         "        node0: 0-7\n"
         "  workloads:\n"
         "  - name: load\n"
         "    runner: stress-ng\n"
         "    role: load\n"
         "    replicas: 2\n"
         "    image: img/load:1\n"
         "  - name: meas\n"
         "    runner: rteval\n"
         "    role: measurement\n"
         "    image: img/rt:1\n";
}

// status stays -1 unless cli_main_with_streams returns; err gathers only stderr, since stdout is
// discarded.
struct Outcome {
  int32_t status = -1;
  std::string err;
};

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    m_profile = m_tmp.path() / "p.yaml";
    write(m_profile, profile_text());
    m_mount = m_tmp.path() / "mount";
  }

  // Each insertion goes at the front, so doing them in reverse gives the argv "system [--backend
  // B] apply ARGS...".
  Outcome apply(std::vector<std::string> args, std::optional<std::string> backend = {}) {
    args.insert(args.begin(), "apply");
    if (backend) {
      args.insert(args.begin(), *backend);
      args.insert(args.begin(), "--backend");
    }
    args.insert(args.begin(), "system");
    Outcome o;
    // The sysfs path does not exist, and the three callbacks count installs, report the current
    // signal and stand in for sleeping between polls.
    ApplyHost host{
        "/nonexistent/sysfs",
        [this]() -> std::expected<void, std::string> {
          ++m_installs;
          return {};
        },
        [this] {
          // Once the executor has seen enough commands, the pending signal is latched into
          // m_signal and keeps being reported on every later check.
          if (m_pending_signal != 0 && m_exec.commands().size() >= m_signal_after_commands)
            m_signal = m_pending_signal;
          return m_signal;
        },
        [this](uint64_t ms) {
          m_sleeps.push_back(ms);
          // A sleep signal lands at the first poll, so it hits an apply that is already waiting on
          // something.
          if (m_sleep_signal != 0)
            m_signal = m_sleep_signal;
          if (m_on_sleep)
            m_on_sleep();
          // A scripted process that never ends must fail the test, not hang it.
          if (m_sleeps.size() > 1000)
            throw std::runtime_error("still waiting after 1000 polls");
        }};
    // An empty host root, the default, leaves the online-CPU check out.
    host.host_root = m_host_root;
    // stdout is thrown away; stderr is appended to the outcome so tests can compare it exactly.
    const CliStreams streams{[](std::string_view) {}, [&](std::string_view t) { o.err += t; }};
    o.status = cli_main_with_streams(args, {}, m_exec, streams, host);
    return o;
  }

  // Stages the profile under m_tmp/stages/sim and returns its manifest.
  StageManifest stage() {
    // The second option shows up in the podman-run test below as the container-side mount point of
    // the runner's directory.
    StageOptions options{(m_tmp.path() / "stages").string(), "/var/log/tarnwell"};
    auto manifest = stage_from_path(m_profile, options);
    EXPECT_TRUE(manifest.has_value());
    // The stage lands under the profile's metadata name, sim.
    m_stage = m_tmp.path() / "stages" / "sim";
    return *manifest;
  }

  TempDir m_tmp;
  fs::path m_profile, m_stage, m_mount;
  fs::path m_host_root;  // where the apply reads the host's online CPUs ("" = not checked)
  ScriptedExecutor m_exec;
  int m_signal = 0;
  // A signal that arrives once the executor has seen this many commands, or at the first sleep.
  int m_pending_signal = 0;
  // Compared with the number of commands the executor has recorded so far, not with the number of
  // calls.
  std::size_t m_signal_after_commands = 0;
  int m_sleep_signal = 0;
  // Lets a test act at the first poll, for example to release a lock the apply is waiting for.
  std::function<void()> m_on_sleep;
  int m_installs = 0;
  // Every requested sleep in milliseconds; its size is also the poll counter that stops a runaway
  // wait.
  std::vector<uint64_t> m_sleeps;
};

const std::string& help() {
  return apply_help_text();
}

// Options are read left to right: help wins even when an unknown option follows it, an unknown
// option is reported before a later option's missing value, and anything after -- is passed on
// rather than read as help. Help exits 0, usage errors 2, and an unreadable profile 1.
TEST_F(Apply, OptionErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    int32_t status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, help()},
      {{"p.yaml", "--help", "--bogus"}, 0, help()},
      {{"--work-dir"}, 2, "Error: --work-dir requires a value.\n"},
      {{"--mount-dir"}, 2, "Error: --mount-dir requires a value.\n"},
      {{"--config-mode"}, 2, "Error: --config-mode requires a value.\n"},
      {{"--container-base-run-dir"}, 2, "Error: --container-base-run-dir requires a value.\n"},
      {{"--from-stage"}, 2, "Error: --from-stage requires a value.\n"},
      {{"--runtime-config"}, 2, "Error: --runtime-config requires a value.\n"},
      {{"--bogus", "--work-dir"},
       2,
       "Error: unknown option '--bogus' for 'tarnwell system apply'.\n" + help()},
      {{"a.yaml", "b.yaml", "--bogus"},
       2,
       "Error: unexpected argument 'b.yaml'; only one profile path allowed.\n"},
      // The mode is checked before the stage and the profile are looked at.
      {{"--config-mode", "yaml", "--from-stage", "d", "missing.yaml"},
       2,
       "Error: --config-mode must be 'file' or 'env' (got 'yaml').\n"},
      {{"--config-mode", "env", "--from-stage", "d", "missing.yaml"},
       2,
       "Error: --from-stage and a profile path are mutually exclusive.\n"},
      {{"--from-stage", "/nonexistent/d", "--", "--help"},
       2,
       "Error: usage error: '/nonexistent/d' is not a stage directory (missing manifest.json)\n"},
      {{"/nonexistent/p.yaml"},
       1,
       "Error: I/O error: cannot read profile '/nonexistent/p.yaml': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome o = apply(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
  // No case reaches the executor at all.
  EXPECT_TRUE(m_exec.calls().empty());
}

TEST_F(Apply, WithoutArgumentsOutsideAStageItAsksForAProfile) {
  // The working directory is restored right after the apply so a failing expectation cannot leave
  // it changed.
  const fs::path old = fs::current_path();
  fs::current_path(m_tmp.path());
  const Outcome o = apply({});
  fs::current_path(old);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Error: no profile path provided.\n"
            "Hint: use --from-stage <DIR>, or run from a staged directory.\n" +
                help());
}

// Replies of status 1 to pod exists mean no earlier pod is left in any of the three slots.
TEST_F(Apply, WithoutArgumentsInsideAStageItAppliesItWithKubePlay) {
  stage();
  for (int i = 0; i < 3; ++i)
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  const fs::path old = fs::current_path();
  fs::current_path(m_stage);
  const Outcome o = apply({});
  fs::current_path(old);
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(m_exec.commands().empty());
  const auto cmds = m_exec.commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      Cmd{"podman", "kube", "play", "--start=false",
                          (m_stage / "pods/sim-meas-r0.pod.yaml").string()}),
            cmds.end());
  // The last pod to start is slot 2, the measurement pod.
  EXPECT_EQ(cmds.back(), (Cmd{"podman", "pod", "start", "qz-sim-kube-play-2"}));
}

// The backend name is checked only after the placement is materialized, so the pod YAML exists
// even though nothing ran.
TEST_F(Apply, UnknownBackendAfterMaterializing) {
  stage();
  const Outcome o = apply({"--from-stage", m_stage.string()}, "docker");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Error: unknown backend 'docker'.\n");
  EXPECT_TRUE(m_exec.calls().empty());
  EXPECT_TRUE(fs::exists(m_stage / "pods/sim-load-r0.pod.yaml")) << "materialized first";
}

TEST_F(Apply, KubePlayRenamesPodsToRunIdsAndPlaysThemInOrder) {
  const StageManifest manifest = stage();
  std::vector<Cmd> expected;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i)
    ids.push_back(fmt::format("qz-sim-kube-play-{}", i));
  // The images are looked for before anything is touched.
  expected.push_back({"podman", "image", "exists", "img/load:1"});
  expected.push_back({"podman", "image", "exists", "img/rt:1"});
  for (const auto& id : ids) {
    m_exec.on({"podman", "pod", "exists", id}, {ScriptedExecutor::status(1)});
    expected.push_back({"podman", "pod", "exists", id});
  }
  // Each pod is played stopped, its runner container confined to the pod's CPUs, then started.
  for (std::size_t i = 0; i < 3; ++i) {
    // The runner container is named after its run id and pod name; the ps reply lists the infra
    // container too, and the apply must pick the one marked false.
    const std::string container = ids[i] + "-" + manifest.pods[i].pod_name;
    m_exec.on(
        {"podman", "ps", "-a", "--filter", "pod=" + ids[i], "--format", "{{.Names}}|{{.IsInfra}}"},
        {ScriptedExecutor::status(0, ids[i] + "-infra|true\n" + container + "|false\n")});
  }
  // Arguments after -- are appended to each kube play command; --verbose adds the slot listing to
  // stderr.
  const Outcome o =
      apply({"--from-stage", m_stage.string(), "--verbose", "--", "--network", "host"});
  // The CPUs are the ones the apply materialized.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string container = ids[i] + "-" + manifest.pods[i].pod_name;
    // The config is read after the apply because materializing writes the CPU lists the update
    // command uses.
    const auto config = read_runner_config(m_stage / manifest.pods[i].config_relpath);
    ASSERT_TRUE(config.has_value());
    expected.push_back({"podman", "kube", "play", "--start=false",
                        (m_stage / manifest.pods[i].pod_yaml_relpath).string(), "--network",
                        "host"});
    expected.push_back(
        {"podman", "ps", "-a", "--filter", "pod=" + ids[i], "--format", "{{.Names}}|{{.IsInfra}}"});
    expected.push_back({"podman", "init", container});
    expected.push_back({"podman", "update", "--cpuset-cpus", derive_cpuset(*config), container});
    expected.push_back({"podman", "pod", "start", ids[i]});
  }
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, fmt::format("materializing CPU placement...\n"
                               "backend: kube-play (from-stage)\n"
                               "stage dir: {}\n"
                               "  slot 0: qz-sim-kube-play-0\n"
                               "  slot 1: qz-sim-kube-play-1\n"
                               "  slot 2: qz-sim-kube-play-2\n",
                               m_stage.string()));
  // An exact match: any extra rm or reordering of the per-pod play, ps, init, update and start
  // steps fails it.
  EXPECT_EQ(m_exec.commands(), expected) << "no pod is removed when nothing interrupted";
  // Each pod YAML on disk now carries its slot's run id as the pod name.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(slurp(m_stage / manifest.pods[i].pod_yaml_relpath)
                  .find("name: qz-sim-kube-play-" + std::to_string(i)),
              std::string::npos);
  // The install callback runs exactly once for a successful apply.
  EXPECT_EQ(m_installs, 1);
}

// A first signal while pods are being played: no further pod is played, every pod goes, and the
// apply ends with 128 + the signal.
TEST_F(Apply, KubePlayStopsPlayingAndRemovesItsPodsWhenInterrupted) {
  stage();
  for (int i = 0; i < 3; ++i)
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  // Six commands are the two image checks, three pod exists checks and the first kube play, so the
  // signal arrives right after that play.
  m_signal_after_commands = 6;  // SIGINT once the first pod has been played
  m_pending_signal = 2;
  const Outcome o = apply({"--from-stage", m_stage.string()});
  // Signal 2 gives 128 + 2 = 130.
  EXPECT_EQ(o.status, 130);
  std::vector<Cmd> plays;
  for (const auto& c : m_exec.commands())
    if (c[1] == "kube")
      plays.push_back(c);
  EXPECT_EQ(plays.size(), 1u);
  const auto cmds = m_exec.commands();
  ASSERT_GE(cmds.size(), 3u);
  // Cleanup removes all three slots, including the two that were never played.
  EXPECT_EQ(std::vector<Cmd>(cmds.end() - 3, cmds.end()),
            (std::vector<Cmd>{{"podman", "pod", "rm", "-f", "qz-sim-kube-play-0"},
                              {"podman", "pod", "rm", "-f", "qz-sim-kube-play-1"},
                              {"podman", "pod", "rm", "-f", "qz-sim-kube-play-2"}}));
}

// --wait: the apply polls each pod's runner container until it has exited, prints a line per pod
// as it ends, and returns the first non-zero runner status in slot order.
TEST_F(Apply, KubePlayWaitReportsEachPodAndCombinesTheRunnersStatuses) {
  const StageManifest manifest = stage();
  for (int i = 0; i < 3; ++i) {
    const std::string id = fmt::format("qz-sim-kube-play-{}", i);
    m_exec.on({"podman", "pod", "exists", id}, {ScriptedExecutor::status(1)});
    const Cmd inspect{"podman", "inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
                      id + "-" + manifest.pods[i].pod_name};
    // Slot 1 is still running at the first poll and exits with 3 at the next, so slots 0 and 2 end
    // first and their lines come earlier.
    if (i == 1)
      m_exec.on(inspect, {ScriptedExecutor::status(0, "running 0\n"),
                          ScriptedExecutor::status(0, "exited 3\n")});
    else
      m_exec.on(inspect, {ScriptedExecutor::status(0, "exited 0\n")});
  }
  // The measurement pod's runner left its run tree in the stage, its log naming its config.
  const fs::path run_dir = m_stage / "rteval-runner" / "single" / "run-20261213-101010";
  fs::create_directories(run_dir);
  write(
      run_dir / "rteval-runner.log",
      "x\nCONFIG_NAME=" + fs::path(manifest.pods[2].config_relpath).filename().string() + "\ny\n");
  const Outcome o = apply({"--from-stage", m_stage.string(), "--wait"});
  // The combined status is 3, the only non-zero one.
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_NE(o.err.find("waiting for 3 pods to finish (Ctrl-C stops them)\n"), std::string::npos);
  // Slot 0 has no such log, so its line says no run directory was found.
  EXPECT_NE(o.err.find("pod qz-sim-kube-play-0 ended with status 0: (no run directory found)\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("pod qz-sim-kube-play-2 ended with status 0: " + run_dir.string() + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_LT(o.err.find("pod qz-sim-kube-play-2 ended"), o.err.find("pod qz-sim-kube-play-1 ended"))
      << "each line as its pod ends";
  EXPECT_NE(o.err.find("3 pods ended, 1 failed\n"), std::string::npos);

  // A signal while waiting: the pods are removed and the status is 128 + the signal.
  m_exec = ScriptedExecutor();
  for (int i = 0; i < 3; ++i)
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  // Signal 15 at the first poll gives 128 + 15 = 143.
  m_sleep_signal = 15;
  const Outcome stopped = apply({"--from-stage", m_stage.string(), "--wait"});
  EXPECT_EQ(stopped.status, 143);
  EXPECT_EQ(m_exec.commands().back(), (Cmd{"podman", "pod", "rm", "-f", "qz-sim-kube-play-2"}));
}

// A profile applied through a temporary directory with kube-play waits for its pods, whose run
// trees are in that directory, and keeps it.
TEST_F(Apply, ProfileFlowWithKubePlayWaitsAndKeepsTheResults) {
  const fs::path tmp = m_tmp.path() / "tmp";
  fs::create_directories(tmp);
  // TMPDIR is redirected so the apply's temporary work directory appears inside the test's own
  // tree, and it is restored before any expectation.
  const char* old_tmpdir = ::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::vector<std::string> pods{"sim-load-r0", "sim-load-r1", "sim-meas-r0"};
  for (std::size_t i = 0; i < pods.size(); ++i) {
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
    // Each runner has already exited 0 at the first poll, so the wait ends without further polls.
    m_exec.on({"podman", "inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}",
               fmt::format("qz-sim-kube-play-{}-{}", i, pods[i])},
              {ScriptedExecutor::status(0, "exited 0")});
  }
  const Outcome o = apply({m_profile.string()});
  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(o.status, 0) << o.err;
  // Exactly one directory is kept: the work directory the profile was staged into.
  ASSERT_EQ(std::distance(fs::directory_iterator(tmp), {}), 1);
  const fs::path dir = fs::directory_iterator(tmp)->path();
  EXPECT_NE(o.err.find("waiting for 3 pods to finish"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with(fmt::format("the pods' run trees are in {}\nkeeping work dir: {}\n",
                                          (dir / "sim").string(), dir.string())))
      << o.err;
}

TEST_F(Apply, LeftoversAreRemovedAndARunningSimulationBlocksUnlessForced) {
  stage();
  const std::string id = "qz-sim-kube-play-1";
  // Slot 1 is not scripted as absent, so the apply treats its pod as left over and inspects its
  // state.
  for (int i : {0, 2})
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  m_exec.on({"podman", "pod", "inspect", "--format", "{{.State}}", id},
            {ScriptedExecutor::status(0, "Running")});
  Outcome o = apply({"--from-stage", m_stage.string()});
  // A running leftover makes the apply fail with 1 before any play or install.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "ERROR: Active simulation detected\n"
            "  run_id:  qz-sim-kube-play-1\n"
            "  backend: kube-play\n"
            "  state:   RUNNING\n"
            "\n"
            "  This simulation is currently running. Use --force to override.\n");
  for (const auto& c : m_exec.commands())
    EXPECT_NE(c[1], "kube") << "nothing is played over a running simulation";
  EXPECT_EQ(m_installs, 0);

  // With --force the running pod is removed with a warning and the apply goes on.
  o = apply({"--from-stage", m_stage.string(), "--force"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "WARNING: Forcing removal of RUNNING resource: qz-sim-kube-play-1\n");

  m_exec = ScriptedExecutor();
  for (int i : {0, 2})
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  // A stopped leftover is removed without --force, with an informational message.
  m_exec.on({"podman", "pod", "inspect", "--format", "{{.State}}", id},
            {ScriptedExecutor::status(0, "Exited")});
  o = apply({"--from-stage", m_stage.string()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err,
            "INFO: Cleaning up previous simulation artifact\n  run_id: qz-sim-kube-play-1\n"
            "  state: STOPPED\n  Removing... \ndone.\n");
}

// With stop-on-error the third pod never runs; without it every pod runs; either way the result
// is 4 and every container is removed afterwards.
TEST_F(Apply, PodmanRunCombinesStatusesAndAlwaysRemovesContainers) {
  const StageManifest manifest = stage();
  // The same script runs twice, once per setting, on a fresh executor each time.
  for (bool stop_on_error : {true, false}) {
    SCOPED_TRACE(stop_on_error);
    m_exec = ScriptedExecutor();
    for (int i = 0; i < 3; ++i)
      m_exec.on({"podman", "container", "exists", fmt::format("qz-sim-podman-run-{}", i)},
                {ScriptedExecutor::status(1)});
    for (uint32_t i = 0; i < 3; ++i) {
      ScriptedExecutor::Reply attached = ScriptedExecutor::status(0);
      // Each attached start is given its own pid so its status can be scripted per slot; slot 1
      // exits with 4.
      attached.pid = 300 + i;
      m_exec.on({"podman", "start", "--attach", fmt::format("qz-sim-podman-run-{}", i)},
                {attached});
      m_exec.on_reap(300 + i, {i == 1 ? 4 : 0});
    }
    std::vector<std::string> args{"--from-stage", m_stage.string(), "--mount-dir",
                                  m_mount.string()};
    if (!stop_on_error)
      args.push_back("--no-stop-on-error");
    const Outcome o = apply(args, "podman-run");
    EXPECT_EQ(o.status, 4) << o.err;

    std::vector<Cmd> creates, starts, removes;
    for (const auto& c : m_exec.commands()) {
      if (c[1] == "create")
        creates.push_back(c);
      if (c[1] == "start")
        starts.push_back(c);
      if (c[1] == "rm")
        removes.push_back(c);
    }
    // With stop-on-error the failure of slot 1 keeps slot 2 from starting, so only two starts are
    // made.
    EXPECT_EQ(starts.size(), stop_on_error ? 2u : 3u);
    // Every slot is removed in both runs, including a container that never started.
    EXPECT_EQ(removes, (std::vector<Cmd>{{"podman", "rm", "-f", "qz-sim-podman-run-0"},
                                         {"podman", "rm", "-f", "qz-sim-podman-run-1"},
                                         {"podman", "rm", "-f", "qz-sim-podman-run-2"}}));
    ASSERT_FALSE(creates.empty());
    // The load pod's container: its CPUs from the placement, its stage files mounted.
    const auto config = read_runner_config(m_stage / manifest.pods[0].config_relpath);
    ASSERT_TRUE(config.has_value());
    // The load pod's container gets its LOAD_CPUS cpuset, the runner directory under the mount dir
    // as its log directory, the stage's configs read-only, and CONFIG_NAME and RUNNER in its
    // environment.
    EXPECT_EQ(
        creates[0],
        (Cmd{"podman", "create", "--name", "qz-sim-podman-run-0", "--privileged", "--pids-limit=0",
             "--cpuset-cpus", config->at("LOAD_CPUS"), "-v",
             (m_mount / "stress-ng-runner").string() + ":/var/log/tarnwell:z", "-v",
             (m_stage / "configs").string() + ":/var/log/tarnwell/stress-ng-runner/configs:ro",
             "-e", "CONFIG_NAME=" + fs::path(manifest.pods[0].config_relpath).filename().string(),
             "-e", "RUNNER=stress-ng", "img/load:1", "stress-ng"}));
    EXPECT_FALSE(config->at("LOAD_CPUS").empty());
    EXPECT_TRUE(fs::is_directory(m_mount / "stress-ng-runner")) << "made before podman create";
  }
}

TEST_F(Apply, PodmanRunCommandThatCannotStartIsAnErrorAndContainersStillGo) {
  stage();
  for (int i = 0; i < 3; ++i)
    m_exec.on({"podman", "container", "exists", fmt::format("qz-sim-podman-run-{}", i)},
              {ScriptedExecutor::status(1)});
  // The first start fails to execute at all, which is an execution error rather than a runner
  // status.
  m_exec.on({"podman", "start", "--attach", "qz-sim-podman-run-0"},
            {ScriptedExecutor::fails("failed to execute 'podman': No such file or directory")});
  const Outcome o =
      apply({"--from-stage", m_stage.string(), "--mount-dir", m_mount.string()}, "podman-run");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(
      o.err.ends_with("Error: execution error: failed to execute 'podman': No such file or "
                      "directory\n"))
      << o.err;
  // Cleanup still reaches the last slot after the failure.
  EXPECT_EQ(m_exec.commands().back(), (Cmd{"podman", "rm", "-f", "qz-sim-podman-run-2"}));
}

TEST_F(Apply, TasksetPinsEveryRunnerAndPassesBackendArguments) {
  const StageManifest manifest = stage();
  // No spawn here is scripted with its own pid, and every runner is reaped as 4242 with status 0.
  m_exec.on_reap(4242, {0});
  const Outcome o = apply({"--from-stage", m_stage.string(), "--", "--foo"}, "taskset");
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<Cmd> expected;
  for (const auto& pod : manifest.pods) {
    const fs::path config = m_stage / pod.config_relpath;
    // Each runner is wrapped in taskset with its pod's derived cpuset, and the arguments after --
    // come last.
    expected.push_back({"taskset", "-c", derive_cpuset(read_runner_config(config).value()),
                        "tarnwell", "runner", pod.runner_name, "--config", config.string(),
                        "--foo"});
  }
  // An exact match, so any cleanup command before the runners would fail it.
  EXPECT_EQ(m_exec.commands(), expected) << "a fresh taskset backend has nothing to clean up";
  EXPECT_NE(expected[0][2], expected[2][2]) << "load and measurement pods on their own CPUs";

  // --mount-dir given: each runner writes its run tree there.
  m_exec = ScriptedExecutor();
  m_exec.on_reap(4242, {0});
  ASSERT_EQ(
      apply({"--from-stage", m_stage.string(), "--mount-dir", m_mount.string(), "--", "--foo"},
            "taskset")
          .status,
      0);
  const Cmd first = m_exec.commands().front();
  // With a mount dir, --output-dir and the path come just before the passed-through arguments.
  EXPECT_EQ(Cmd(first.end() - 3, first.end()), (Cmd{"--output-dir", m_mount.string(), "--foo"}));
}

// After the pods the stage gets its latency report (here the measurement pod's scripted runner
// left no run); a report that cannot be written is an error and the apply no longer succeeds,
// while a failing pod keeps its own status.
TEST_F(Apply, TheLatencyReportFollowsThePodsAndAFailedWriteFailsTheApply) {
  stage();
  m_exec.on_reap(4242, {0});
  Outcome o = apply({"--from-stage", m_stage.string()}, "taskset");
  EXPECT_EQ(o.status, 0) << o.err;
  // The report summary counts only the measurement pod; the scripted runner wrote no run, so it is
  // missing.
  EXPECT_EQ(o.err, "latency report: " + (m_stage / "report").string() +
                       " (1 measurement pod: 0 measured, 1 missing, 0 failed)\n");
  const auto doc = nlohmann::json::parse(slurp(m_stage / "report" / "latency.json"));
  ASSERT_EQ(doc["pods"].size(), 1u);
  EXPECT_EQ(doc["pods"][0]["pod"], "sim-meas-r0");
  // The JSON keeps the runner's status 0 even though the pod is reported missing.
  EXPECT_EQ(doc["pods"][0]["runner_status"], 0);
  EXPECT_EQ(doc["pods"][0]["outcome"], "missing");

  // An apply that does not wait for every pod leaves no report of an earlier one behind.
  m_signal = 15;
  m_exec = ScriptedExecutor();
  EXPECT_EQ(apply({"--from-stage", m_stage.string()}, "taskset").status, 143);
  EXPECT_FALSE(fs::exists(m_stage / "report" / "latency.json"));
  EXPECT_FALSE(fs::exists(m_stage / "report" / "apply.json"));
  m_signal = 0;

  fs::remove_all(m_stage / "report");
  // A plain file where the report directory belongs makes writing the report fail.
  write(m_stage / "report", "a file where the report directory goes");
  for (int32_t pods_status : {0, 4}) {
    m_exec = ScriptedExecutor();
    m_exec.on_reap(4242, {pods_status});
    o = apply({"--from-stage", m_stage.string()}, "taskset");
    // With pods that succeeded the report failure turns the status into 1; with a pod status of 4
    // that status is kept.
    EXPECT_EQ(o.status, pods_status == 0 ? 1 : pods_status) << o.err;
    EXPECT_NE(
        o.err.find("Error: cannot write the latency report: " + (m_stage / "report").string()),
        std::string::npos)
        << o.err;
  }
}

// Preflight: what would only fail half-way is named before anything starts.
TEST_F(Apply, PreflightNamesAMissingImageAndCpusThisHostLacks) {
  stage();
  // The measurement image is reported missing, while the load image is left to the executor's
  // default reply.
  m_exec.on({"podman", "image", "exists", "img/rt:1"}, {ScriptedExecutor::status(1)});
  Outcome o = apply({"--from-stage", m_stage.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: image img/rt:1 is not present; build it with scripts/build-image.sh\n");
  // Only image checks ran, so nothing was played or removed.
  for (const auto& c : m_exec.commands())
    EXPECT_EQ(c[1], "image") << "nothing played or cleaned up";

  // The 8-CPU snapshot's placement on a host with two CPUs online.
  m_exec = ScriptedExecutor();
  // The host root holds an online-CPU file listing 0-1, against the 8-CPU snapshot the stage was
  // placed on.
  write(m_tmp.path() / "host/sys/devices/system/cpu/online", "0-1\n");
  m_host_root = m_tmp.path() / "host";
  o = apply({"--from-stage", m_stage.string()}, "taskset");
  // The CPU mismatch is a usage error, 2, and stops the apply before any command, image checks
  // included.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Error: placement uses CPUs 2-7 that this host does not have (online: 0-1); "
            "materialize with this host's topology or a matching snapshot\n");
  EXPECT_TRUE(m_exec.calls().empty());
}

// A first signal during a one-after-another apply reaches the running pod, starts no further one,
// and the apply ends with 128 + the signal after removing every container.
TEST_F(Apply, SequentialPodmanRunStopsAtTheFirstSignal) {
  stage();
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string id = fmt::format("qz-sim-podman-run-{}", i);
    m_exec.on({"podman", "container", "exists", id}, {ScriptedExecutor::status(1)});
    ScriptedExecutor::Reply attached = ScriptedExecutor::status(0);
    attached.pid = 400 + i;
    m_exec.on({"podman", "start", "--attach", id}, {attached});
  }
  // The first reap of pid 400 finds it still running, which leads to a sleep, which raises signal
  // 15; the next reap returns 130.
  m_exec.on_reap(400, {std::nullopt, 130});
  m_sleep_signal = 15;
  const Outcome o =
      apply({"--from-stage", m_stage.string(), "--mount-dir", m_mount.string()}, "podman-run");
  EXPECT_EQ(o.status, 143) << o.err;
  std::vector<Cmd> creates, removes;
  for (const auto& c : m_exec.commands()) {
    if (c[1] == "create")
      creates.push_back(c);
    if (c[1] == "rm")
      removes.push_back(c);
  }
  EXPECT_EQ(creates.size(), 1u) << "no pod after the signal";
  EXPECT_EQ(removes.size(), 3u);
  const auto cmds = m_exec.commands();
  // The signal is forwarded once, to the process group of the running container's start.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), Cmd{"kill", "-15", "--", "-400"}), 1);
}

// One apply of a stage at a time: a second one finds the stage locked and names the holder; with
// --force it asks the holder to stop and goes on once the lock is free.
TEST_F(Apply, ASecondApplyOfAStageIsRefusedOrForcedThroughTheLock) {
  stage();
  for (int i = 0; i < 3; ++i)
    m_exec.on({"podman", "pod", "exists", fmt::format("qz-sim-kube-play-{}", i)},
              {ScriptedExecutor::status(1)});
  // The lock is taken inside this process, so the holder named in the message is this test's own
  // pid.
  std::optional<shared::FileLock> holder(
      *shared::FileLock::try_acquire(m_stage / k_apply_lock_file));
  Outcome o = apply({"--from-stage", m_stage.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, fmt::format("ERROR: Active simulation detected\n"
                               "  run_id:  qz-sim-kube-play-0\n"
                               "  backend: kube-play\n"
                               "  state:   RUNNING\n"
                               "  holder:  pid {} (another apply of this stage; {})\n"
                               "\n"
                               "  This simulation is currently running. Use --force to override.\n",
                               ::getpid(), (m_stage / k_apply_lock_file).string()));
  // The refusal happens before any executor call, even the image and pod checks.
  EXPECT_TRUE(m_exec.calls().empty());

  // At the first poll the holder releases the lock, as if it had obeyed the TERM.
  m_on_sleep = [&] { holder.reset(); };  // the holder lets go once asked
  o = apply({"--from-stage", m_stage.string(), "--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  // With --force the first command asks the holder's pid to stop, before any other step.
  EXPECT_EQ(m_exec.commands().front(), (Cmd{"kill", "-TERM", "--", std::to_string(::getpid())}));
  // The apply goes on with the stage instead of ending on another kill.
  EXPECT_NE(m_exec.commands().back()[1], "kill");
}

TEST_F(Apply, ProfileFlowWorkDirectories) {
  const fs::path tmp = m_tmp.path() / "tmp";
  fs::create_directories(tmp);
  const char* old_tmpdir = ::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Counts the entries TMPDIR holds, so each outcome can be checked to leave no work directory
  // behind.
  auto leftovers = [&] { return std::distance(fs::directory_iterator(tmp), {}); };

  // A temporary directory goes whatever the outcome: success, failing pods, an interruption.
  m_exec.on_reap(4242, {0});
  EXPECT_EQ(apply({m_profile.string()}, "taskset").status, 0);
  EXPECT_EQ(leftovers(), 0);
  // No --backend is given here; the backend line under spec makes taskset the choice.
  write(m_tmp.path() / "bad.yaml", profile_text("  backend: taskset\n"));
  EXPECT_EQ(apply({(m_tmp.path() / "bad.yaml").string()}).status, 0);
  EXPECT_EQ(m_exec.commands().back()[0], "taskset") << "spec.backend chose the backend";
  EXPECT_EQ(leftovers(), 0);
  // Signal 15 raised before the start gives 143, and the temporary directory is removed all the
  // same.
  m_signal = 15;
  EXPECT_EQ(apply({(m_tmp.path() / "bad.yaml").string()}).status, 143);
  EXPECT_EQ(leftovers(), 0);
  m_signal = 0;

  // --keep names it at once and leaves it.
  const Outcome kept = apply({m_profile.string(), "--keep"}, "taskset");
  EXPECT_EQ(kept.status, 0);
  ASSERT_EQ(leftovers(), 1);
  const fs::path dir = fs::directory_iterator(tmp)->path();
  // The stage's measurement pod left no run (the runner is scripted): the report says so.
  EXPECT_EQ(kept.err, fmt::format("keeping work dir: {0}\nlatency report: {0}/sim/report (1 "
                                  "measurement pod: 0 measured, 1 missing, 0 failed)\n",
                                  dir.string()));
  EXPECT_TRUE(fs::exists(dir / "sim" / "manifest.json"));

  // --work-dir stays, with the stage under the profile's name.
  const fs::path work = m_tmp.path() / "w" / "x";
  // An explicit work directory is created, nested paths included, and kept with the stage under
  // the profile's name.
  EXPECT_EQ(apply({m_profile.string(), "--work-dir", work.string()}, "taskset").status, 0);
  EXPECT_TRUE(fs::exists(work / "sim" / "pods" / "sim-load-r0.pod.yaml"));

  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// --concurrent: every runner starts before any is waited for, a first signal reaches each one
// still running, and an interrupted apply ends with 128 + the signal.
TEST_F(Apply, ConcurrentTasksetStartsAllForwardsASignalAndCombinesInSlotOrder) {
  const StageManifest manifest = stage();
  // The placement is the snapshot's, so materializing here gives the CPUs the apply will use.
  ASSERT_TRUE(materialize_stage_at(m_stage, std::nullopt, "/nonexistent/sysfs").has_value());
  for (uint32_t i = 0; i < 3; ++i) {
    const fs::path config = m_stage / manifest.pods[i].config_relpath;
    ScriptedExecutor::Reply r = ScriptedExecutor::status(0);
    r.pid = 100 + i;
    m_exec.on({"taskset", "-c", derive_cpuset(read_runner_config(config).value()), "tarnwell",
               "runner", manifest.pods[i].runner_name, "--config", config.string()},
              {r});
  }
  // Slot 0 ends with 0 after a while, slot 1 with 3, slot 2 with 5.
  m_exec.on_reap(100, {std::nullopt, std::nullopt, 0});
  m_exec.on_reap(101, {3});
  m_exec.on_reap(102, {std::nullopt, 5});
  // Three commands are the three spawns, so the signal comes after all runners have started and
  // before the first poll.
  m_signal_after_commands = 3;  // SIGINT once every runner has started
  m_pending_signal = 2;
  const Outcome o = apply({"--from-stage", m_stage.string(), "--concurrent"}, "taskset");
  // Signal 2 gives 130, overriding the runners' own statuses of 3 and 5.
  EXPECT_EQ(o.status, 130) << "interrupted, whatever the runners returned: " << o.err;

  const auto& calls = m_exec.calls();
  std::size_t last_spawn = 0, first_reap = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == ScriptedExecutor::Op::SpawnGroup)
      last_spawn = i;
    if (calls[i].op == ScriptedExecutor::Op::TryReap && first_reap == calls.size())
      first_reap = i;
  }
  EXPECT_LT(last_spawn, first_reap) << "all started before any is polled";
  const std::vector<Cmd> cmds = m_exec.commands();
  // Each process group gets the forwarded signal exactly once, including the one that had already
  // ended by its first reap.
  for (const char* pid : {"-100", "-101", "-102"}) {
    const Cmd kill{"kill", "-2", "--", pid};
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kill), 1) << "signal forwarded once to " << pid;
  }
  EXPECT_FALSE(m_sleeps.empty());
}

TEST_F(Apply, ConcurrentPodmanRunAttachesAllThenRemovesEveryContainer) {
  stage();
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string id = fmt::format("qz-sim-podman-run-{}", i);
    m_exec.on({"podman", "container", "exists", id}, {ScriptedExecutor::status(1)});
    ScriptedExecutor::Reply r = ScriptedExecutor::status(0);
    r.pid = 200 + i;
    m_exec.on({"podman", "start", "--attach", id}, {r});
    // Slot 2 exits with 7, the only non-zero status, and that becomes the result.
    m_exec.on_reap(200 + i, {i == 2 ? 7 : 0});
  }
  const Outcome o =
      apply({"--from-stage", m_stage.string(), "--mount-dir", m_mount.string(), "--concurrent"},
            "podman-run");
  EXPECT_EQ(o.status, 7) << o.err;
  std::vector<Cmd> attached, removed;
  for (const auto& c : m_exec.calls()) {
    if (c.op == ScriptedExecutor::Op::SpawnGroup)
      attached.push_back(c.argv);
    if (c.op == ScriptedExecutor::Op::Run && c.argv[1] == "rm")
      removed.push_back(c.argv);
  }
  // All three containers are attached as process groups and every one is removed afterwards.
  EXPECT_EQ(attached.size(), 3u);
  EXPECT_EQ(removed.size(), 3u);
}

}  // namespace
}  // namespace tarnwell::system
