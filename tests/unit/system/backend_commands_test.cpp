// The backend command lines.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_command.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {
namespace {

using Argv = std::vector<std::string>;

TEST(Taskset, RunnerPinnedToThePodsCpusThenTheExtraArguments) {
  // The request fields go into argv in order: the CPU list after -c, then the binary, the runner
  // subcommand with the tool, --config with the config path, and every extra argument as given,
  // including any "--".
  EXPECT_EQ(build_taskset_argv({"2-3",
                                "/opt/bin/tarnwell",
                                "stress-ng",
                                "/s/configs/p.yaml",
                                {"--output-dir", "/runs", "--", "--foo"}}),
            (Argv{"taskset", "-c", "2-3", "/opt/bin/tarnwell", "runner", "stress-ng", "--config",
                  "/s/configs/p.yaml", "--output-dir", "/runs", "--", "--foo"}));
  // An empty request still keeps every slot, as empty text, and the binary falls back to tarnwell.
  EXPECT_EQ(build_taskset_argv({}),
            (Argv{"taskset", "-c", "", "tarnwell", "runner", "", "--config", ""}));
  // The negated id after "--" addresses the process group. A signal of 0 adds "-0", which with
  // kill only tests whether the group exists, without sending a signal.
  EXPECT_EQ(build_kill_group_argv(50, std::nullopt), (Argv{"kill", "--", "-50"}));
  EXPECT_EQ(build_kill_group_argv(50, 0), (Argv{"kill", "-0", "--", "-50"}));
}

TEST(PodmanCreateFileMode, FullCommandLine) {
  PlannedPod pod;
  pod.pod_name = "sim-load-r0";
  pod.tool_name = "stress-ng";
  pod.image = "localhost/tarnwell:0.5.1";
  pod.args = std::vector<std::string>{"stress-ng"};
  // The env holds LOAD_CPUS 4,2-3 and MEASUREMENT_CPUS 6. Their union, sorted and compressed, is
  // the cpuset 2-4,6 expected below.
  pod.env = PodEnv{{"LOAD_CPUS", "4,2-3"}, {"MEASUREMENT_CPUS", "6"}, {"RUNNER", "stress-ng"}};
  // The mounts are given in order: the host log directory, the container base, the host configs
  // directory, and the config file name.
  const FileModeMounts mounts{"/var/log/tarnwell", "/base", "/stage/sim/configs",
                              "sim-load-r0.config.yaml"};
  // The tool name with "-runner" names the host run directory, mounted at the base with :z. The
  // configs directory is mounted read-only beneath it. Only CONFIG_NAME and RUNNER are passed with
  // -e, so the CPU variables are not. The extra options sit just before the image, and the pod's
  // args come after it.
  EXPECT_EQ(build_podman_create_file_mode(pod, mounts, "qz-sim-podman-run-0", {"--rm", "-t"}),
            (Argv{"podman",
                  "create",
                  "--name",
                  "qz-sim-podman-run-0",
                  "--privileged",
                  "--pids-limit=0",
                  "--cpuset-cpus",
                  "2-4,6",
                  "-v",
                  "/var/log/tarnwell/stress-ng-runner:/base:z",
                  "-v",
                  "/stage/sim/configs:/base/stress-ng-runner/configs:ro",
                  "-e",
                  "CONFIG_NAME=sim-load-r0.config.yaml",
                  "-e",
                  "RUNNER=stress-ng",
                  "--rm",
                  "-t",
                  "localhost/tarnwell:0.5.1",
                  "stress-ng"}));

  // Without args nothing follows the image; without CPUs the set is the empty text.
  pod.args.reset();
  pod.env = PodEnv{};
  // Index 3 of the core argv holds the cpuset value, and here it is empty text. The core ends at
  // the image when the pod has no args.
  const Argv core = build_podman_file_mode_core(pod, mounts, {});
  EXPECT_EQ(core[3], "");
  EXPECT_EQ(core.back(), "localhost/tarnwell:0.5.1");
}

// podman refuses to bind-mount a missing host directory, so it is made before `podman create`.
TEST(PodmanCreateFileMode, HostRunDirectoryIsCreatedWithParents) {
  const testing::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  const std::string mount = (root / "fresh" / "logs").string();
  // The run directory is the mount path plus "/<tool>-runner". Missing parents are created too,
  // and a second call on an existing directory still succeeds.
  auto dir = ensure_file_mode_host_run_dir(mount, "stress-ng");
  ASSERT_TRUE(dir.has_value()) << dir.error().display();
  EXPECT_EQ(*dir, mount + "/stress-ng-runner");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_TRUE(ensure_file_mode_host_run_dir(mount, "stress-ng").has_value()) << "exists already";

  // A tool name such as "../x" is refused as a Usage error.
  EXPECT_EQ(ensure_file_mode_host_run_dir(mount, "../x").error().kind, ExecError::Kind::Usage);
  { std::ofstream(root / "plain") << "x"; }
  // A regular file stands where the mount directory should be, so creation fails as an Io error
  // whose message starts with the path that could not be made.
  auto blocked = ensure_file_mode_host_run_dir((root / "plain").string(), "rteval");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ExecError::Kind::Io);
  EXPECT_TRUE(blocked.error().message.starts_with("cannot create " + (root / "plain").string() +
                                                  "/rteval-runner: "));
}

TEST(DeriveCpuset, UnionOfLoadAndMeasurement) {
  struct Case {
    shared::EnvMap env;
    std::string want;
  };
  // Each case's expected cpuset is the union of both lists, sorted, without repeats and compressed
  // into ranges. A list that cannot be parsed counts as empty, so "x-y" plus "0,0,1" gives 0-1.
  // Absent and empty variables both give empty text.
  const Case cases[] = {
      {{{"LOAD_CPUS", "2-3"}, {"MEASUREMENT_CPUS", "4,6"}}, "2-4,6"},
      {{}, ""},
      {{{"LOAD_CPUS", "1"}}, "1"},
      {{{"LOAD_CPUS", "x-y"}, {"MEASUREMENT_CPUS", "0,0,1"}}, "0-1"},  // bad list counts as empty
      {{{"LOAD_CPUS", ""}, {"MEASUREMENT_CPUS", ""}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_cpuset(c.env), c.want);
    // The PodEnv overload must give the same text as the EnvMap one for the same variables.
    EXPECT_EQ(derive_cpuset(PodEnv(c.env)), c.want);
  }
}

TEST(SplitAtDoubleDash, FirstDashOnly) {
  // Only the first "--" splits. Later ones stay in the second part, and with no "--" the second
  // part is empty. A lone "--" gives two empty parts.
  EXPECT_EQ(split_at_double_dash({"a", "--", "b", "--", "c"}),
            (SplitArgs{{"a"}, {"b", "--", "c"}}));
  EXPECT_EQ(split_at_double_dash({"a", "b"}), (SplitArgs{{"a", "b"}, {}}));
  EXPECT_EQ(split_at_double_dash({"--"}), (SplitArgs{{}, {}}));
}

}  // namespace
}  // namespace tarnwell::system
