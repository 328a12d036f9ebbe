/*
 * Tests the materialize verb through handle_materialize on the command line and materialize_stage
 * as a library call. Each fixture stages a profile with stage_from_path and then runs materialize
 * over the result. Materialize reads manifest.json, profile.yaml and the runtime config
 * (system.yaml in the stage, or --runtime-config), and computes CPU placement. It writes LOAD_CPUS
 * and MEASUREMENT_CPUS into each pod's config and regenerates its pod YAML, or with --dry-run
 * prints the assignments to standard output and writes nothing. Snapshots from tree() prove when
 * nothing changed, and the tests cover exit statuses, placement maps and refusals of symbolic
 * links, traversal paths and crafted manifests.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared/yaml.hpp"
#include "support/cli_capture.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/system_profiles.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_cli.hpp"
#include "system/system_cli_materialize.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::capture;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

using Outcome = tarnwell::testing::CliOutcome;

// Runs the materialize verb with a sysfs tree that must never be needed (every stage here
// carries a snapshot), so a fallback to the host would fail loudly.
Outcome materialize(const std::vector<std::string>& args) {
  // capture(o) routes the verb's output into o, so tests can compare o.out and o.err.
  Outcome o;
  o.status = handle_materialize(args, capture(o), "/nonexistent/sysfs");
  return o;
}

// The stage every materialize test starts from: pod defaults set, alpha running for 30s.
std::string profile_text(int scale_pct = 50) {
  // profile_text(0) is used later to get a scale the profile validation rejects.
  return tarnwell::testing::zeta_alpha_profile(
      "sim", "  podDefaults:\n    privileged: true\n    annotations: {a: b}\n", scale_pct,
      "      DURATION: 30s\n");
}

// Every regular file under `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // Directories map to "<dir>", so created or removed directories show up in comparisons. The
  // iterator's default options do not descend into symbolic links to directories.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  return out;
}

const std::string k_help =
    "tarnwell system materialize \u2014 compute CPU placement into staged configs\n"
    "\n"
    "Usage: tarnwell system materialize --from-stage <STAGE_DIR> [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --from-stage <DIR>       Staged simulation directory (required)\n"
    "  --runtime-config <PATH>  Override runtime config file\n"
    "                           (default: <STAGE_DIR>/system.yaml)\n"
    "  --dry-run                Print assignments without writing files\n"
    "  -h, --help               Show this help message\n";

class Materialize : public ::testing::Test {
 protected:
  void SetUp() override {
    write(m_tmp.path() / "sim.yaml", profile_text());
    // The stage is written to stages/sim, with /base as the container base directory that pod
    // mounts use.
    auto staged = stage_from_path(m_tmp.path() / "sim.yaml",
                                  StageOptions{(m_tmp.path() / "stages").string(), "/base"});
    ASSERT_TRUE(staged) << staged.error().display();
    m_stage = m_tmp.path() / "stages" / "sim";
  }
  shared::EnvMap config(const std::string& pod) {
    auto env = read_runner_config(m_stage / "configs" / (pod + ".config.yaml"));
    // On failure, the error is recorded and an empty map is returned, so a following .at() throws
    // and fails the test instead of crashing.
    EXPECT_TRUE(env) << env.error();
    return env.value_or(shared::EnvMap{});
  }
  TempDir m_tmp;
  fs::path m_stage;
};

TEST_F(Materialize, WritesCpusIntoConfigsAndPodYamlWithTheProfilesPodSettings) {
  const std::string manifest_before = slurp(m_stage / "manifest.json");
  const Outcome o = materialize({"--from-stage", m_stage.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // Assignments by workload name: alpha (both replicas) before zeta.
  EXPECT_EQ(o.err,
            "  alpha: LOAD_CPUS=0-2 MEASUREMENT_CPUS=\n"
            "  alpha: LOAD_CPUS=3-4 MEASUREMENT_CPUS=\n"
            "  zeta: LOAD_CPUS= MEASUREMENT_CPUS=5-7\n");
  EXPECT_EQ(config("sim-zeta-r0").at("LOAD_CPUS"), "");
  EXPECT_EQ(config("sim-zeta-r0").at("MEASUREMENT_CPUS"), "5-7");
  EXPECT_EQ(config("sim-alpha-r1").at("LOAD_CPUS"), "3-4");
  EXPECT_EQ(config("sim-alpha-r1").at("MEASUREMENT_CPUS"), "");
  // The manifest is read but never rewritten.
  EXPECT_EQ(slurp(m_stage / "manifest.json"), manifest_before);

  // The profile's privileged flag and annotations reach the materialized pod, and the pod's
  // cpuset is annotated for podman.
  const std::string s = m_stage.string();
  // Env entries appear sorted by name. Values YAML would otherwise read as numbers, booleans or
  // null ('100', '1', 'y', 'n', '') are quoted. The cpuset annotation key carries the pod name.
  EXPECT_EQ(slurp(m_stage / "pods/sim-alpha-r1.pod.yaml"),
            "apiVersion: v1\n"
            "kind: Pod\n"
            "metadata:\n"
            "  name: sim-alpha-r1\n"
            "  annotations:\n"
            "    a: b\n"
            "    io.podman.annotations.cpuset/sim-alpha-r1: 3-4\n"
            "spec:\n"
            "  restartPolicy: Never\n"
            "  volumes:\n"
            "  - name: stage-data\n"
            "    hostPath:\n"
            "      path: " +
                s +
                "\n"
                "      type: DirectoryOrCreate\n"
                "  - name: stage-configs\n"
                "    hostPath:\n"
                "      path: " +
                s +
                "/configs\n"
                "      type: Directory\n"
                "  containers:\n"
                "  - name: sim-alpha-r1\n"
                "    image: img/load:1\n"
                "    imagePullPolicy: IfNotPresent\n"
                "    env:\n"
                "    - name: CONFIG_NAME\n"
                "      value: sim-alpha-r1.config.yaml\n"
                "    - name: DURATION\n"
                "      value: 30s\n"
                "    - name: LOAD_CPUS\n"
                "      value: 3-4\n"
                "    - name: LOAD_PERCENT\n"
                "      value: '100'\n"
                "    - name: MEASUREMENT_CPUS\n"
                "      value: ''\n"
                "    - name: PARTITION\n"
                "      value: 'y'\n"
                "    - name: PARTITION_TYPE\n"
                "      value: CUSTOM\n"
                "    - name: RUNNER\n"
                "      value: stress-ng\n"
                "    - name: TEST_TYPE\n"
                "      value: cpu\n"
                "    - name: THREAD_FACTOR\n"
                "      value: '1'\n"
                "    - name: VERBOSE\n"
                "      value: 'n'\n"
                "    securityContext:\n"
                "      privileged: true\n"
                "    volumeMounts:\n"
                "    - name: stage-data\n"
                "      mountPath: /base\n"
                "    - name: stage-configs\n"
                "      mountPath: /base/stress-ng-runner/configs\n"
                "    args:\n"
                "    - stress-ng\n");
  EXPECT_TRUE(fs::exists(m_stage / "pods/sim-zeta-r0.pod.yaml"));
  EXPECT_TRUE(fs::exists(m_stage / "pods/sim-alpha-r0.pod.yaml"));
}

// Without podDefaults: a measurement pod that is not privileged gets the capabilities real-time
// scheduling needs, a load pod none; a workload's containerOverrides and podOverrides apply to its
// pods only.
TEST(MaterializePodSettings, CapabilitiesOverridesAndTheCpusetAnnotation) {
  TempDir tmp;
  // No podDefaults, so privileges come only from each workload's role.
  std::string profile = tarnwell::testing::zeta_alpha_profile("plain", "", 50, "      X: y\n");
  // The appended lines end up under the last workload in the generated text, which the assertions
  // below show is alpha.
  profile +=
      "    podOverrides:\n      runtimeClassName: crun\n"
      "    containerOverrides:\n      args: [stress-ng, --verbose]\n";
  write(tmp.path() / "plain.yaml", profile);
  ASSERT_TRUE(stage_from_path(tmp.path() / "plain.yaml",
                              StageOptions{(tmp.path() / "stages").string(), "/base"}));
  const fs::path stage = tmp.path() / "stages" / "plain";
  // The library call, with no command line and no sysfs argument.
  ASSERT_TRUE(materialize_stage(stage));

  auto read_pod = [&](const char* pod) {
    auto node = shared::yaml::parse_document(slurp(stage / "pods" / pod));
    EXPECT_TRUE(node) << pod;
    return node.value_or(YAML::Node());
  };
  auto strings = [](const YAML::Node& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
      out.push_back(item.as<std::string>());
    return out;
  };
  const YAML::Node zeta = read_pod("plain-zeta-r0.pod.yaml");
  const YAML::Node zc = zeta["spec"]["containers"][0];
  // A missing key makes the node false, so this asserts privileged is absent, not set to false.
  EXPECT_FALSE(zc["securityContext"]["privileged"]);
  EXPECT_EQ(strings(zc["securityContext"]["capabilities"]["add"]),
            (std::vector<std::string>{"SYS_NICE", "IPC_LOCK"}));
  EXPECT_EQ(strings(zc["args"]), std::vector<std::string>{"rteval"});
  EXPECT_EQ(zeta["metadata"]["annotations"]["io.podman.annotations.cpuset/plain-zeta-r0"]
                .as<std::string>(),
            "5-7");
  // Zeta has no runtimeClassName, which shows the overrides stay with alpha.
  EXPECT_FALSE(zeta["spec"]["runtimeClassName"]);

  const YAML::Node alpha = read_pod("plain-alpha-r0.pod.yaml");
  const YAML::Node ac = alpha["spec"]["containers"][0];
  // A load pod without podDefaults gets no securityContext at all.
  EXPECT_FALSE(ac["securityContext"]);
  EXPECT_EQ(strings(ac["args"]), (std::vector<std::string>{"stress-ng", "--verbose"}));
  EXPECT_EQ(alpha["spec"]["runtimeClassName"].as<std::string>(), "crun");
}

TEST_F(Materialize, DryRunPrintsAssignmentsAndLeavesTheStageUntouched) {
  // Picked up as the default runtime config, <STAGE_DIR>/system.yaml.
  write(m_stage / "system.yaml", "placement:\n  slide: {enabled: true, step: 1, offset: 1}\n");
  const auto before = tree(m_stage);
  // The stage can also be given as a positional argument instead of --from-stage.
  const Outcome o = materialize({m_stage.string(), "--dry-run"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "dry-run: computing CPU placement (not writing files)...\n");
  // The slide rotates load 0-4 to 1,2,3,4,0 and measurement 5-7 to 6,7,5.
  EXPECT_EQ(o.out,
            "alpha: LOAD_CPUS=1-3 MEASUREMENT_CPUS=\n"
            "alpha: LOAD_CPUS=0,4 MEASUREMENT_CPUS=\n"
            "zeta: LOAD_CPUS= MEASUREMENT_CPUS=5-7\n");
  // A dry run writes nothing, including no stderr-only files inside the stage.
  EXPECT_EQ(tree(m_stage), before);
}

TEST_F(Materialize, RuntimeConfigOverridesScaleAndTopologyAndAMissingOneChangesNothing) {
  // The runtime config replaces the profile's topology (0-7 becomes 10-19) and scale (50 becomes
  // 20), and hkPerNuma 0 leaves no housekeeping CPUs.
  write(m_tmp.path() / "rt.yaml",
        "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 10-19\n"
        "placement:\n  scalePct: 20\n  hkPerNuma: 0\n");
  const Outcome o = materialize(
      {m_stage.string(), "--runtime-config", (m_tmp.path() / "rt.yaml").string(), "--dry-run"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "alpha: LOAD_CPUS=10-13 MEASUREMENT_CPUS=\n"
            "alpha: LOAD_CPUS=14-17 MEASUREMENT_CPUS=\n"
            "zeta: LOAD_CPUS= MEASUREMENT_CPUS=18-19\n");

  // A runtime config path that does not exist is ignored, so the result matches a run with no
  // runtime config.
  const Outcome missing = materialize(
      {m_stage.string(), "--runtime-config", (m_tmp.path() / "none.yaml").string(), "--dry-run"});
  const Outcome none = materialize({m_stage.string(), "--dry-run"});
  ASSERT_EQ(missing.status, 0) << missing.err;
  EXPECT_EQ(missing.out, none.out);
}

// The map shows the placement the dry run computed: the runtime configuration's snapshot (with its
// siblings) and scale, not the profile's, and it writes nothing into the stage.
TEST_F(Materialize, DryRunPlacementMapFollowsTheRuntimeConfig) {
  write(m_tmp.path() / "rt.yaml",
        "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 10-19\n"
        "    smtSiblings: ['12,19', '10,11']\n"
        "placement:\n  scalePct: 20\n  hkPerNuma: 0\n");
  const auto before = tree(m_stage);
  const fs::path svg = m_tmp.path() / "map.svg";
  const Outcome o =
      materialize({m_stage.string(), "--runtime-config", (m_tmp.path() / "rt.yaml").string(),
                   "--dry-run", "--placement-map", "--placement-svg", svg.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err,
            "dry-run: computing CPU placement (not writing files)...\n"
            "Placement map: sim (1 NUMA node, 10 CPUs, 3 pods, topology from snapshot)\n"
            "  node0: 10 CPUs | housekeeping - | load 10-17 | measurement 18-19 | 3 pods\n"
            "node0:\n"
            "  10-13          load          sim-alpha-r0\n"
            "  14-17          load          sim-alpha-r1\n"
            "  18-19          measurement   sim-zeta-r0\n"
            "  SMT: measurement CPU 19 shares its core with load CPU 12\n");
  EXPECT_EQ(o.out,
            "alpha: LOAD_CPUS=10-13 MEASUREMENT_CPUS=\n"
            "alpha: LOAD_CPUS=14-17 MEASUREMENT_CPUS=\n"
            "zeta: LOAD_CPUS= MEASUREMENT_CPUS=18-19\n");
  // The SVG goes outside the stage, and the later tree comparison proves the stage itself stays
  // untouched.
  EXPECT_THAT(slurp(svg), ::testing::HasSubstr("sim-zeta-r0"));
  EXPECT_EQ(tree(m_stage), before);

  write(m_tmp.path() / "bad.yaml",
        "topology:\n  snapshot:\n    nodes: {node0: 0-7}\n    smtSiblings: ['x']\n");
  const Outcome bad =
      materialize({m_stage.string(), "--runtime-config", (m_tmp.path() / "bad.yaml").string(),
                   "--dry-run", "--placement-map"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("Error: placement map: topologySnapshot smtSiblings "
                                            "'x': "));
}

// Without a snapshot the siblings come from the cpu tree beside the node tree that gave the
// topology; a materialize that writes prints the map of what it wrote.
TEST_F(Materialize, SysfsPlacementMapReadsSiblingsBesideTheNodeTree) {
  std::string profile = profile_text();
  const std::string snapshot = "    topologySnapshot:\n      nodes:\n        node0: 0-7\n";
  // Without the snapshot the profile carries no topology, so it must come from the fake sysfs
  // below.
  profile.erase(profile.find(snapshot), snapshot.size());
  write(m_tmp.path() / "host.yaml", profile);
  auto staged = stage_from_path(
      m_tmp.path() / "host.yaml",
      StageOptions{(m_tmp.path() / "stages").string(), "/base", std::string("host")});
  ASSERT_TRUE(staged) << staged.error().display();
  const fs::path sys = m_tmp.path() / "sys";
  // A minimal sysfs: one NUMA node tree plus sibling lists for two CPUs. cpu5 shares a core with
  // load CPU 1, which produces the SMT line; cpu6 lists only itself.
  write(sys / "node/node0/cpulist", "0-7\n");
  write(sys / "cpu/cpu5/topology/thread_siblings_list", "1,5\n");
  write(sys / "cpu/cpu6/topology/thread_siblings_list", "6\n");

  Outcome o;
  // The node tree is passed, and the siblings are read from the cpu directory next to it. Without
  // --dry-run, the map is followed by the written assignments, all on standard error.
  o.status = handle_materialize({(m_tmp.path() / "stages/host").string(), "--placement-map"},
                                capture(o), sys / "node");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err,
            "Placement map: sim (1 NUMA node, 8 CPUs, 3 pods, topology from sysfs)\n"
            "  node0: 8 CPUs | housekeeping - | load 0-4 | measurement 5-7 | 3 pods\n"
            "node0:\n"
            "  0-2            load          sim-alpha-r0\n"
            "  3-4            load          sim-alpha-r1\n"
            "  5-7            measurement   sim-zeta-r0\n"
            "  SMT: measurement CPU 5 shares its core with load CPU 1\n"
            "  alpha: LOAD_CPUS=0-2 MEASUREMENT_CPUS=\n"
            "  alpha: LOAD_CPUS=3-4 MEASUREMENT_CPUS=\n"
            "  zeta: LOAD_CPUS= MEASUREMENT_CPUS=5-7\n");
  EXPECT_TRUE(fs::exists(m_tmp.path() / "stages/host/pods/sim-zeta-r0.pod.yaml"));
}

TEST_F(Materialize, NullIdentityMembersPlaceThePodAsALoadWorkloadNamedAfterIt) {
  // Doubled braces are fmt's escape for literal braces. The one pod has null role, workload name
  // and replica index, and reuses zeta's config path.
  write(m_stage / "manifest.json",
        fmt::format(R"({{"profile_name":"sim","stage_root":"r","stage_name":"sim","stage_path":"p",
"container_base_dir":"/base","pods":[{{"pod_name":"solo","pod_yaml_relpath":"pods/solo.pod.yaml",
"config_relpath":"configs/sim-zeta-r0.config.yaml","runner_name":"rteval","image":"i",
"role":null,"workload_name":null,"replica_index":null}}]}})"));
  const Outcome o = materialize({m_stage.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  // With no role, the pod is placed as load and takes the whole load range, 0-4.
  EXPECT_EQ(o.err, "  solo: LOAD_CPUS=0-4 MEASUREMENT_CPUS=\n");
  EXPECT_EQ(config("sim-zeta-r0").at("LOAD_CPUS"), "0-4");
  const std::string pod = slurp(m_stage / "pods/solo.pod.yaml");
  EXPECT_NE(pod.find("  name: solo\n"), std::string::npos) << pod;
  // CONFIG_NAME comes from the manifest's config_relpath, not from the pod name.
  EXPECT_NE(pod.find("- name: CONFIG_NAME\n      value: sim-zeta-r0.config.yaml\n"),
            std::string::npos)
      << pod;
}

TEST_F(Materialize, FailuresAndTheirExitStatuses) {
  // A crafted manifest cannot make materialize write outside the stage.
  const std::string manifest = slurp(m_stage / "manifest.json");
  std::string crafted = manifest;
  // 25 is the length of "pods/sim-zeta-r0.pod.yaml". The replacement path climbs out of the stage,
  // which is rejected as an invalid manifest with status 1.
  crafted.replace(crafted.find("pods/sim-zeta-r0.pod.yaml"), 25, "../../outside.pod.yaml");
  write(m_stage / "manifest.json", crafted);
  Outcome o = materialize({m_stage.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: I/O error: invalid manifest '")) << o.err;
  EXPECT_FALSE(fs::exists(m_tmp.path() / "outside.pod.yaml"));
  // Restored so the next failure is caused only by its own change.
  write(m_stage / "manifest.json", manifest);

  write(m_stage / "profile.yaml", profile_text(0));
  o = materialize({m_stage.string()});
  // A scale of 0 fails profile validation, a status 2 error.
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(o.err.starts_with("Error: profile validation error: ")) << o.err;

  // An unknown topology source is also a status 2 error; the file is removed right after so later
  // steps use the defaults.
  write(m_stage / "system.yaml", "topology: {source: other}\n");
  EXPECT_EQ(materialize({m_stage.string()}).status, 2);
  fs::remove(m_stage / "system.yaml");

  fs::remove(m_stage / "profile.yaml");
  o = materialize({m_stage.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: I/O error: cannot read profile '" + (m_stage / "profile.yaml").string() +
                       "': No such file or directory\n");
  // Staging writes no pod files, so an empty pods directory shows that none of the failed runs
  // wrote one.
  EXPECT_TRUE(fs::is_empty(m_stage / "pods"));
}

// Crafted stages whose links point out of the stage: materialize and stage refuse to pass them
// (a usage error, exit 2), the message names the link, and nothing outside the stage changes.
TEST_F(Materialize, LinksInsideTheStageAreNeverWrittenThrough) {
  const fs::path outside = m_tmp.path() / "outside";
  fs::create_directories(outside);
  // A valid configuration, so a followed link would be read and rewritten.
  write(outside / "victim.yaml", slurp(m_stage / "configs/sim-zeta-r0.config.yaml"));
  const auto before = tree(outside);
  struct Case {
    // An empty target means the whole directory is moved outside and linked back.
    std::string entry;   // replaced by a link to `target`
    std::string target;  // under `outside`
    std::string action;  // the refusal's last words
  };
  for (const Case& c : std::vector<Case>{
           {"pods", "", "write through it"},
           {"configs", "", "follow it"},
           {"configs/sim-zeta-r0.config.yaml", "victim.yaml", "follow it"},
           {"pods/sim-zeta-r0.pod.yaml", "victim.yaml", "write through it"},
           {"pods/sim-zeta-r0.pod.yaml", "fresh.yaml", "write through it"},
       }) {
    SCOPED_TRACE(c.entry + " -> " + c.target);
    const std::string name = "crafted";
    const fs::path stage = m_tmp.path() / "stages" / name;
    fs::remove_all(stage);
    ASSERT_TRUE(stage_from_path(m_tmp.path() / "sim.yaml",
                                StageOptions{(m_tmp.path() / "stages").string(), "/base", name}));
    if (c.target.empty()) {
      // The directory is copied outside before it is replaced, so the link points at real content
      // that a followed link could change.
      fs::copy(stage / c.entry, outside / c.entry, fs::copy_options::recursive);
      fs::remove_all(stage / c.entry);
    } else {
      // File entries become links to the outside victim, or to fresh.yaml, which does not exist,
      // to check that a dangling link is not created through.
      fs::remove(stage / c.entry);
    }
    fs::create_symlink(outside / (c.target.empty() ? c.entry : c.target), stage / c.entry);
    // The baseline for this case, including the copies just made.
    const auto with_copies = tree(outside);

    const std::string refusal =
        "'" + (stage / c.entry).string() + "' is a symbolic link; refusing to " + c.action;
    // A link to the configs directory or a config file is refused as "follow it"; a link to the
    // pods directory or a pod file is refused as "write through it".
    const Outcome o = materialize({stage.string()});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: usage error: " + refusal + "\n");
    // Staging over the same stage refuses the link as well; it writes no pod file, so a link
    // there stays untouched.
    auto restaged = stage_from_path(
        m_tmp.path() / "sim.yaml",
        StageOptions{(m_tmp.path() / "stages").string(), "/base", name, /*overwrite=*/true});
    // Links on pod files survive restaging because staging writes no pod file. Links on configs or
    // on the pods directory are refused.
    if (c.entry.starts_with("pods/")) {
      EXPECT_TRUE(restaged);
    } else {
      ASSERT_FALSE(restaged);
      EXPECT_EQ(restaged.error(),
                (SystemRenderError{SystemRenderError::Kind::Usage,
                                   "'" + (stage / c.entry).string() +
                                       "' is a symbolic link; refusing to write through it"}));
    }
    EXPECT_TRUE(fs::is_symlink(stage / c.entry));
    EXPECT_EQ(tree(outside), with_copies);
    // Removes this case's copies, so every case starts from the original outside tree.
    for (const auto& [path, content] : with_copies) {
      if (!before.contains(path))
        fs::remove_all(outside / path);
    }
  }
  EXPECT_EQ(tree(outside), before);
  // The dangling link target was never created.
  EXPECT_FALSE(fs::exists(outside / "fresh.yaml"));
}

// A manifest image that podman would take as an option is an invalid manifest; nothing is run
// or written.
TEST_F(Materialize, ImageThatLooksLikeAnOptionIsAnInvalidManifest) {
  std::string manifest = slurp(m_stage / "manifest.json");
  const std::string image = "\"image\": \"";
  const std::size_t at = manifest.find(image);
  ASSERT_NE(at, std::string::npos);
  // Makes the first image in the manifest begin with an option-like "--env=X ".
  manifest.insert(at + image.size(), "--env=X ");
  write(m_stage / "manifest.json", manifest);
  const auto before = tree(m_tmp.path());
  const Outcome o = materialize({m_stage.string()});
  EXPECT_EQ(o.status, 1);
  // The error gives the JSON position of the value (column 7), and nothing anywhere under the
  // temporary directory changes.
  EXPECT_THAT(o.err, ::testing::MatchesRegex("Error: I/O error: invalid manifest '.*': "
                                             "pods\\[0\\]\\.image '--env=X .*' must not begin with "
                                             "'-' \\(podman would read it as an option\\) at line "
                                             "[0-9]+ column 7\n"));
  EXPECT_EQ(tree(m_tmp.path()), before);
}

// hostPath volumes are absolute even when the stage is named relative to the current directory;
// the result keeps the stage directory as it was passed.
TEST_F(Materialize, HostPathsAreAbsoluteForARelativeStage) {
  const fs::path old = fs::current_path();
  fs::current_path(m_tmp.path());
  auto result = materialize_stage("stages/sim/");
  // The working directory is restored before any ASSERT can return early, so a failure cannot
  // leave later tests in the wrong directory.
  fs::current_path(old);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->stage_dir, "stages/sim/");
  const std::string yaml = slurp(m_stage / "pods/sim-alpha-r0.pod.yaml");
  // Canonicalised so the expected value is the absolute path that was written into hostPath.
  const std::string abs = fs::canonical(m_stage).string();
  EXPECT_NE(yaml.find("      path: " + abs + "\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("      path: " + abs + "/configs\n"), std::string::npos) << yaml;
}

// A stage path holding ':' cannot be mounted by podman-run ("-v SRC:DST"), so staging refuses it
// before writing anything.
TEST_F(Materialize, StagePathsWithAColonAreRefused) {
  for (const auto& [root, name] : std::vector<std::pair<std::string, std::string>>{
           {(m_tmp.path() / "a:b").string(), "sim"}, {(m_tmp.path() / "ok").string(), "x:y"}}) {
    auto staged = stage_from_path(m_tmp.path() / "sim.yaml", StageOptions{root, "/base", name});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, SystemRenderError::Kind::Usage);
    EXPECT_EQ(staged.error().message,
              "stage path '" + (fs::path(root) / name).string() +
                  "' contains ':', which podman cannot take in a volume; choose a stage root and "
                  "name without ':'");
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(MaterializeCli, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, k_help},
           {{"a", "--help"}, 0, k_help},
           {{"a", "b"}, 2, "Error: unexpected argument 'b'.\n"},
           {{"--from-stage"}, 2, "Error: --from-stage requires a value.\n"},
           {{"a", "--runtime-config"}, 2, "Error: --runtime-config requires a value.\n"},
           {{"a", "--placement-svg"}, 2, "Error: --placement-svg requires a value.\n"},
           {{"--from-stage=a"},
            2,
            "Error: unknown option '--from-stage=a' for 'tarnwell system materialize'.\n" + k_help},
           {{"/nonexistent/stage"},
            1,
            "Error: I/O error: cannot read manifest '/nonexistent/stage/manifest.json': No such "
            "file or directory\n"},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome o = materialize(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

// The current directory is the default stage only when it holds manifest.json.
TEST_F(Materialize, CurrentDirectoryIsTheStageWhenItHoldsAManifest) {
  const fs::path old = fs::current_path();
  fs::current_path(m_tmp.path());
  // The temporary root holds no manifest, so this run has no stage and fails with status 2.
  const Outcome none = materialize({});
  fs::current_path(m_stage);
  const Outcome here = materialize({"--dry-run"});
  // Restored before the EXPECTs, so the current directory is always put back.
  fs::current_path(old);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Error: no stage directory provided.\n" + k_help);
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_NE(here.out.find("zeta: LOAD_CPUS= MEASUREMENT_CPUS=5-7\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::system
