// Real-time budgets on fabricated cgroup v1 trees, and the confined kube-play sequence through a
// scripted executor.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "shared/fs.hpp"
#include "support/run_command.hpp"
#include "support/scripted_executor.hpp"
#include "system/pod_confinement.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedExecutor;
using testing::TempDir;
using Argv = std::vector<std::string>;

// A cpu hierarchy: cgroup path ("" is the root) -> cpu.rt_runtime_us. Every cgroup gets a period
// of 1 s.
void make_tree(const fs::path& root, const std::map<std::string, std::string>& runtimes) {
  // Map order puts the root key "" first, and create_directories makes any missing parents, so
  // nested cgroups such as libpod_parent/libpod-abc work in any order.
  for (const auto& [cgroup, runtime] : runtimes) {
    const fs::path dir = cgroup.empty() ? root : root / cgroup;
    fs::create_directories(dir);
    // Values get a trailing newline; a file that prepare_rt_budget leaves alone still reads back
    // as, say, "0\n", while one it rewrites holds the bare number.
    std::ofstream(dir / "cpu.rt_runtime_us") << runtime << "\n";
    std::ofstream(dir / "cpu.rt_period_us") << "1000000\n";
  }
}

std::string runtime_of(const fs::path& dir) {
  // Returns the raw contents, newline included, so a caller can tell an untouched file from a
  // rewritten one.
  return std::string(*shared::read_file(dir / "cpu.rt_runtime_us"));
}

TEST(PrepareRtBudget, SharesWhatPodmansCgroupMayHoldUpToATenthEach) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;
    std::size_t containers;
    int64_t want_runtime;
    std::optional<RtBudgetChange> want_change;
  };
  // With a period of 1000000 us a tenth is 100000. In the second case other cgroups hold 100000 of
  // the root's 950000 and the running libpod-abc holds 50000, so the parent goes to 50000 + 100000
  // = 150000. In the third, 950000 - 750000 = 200000 is free, too little for 4 x 100000, so each
  // container gets 200000 / 4 = 50000. In the last, a root of -1 leaves all 1000000 free, and 4 x
  // 100000 = 400000 fits.
  const Case cases[] = {
      {"each container gets a tenth of the period",
       {{"", "950000"}, {"libpod_parent", "0"}},
       2,
       100000,
       RtBudgetChange{"libpod_parent", 0, 200000}},
      {"other cgroups and podman's running containers keep theirs",
       {{"", "950000"},
        {"system.slice", "100000"},
        {"libpod_parent", "60000"},
        {"libpod_parent/libpod-abc", "50000"}},
       1,
       100000,
       RtBudgetChange{"libpod_parent", 60000, 150000}},
      {"what is free is shared when a tenth each does not fit",
       {{"", "950000"}, {"system.slice", "750000"}, {"libpod_parent", "0"}},
       4,
       50000,
       RtBudgetChange{"libpod_parent", 0, 200000}},
      {"a parent that already holds enough is left alone",
       {{"", "950000"}, {"libpod_parent", "950000"}},
       1,
       100000,
       std::nullopt},
      {"no throttling at the root gives the whole period",
       {{"", "-1"}, {"libpod_parent", "0"}},
       4,
       100000,
       RtBudgetChange{"libpod_parent", 0, 400000}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    make_tree(tmp.path(), c.tree);
    auto budget = prepare_rt_budget(tmp.path(), c.containers);
    ASSERT_TRUE(budget.has_value()) << c.name << ": " << budget.error();
    EXPECT_TRUE(budget->applies) << c.name;
    EXPECT_EQ(budget->container_runtime_us, c.want_runtime) << c.name;
    EXPECT_EQ(budget->change, c.want_change) << c.name;
    // A changed parent file holds the new number without a newline; an unchanged one keeps the
    // text make_tree wrote.
    const std::string want_parent =
        c.want_change ? std::to_string(c.want_change->after_us) : c.tree.at("libpod_parent") + "\n";
    EXPECT_EQ(runtime_of(tmp.path() / "libpod_parent"), want_parent) << c.name;
  }
}

TEST(PrepareRtBudget, NothingToDoOrImpossible) {
  {
    TempDir tmp;  // cgroup v2, or no RT group scheduling: no cpu.rt_runtime_us anywhere
    auto budget = prepare_rt_budget(tmp.path(), 3);
    ASSERT_TRUE(budget.has_value());
    EXPECT_EQ(*budget, RtBudget{});
    EXPECT_FALSE(fs::exists(tmp.path() / "libpod_parent"));
    EXPECT_EQ(rt_budget_warning(*budget), "");
  }
  {
    TempDir tmp;  // no real-time pods: the host is not touched
    make_tree(tmp.path(), {{"", "950000"}, {"libpod_parent", "0"}});
    // With zero containers the default budget comes back even though this tree could take a
    // change, and the parent keeps its "0\n".
    EXPECT_EQ(prepare_rt_budget(tmp.path(), 0), RtBudget{});
    EXPECT_EQ(runtime_of(tmp.path() / "libpod_parent"), "0\n");
  }
  {
    TempDir tmp;  // the rest of the host already holds nearly all of it
    make_tree(tmp.path(), {{"", "950000"}, {"user.slice", "945000"}, {"libpod_parent", "0"}});
    // 950000 - 945000 leaves 5000 us for the parent, below the 10000 us the message names as each
    // container's minimum, so an error comes back and the parent file stays as it was.
    auto budget = prepare_rt_budget(tmp.path(), 1);
    ASSERT_FALSE(budget.has_value());
    EXPECT_EQ(budget.error(),
              fmt::format("RT group scheduling is on ({}/cpu.rt_runtime_us) and 1 real-time "
                          "container need at least 10000 us each, but podman's cgroup "
                          "libpod_parent can get only 5000 us of the host's 950000 us per 1000000 "
                          "us (945000 us are held by other cgroups, 0 us by podman's existing "
                          "containers)",
                          tmp.path().string()));
    EXPECT_EQ(runtime_of(tmp.path() / "libpod_parent"), "0\n");
  }
}

TEST(PrepareRtBudget, WarningNamesTheHostChange) {
  RtBudget budget{true, 475000, RtBudgetChange{"libpod_parent", 0, 950000}};
  // The warning is built from the change alone: its cgroup, its after value and its before value.
  EXPECT_EQ(rt_budget_warning(budget),
            "WARNING: gave podman's cgroup libpod_parent a real-time budget of 950000 us "
            "(cpu.rt_runtime_us, was 0) so measurement pods can run SCHED_FIFO");
}

TEST(PodConfinement, FromTheRunnerConfiguration) {
  const RtBudget budget{true, 475000, std::nullopt};
  const shared::EnvMap env{{"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "1"}};
  // For a real-time pod the two CPU lists "0" and "1" become the one range "0-1", and the budget's
  // per-container runtime is carried over.
  const PodConfinement rt = pod_confinement(env, true, budget, "/cg");
  EXPECT_EQ(rt, (PodConfinement{"0-1", 475000, "/cg"}));
  // Only the real-time runtime goes on podman create; the CPU set is applied later by podman
  // update, as the PlayConfinedPod tests show.
  EXPECT_EQ(podman_create_confinement_args(rt), (Argv{"--cpu-rt-runtime=475000"}));
  // A load pod, or a host without RT group scheduling: CPUs only.
  EXPECT_EQ(pod_confinement(env, false, budget, "/cg").rt_runtime_us, std::nullopt);
  EXPECT_EQ(pod_confinement(env, true, RtBudget{}, "/cg").rt_runtime_us, std::nullopt);
  EXPECT_TRUE(podman_create_confinement_args(pod_confinement(env, false, budget)).empty());
  EXPECT_TRUE(is_realtime_role("measurement") && is_realtime_role("mixed"));
  EXPECT_FALSE(is_realtime_role("load") || is_realtime_role(std::nullopt));
}

// kube play creates the pod stopped, so confinement can be set before anything runs; the extra
// arguments passed by play() follow the file path.
const Argv k_play{"podman",    "kube", "play", "--start=false", "/s/pods/a.pod.yaml",
                  "--network", "host"};
// Lists every container of the pod with its infra flag, so the infra container can be left out of
// init and update.
const Argv k_ps{"podman",
                "ps",
                "-a",
                "--filter",
                "pod=qz-s-kube-play-0",
                "--format",
                "{{.Names}}|{{.IsInfra}}"};
const Argv k_cgroup{"podman", "pod", "inspect", "--format", "{{.CgroupPath}}", "qz-s-kube-play-0"};
const Argv k_init{"podman", "init", "qz-s-kube-play-0-a"};
const Argv k_start{"podman", "pod", "start", "qz-s-kube-play-0"};
const Argv k_rm{"podman", "pod", "rm", "-f", "qz-s-kube-play-0"};

// The pod has one infra container and one workload container, qz-s-kube-play-0-a; commands not
// scripted here, such as kube play, init and start, are expected by these tests to succeed.
void script_pod(ScriptedExecutor& ex, const std::string& cgroup_path) {
  ex.on(k_ps, {ScriptedExecutor::status(0, "4f2a-infra|true\nqz-s-kube-play-0-a|false\n")});
  ex.on(k_cgroup, {ScriptedExecutor::status(0, cgroup_path)});
}

std::expected<int32_t, ExecError> play(ScriptedExecutor& ex, const PodConfinement& c) {
  return play_confined_pod(ex, "/s/pods/a.pod.yaml", "qz-s-kube-play-0", {"--network", "host"}, c);
}

TEST(PlayConfinedPod, RealTimePodGetsItsBudgetBeforeItStarts) {
  TempDir tmp;
  make_tree(tmp.path(), {{"", "950000"}, {"libpod_parent", "950000"}, {"libpod_parent/p1", "0"}});
  ScriptedExecutor ex;
  script_pod(ex, "/libpod_parent/p1");
  // The inspected cgroup path is taken under the cgroup root tmp, so /libpod_parent/p1 names the
  // directory made above; it receives 475000 us, within its parent's 950000.
  auto status = play(ex, PodConfinement{"2-3", 475000, tmp.path()});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(ex.commands(), (std::vector<Argv>{k_play,
                                              k_ps,
                                              k_cgroup,
                                              k_init,
                                              {"podman", "update", "--cpuset-cpus", "2-3",
                                               "--cpu-rt-runtime", "475000", "qz-s-kube-play-0-a"},
                                              k_start}));
  EXPECT_EQ(runtime_of(tmp.path() / "libpod_parent/p1"), "475000");
}

TEST(PlayConfinedPod, LoadPodAndUnconfinedPod) {
  ScriptedExecutor ex;
  script_pod(ex, "/libpod_parent/p1");
  // Without a budget the cgroup path is never asked for and the cgroup root is never read, so a
  // nonexistent root does no harm; the update sets CPUs only.
  ASSERT_EQ(play(ex, PodConfinement{"0", std::nullopt, "/nonexistent"}), 0);
  EXPECT_EQ(ex.commands(),
            (std::vector<Argv>{k_play,
                               k_ps,
                               k_init,
                               {"podman", "update", "--cpuset-cpus", "0", "qz-s-kube-play-0-a"},
                               k_start}));

  ScriptedExecutor bare;  // no CPUs placed and no budget: nothing to set
  script_pod(bare, "/libpod_parent/p1");
  ASSERT_EQ(play(bare, PodConfinement{"", std::nullopt, "/nonexistent"}), 0);
  // With nothing to set there is no init and no update, but ps still runs.
  EXPECT_EQ(bare.commands(), (std::vector<Argv>{k_play, k_ps, k_start}));
}

TEST(PlayConfinedPod, FailuresLeaveNoPodBehind) {
  {
    ScriptedExecutor ex;  // kube play itself fails: there is no pod to remove
    ex.on(k_play, {ScriptedExecutor::status(125)});
    // The failed command's status is returned as the result, not as an ExecError.
    EXPECT_EQ(play(ex, PodConfinement{"1", std::nullopt, "/x"}), 125);
    EXPECT_EQ(ex.commands(), (std::vector<Argv>{k_play}));
  }
  {
    ScriptedExecutor ex;  // an update podman refuses: its status, the pod removed, never started
    script_pod(ex, "/libpod_parent/p1");
    const Argv update{"podman", "update", "--cpuset-cpus", "1", "qz-s-kube-play-0-a"};
    ex.on(update, {ScriptedExecutor::status(125)});
    EXPECT_EQ(play(ex, PodConfinement{"1", std::nullopt, "/x"}), 125);
    // The pod is removed with rm -f right after the failed update, and start is never issued.
    EXPECT_EQ(ex.commands(), (std::vector<Argv>{k_play, k_ps, k_init, update, k_rm}));
  }
  // A path climbing out of the root, an empty path and a cgroup that does not exist each end as an
  // I/O error after the cgroup query and before init, followed by removal.
  for (const std::string cgroup : {"/../../etc", "", "/libpod_parent/missing"}) {
    TempDir tmp;  // a pod cgroup that cannot take the budget: I/O error, the pod removed
    make_tree(tmp.path(), {{"", "950000"}, {"libpod_parent", "950000"}});
    ScriptedExecutor ex;
    script_pod(ex, cgroup);
    auto status = play(ex, PodConfinement{"1", 475000, tmp.path()});
    ASSERT_FALSE(status.has_value()) << cgroup;
    EXPECT_EQ(status.error().kind, ExecError::Kind::Io) << cgroup;
    EXPECT_EQ(ex.commands(), (std::vector<Argv>{k_play, k_ps, k_cgroup, k_rm})) << cgroup;
  }
}

TEST(CheckOwnRtBudget, RunnersOnTheHost) {
  TempDir tmp;
  make_tree(tmp.path(), {{"", "950000"}, {"user.slice", "0"}, {"rt.slice", "200000"}});
  struct Case {
    std::string proc_cgroup;
    bool ok;
  };
  const Case cases[] = {
      {"2:cpuacct:/\n1:cpu:/\n0::/\n", true},
      {"4:memory:/x\n3:cpu,cpuacct:/rt.slice\n", true},
      {"3:cpuacct,cpu:/user.slice\n", false},
      {"0::/user.slice\n", true},  // cgroup v2 only: no real-time group budget
  };
  for (const auto& c : cases) {
    auto checked = check_own_rt_budget(tmp.path(), c.proc_cgroup);
    EXPECT_EQ(checked.has_value(), c.ok) << c.proc_cgroup;
    if (!checked) {
      EXPECT_NE(checked.error().find("cpu cgroup /user.slice has no real-time budget"),
                std::string::npos)
          << checked.error();
    }
  }
  TempDir v2;
  // A root with no rt files passes even when a cpu controller line is present.
  EXPECT_TRUE(check_own_rt_budget(v2.path(), "3:cpu:/user.slice\n").has_value());
}

}  // namespace
}  // namespace tarnwell::system
