/*
 * Tests the `system stage` subcommand and the stage manifest readers. The CLI tests go through
 * run_cli, which calls cli_main_with_streams with a scripted executor that must record no calls.
 * They then check the exit status, the captured stdout and stderr, and the files written under a
 * temporary stage root. The Stage fixture writes a profile named sim in SetUp, so each test can
 * stage it and read manifest.json back with read_stage_manifest. The manifest tests pass JSON text
 * straight to parse_stage_manifest and check defaults, error prefixes and line/column positions.
 * They then run read_stage_manifest and validate_stage_dir on real directories.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_capture.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "support/scripted_executor.hpp"
#include "support/system_profiles.hpp"
#include "system/system_cli.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::capture;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

using Outcome = tarnwell::testing::CliOutcome;

// Puts "system" in front of the arguments, so each caller passes only the subcommand and its
// options.
Outcome run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "system");
  Outcome o;
  tarnwell::testing::ScriptedExecutor executor;
  o.status = cli_main_with_streams(args, {}, executor, capture(o));
  // The check lives in the helper, so every CLI case in this file asserts that staging runs no
  // command through the executor, whether it succeeds or fails.
  EXPECT_TRUE(executor.calls().empty()) << "staging starts nothing";
  return o;
}

// alpha's env names another RUNNER, which staging must replace with the tool name.
std::string profile_text(std::string_view name, std::string_view backend_line = "") {
  // The extra env block sets RUNNER and DURATION for alpha.
  // WritesLayoutConfigsAndTheManifestInItsFixedForm then expects DURATION kept as 30s and RUNNER
  // rewritten to stress-ng.
  return tarnwell::testing::zeta_alpha_profile(name, backend_line, 50,
                                               "      RUNNER: other\n      DURATION: 30s\n");
}

// Compared byte for byte in HelpAndOptionErrors. Any change to an option's wording or alignment
// must be mirrored here.
const std::string k_stage_help =
    "tarnwell system stage \u2014 stage a profile into a simulation folder\n"
    "\n"
    "Usage: tarnwell system stage <PROFILE.yaml> [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --stage-root <DIR>       Root directory for staged simulations\n"
    "                           (default: /var/lib/tarnwell/stages)\n"
    "  --stage-name <NAME>      Override simulation folder name\n"
    "                           (default: profile metadata.name)\n"
    "  --container-base-dir <DIR>  Container mount point for base run dir\n"
    "                              (default: /var/log/tarnwell)\n"
    "  --overwrite              Allow overwriting an existing stage directory\n"
    "  --verbose                Print paths written to stderr\n"
    "  -h, --help               Show this help message\n"
    "\n"
    "Output: <stage-root>/<stage-name>/ with pods/, configs/, manifest.json\n"
    "Note: stage does not accept passthrough args ('--').\n";

// Each test gets a fresh TempDir. Because the profile is named sim, the default stage folder is
// <root>/sim.
class Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    m_profile = m_tmp.path() / "sim.yaml";
    write(m_profile, profile_text("sim"));
    // The stage root is only a path and is not created.
    // NamesThatWouldLeaveTheStageRootAreRefusedBeforeAnythingIsWritten relies on this to prove
    // that refused runs create nothing.
    m_root = (m_tmp.path() / "stages").string();
  }
  TempDir m_tmp;
  fs::path m_profile;
  std::string m_root;
};

TEST_F(Stage, WritesLayoutConfigsAndTheManifestInItsFixedForm) {
  const Outcome o = run_cli(
      {"stage", m_profile.string(), "--stage-root", m_root, "--container-base-dir", "/data"});
  // A plain stage run without --verbose succeeds and prints nothing to either stream.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
  const fs::path stage = fs::path(m_root) / "sim";
  // The profile is copied into the stage unchanged, as profile.yaml.
  EXPECT_EQ(slurp(stage / "profile.yaml"), slurp(m_profile));
  EXPECT_TRUE(fs::is_directory(stage / "pods"));
  // pods/ is created but left empty, and the manifest names system.yaml without the file being
  // written.
  EXPECT_TRUE(fs::is_empty(stage / "pods"));
  EXPECT_FALSE(fs::exists(stage / "system.yaml"));
  // Replica 1 of alpha gets its own config. Env entries are sorted by name, RUNNER is replaced by
  // the tool name stress-ng, and DURATION keeps the profile's 30s. Values that YAML would read as
  // numbers or booleans ('100', 'y', 'n', '1') are quoted so they stay strings.
  EXPECT_EQ(slurp(stage / "configs/sim-alpha-r1.config.yaml"),
            "env:\n- name: DURATION\n  value: 30s\n- name: LOAD_PERCENT\n  value: '100'\n"
            "- name: PARTITION\n  value: 'y'\n- name: PARTITION_TYPE\n  value: CUSTOM\n"
            "- name: RUNNER\n  value: stress-ng\n- name: TEST_TYPE\n  value: cpu\n"
            "- name: THREAD_FACTOR\n  value: '1'\n- name: VERBOSE\n  value: 'n'\n");

  // Builds one pod object exactly as it is indented inside the manifest. The pod name yields both
  // relpaths, and both CPU fields are empty at stage time. The doubled braces are fmt escapes for
  // literal braces.
  const auto pod = [&](std::string name, std::string runner, std::string image, std::string role,
                       std::string workload, int replica) {
    return fmt::format(
        "    {{\n"
        "      \"pod_name\": \"{0}\",\n"
        "      \"pod_yaml_relpath\": \"pods/{0}.pod.yaml\",\n"
        "      \"config_relpath\": \"configs/{0}.config.yaml\",\n"
        "      \"runner_name\": \"{1}\",\n"
        "      \"image\": \"{2}\",\n"
        "      \"role\": \"{3}\",\n"
        "      \"workload_name\": \"{4}\",\n"
        "      \"replica_index\": {5},\n"
        "      \"load_cpus\": \"\",\n"
        "      \"measurement_cpus\": \"\"\n"
        "    }}",
        name, runner, image, role, workload, replica);
  };
  // The exact comparison pins key order, indentation and the absence of a trailing newline. It
  // also pins pod order: the zeta measurement pod comes first, then alpha replicas 0 and 1.
  // profile_backend is null because this profile has no backend line.
  EXPECT_EQ(slurp(stage / "manifest.json"),
            "{\n"
            "  \"stage_version\": 1,\n"
            "  \"profile_name\": \"sim\",\n"
            "  \"profile_relpath\": \"profile.yaml\",\n"
            "  \"system_config_relpath\": \"system.yaml\",\n"
            "  \"stage_root\": \"" +
                m_root +
                "\",\n"
                "  \"stage_name\": \"sim\",\n"
                "  \"stage_path\": \"" +
                stage.string() +
                "\",\n"
                "  \"container_base_dir\": \"/data\",\n"
                "  \"profile_backend\": null,\n"
                "  \"pods\": [\n" +
                pod("sim-zeta-r0", "rteval", "img/rt:1", "measurement", "zeta", 0) + ",\n" +
                pod("sim-alpha-r0", "stress-ng", "img/load:1", "load", "alpha", 0) + ",\n" +
                pod("sim-alpha-r1", "stress-ng", "img/load:1", "load", "alpha", 1) +
                "\n"
                "  ],\n"
                "  \"profile_path\": \"" +
                (stage / "profile.yaml").string() +
                "\"\n"
                "}");
  // Round trip: the writer's output must parse back through the reader used by later commands.
  auto read = read_stage_manifest(stage);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->pods.size(), 3u);
  EXPECT_EQ(read->profile_backend, std::nullopt);
}

TEST_F(Stage, RefusesAnExistingStageUnlessOverwriteAndThenKeepsOtherFiles) {
  // Adds a backend line so the manifest records "taskset" instead of null.
  write(m_profile, profile_text("sim", "  backend: taskset\n"));
  ASSERT_EQ(run_cli({"stage", m_profile.string(), "--stage-root", m_root}).status, 0);
  const fs::path stage = fs::path(m_root) / "sim";
  const Outcome again = run_cli({"stage", m_profile.string(), "--stage-root", m_root});
  // A second run onto the same folder without --overwrite is an I/O failure (status 1), not a
  // usage error.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: I/O error: stage directory '" + stage.string() +
                           "' already exists (use --overwrite to replace)\n");

  // Plants a stray config and a corrupt manifest to show which files --overwrite replaces and
  // which it leaves alone.
  write(stage / "configs/old.config.yaml", "env: []\n");
  write(stage / "manifest.json", "stale");
  const Outcome over =
      run_cli({"stage", m_profile.string(), "--stage-root", m_root, "--overwrite", "--verbose"});
  ASSERT_EQ(over.status, 0) << over.err;
  // With --verbose, each written file is reported on stderr as a relpath, in pod order and then
  // manifest.json, followed by the full stage path.
  EXPECT_EQ(over.err,
            "  wrote configs/sim-zeta-r0.config.yaml\n  wrote configs/sim-alpha-r0.config.yaml\n"
            "  wrote configs/sim-alpha-r1.config.yaml\n  wrote manifest.json\nstage: " +
                stage.string() + "\n");
  // Overwriting does not clear the folder: the unrelated config survives. The stale manifest is
  // replaced, which the successful read below shows.
  EXPECT_TRUE(fs::exists(stage / "configs/old.config.yaml"));
  auto manifest = read_stage_manifest(stage);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->profile_backend, "taskset");

  // A stage name given on the command line names the folder and the manifest.
  ASSERT_EQ(
      run_cli({"stage", m_profile.string(), "--stage-root", m_root, "--stage-name", "x"}).status,
      0);
  // --stage-name x sets both the folder <root>/x and the recorded stage_name, although the profile
  // is still named sim.
  auto named = read_stage_manifest(fs::path(m_root) / "x");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->stage_name, "x");
}

TEST_F(Stage, NamesThatWouldLeaveTheStageRootAreRefusedBeforeAnythingIsWritten) {
  // Each name is empty, is "." or "..", or contains '/'. All of them are usage errors (status 2)
  // with the same message.
  for (const std::string name : {"", ".", "..", "a/b", "/tmp/x"}) {
    SCOPED_TRACE(name);
    const Outcome o =
        run_cli({"stage", m_profile.string(), "--stage-root", m_root, "--stage-name", name});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: usage error: invalid stage name '" + name +
                         "': it must be a single path component (not empty, '.' or '..', no "
                         "'/')\n");
  }
  // A profile whose own name is '..' gets the same check when no --stage-name is given, since that
  // name becomes the folder.
  write(m_profile, profile_text("'..'"));
  EXPECT_EQ(run_cli({"stage", m_profile.string(), "--stage-root", m_root}).status, 2);
  // None of the refused runs created the stage root, so names are validated before any directory
  // is made.
  EXPECT_FALSE(fs::exists(m_root));
}

TEST(StageCli, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A missing profile path prints the full help after the error. Missing option values, "--" and
  // an extra path print only the one-line error.
  const std::string no_profile = "Error: no profile path provided.\n" + k_stage_help;
  // --verbose alone still counts as no profile. Help wins with status 0 even after a profile path.
  // An unreadable profile is status 1, with the system error text appended.
  for (const Case& c : std::vector<Case>{
           {{"stage"}, 2, no_profile},
           {{"stage", "--verbose"}, 2, no_profile},
           {{"stage", "-h"}, 0, k_stage_help},
           {{"stage", "p.yaml", "--help"}, 0, k_stage_help},
           {{"stage", "p.yaml", "--stage-name"}, 2, "Error: --stage-name requires a value.\n"},
           {{"stage", "p.yaml", "--stage-root"}, 2, "Error: --stage-root requires a value.\n"},
           {{"stage", "p.yaml", "--container-base-dir"},
            2,
            "Error: --container-base-dir requires a value.\n"},
           {{"stage", "p.yaml", "--", "x"},
            2,
            "Error: stage does not accept passthrough args ('--').\n"},
           {{"stage", "p.yaml", "--force"},
            2,
            "Error: unknown option '--force' for 'tarnwell system stage'.\n" + k_stage_help},
           {{"stage", "p.yaml", "q.yaml"},
            2,
            "Error: unexpected argument 'q.yaml'; only one profile path allowed.\n"},
           {{"stage", "/nonexistent/p.yaml", "--stage-root", "/nonexistent/root"},
            1,
            "Error: I/O error: cannot read profile '/nonexistent/p.yaml': No such file or "
            "directory\n"},
       }) {
    // The trace shows the failing argument list joined with spaces.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome o = run_cli(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Nothing goes to stdout in any case, including help, which is written to stderr.
    EXPECT_EQ(o.out, "");
  }
}

TEST(StageManifest, ReadRulesDefaultsAndErrors) {
  // A pod with only its five required members, so role, workload_name, replica_index and the CPU
  // fields must fall back to defaults.
  const std::string pod =
      R"({"pod_name":"p","pod_yaml_relpath":"pods/p.pod.yaml","config_relpath":"configs/p.config.yaml","runner_name":"rteval","image":"i"})";
  // The required top-level members except pods. Each case adds or omits pods to probe one rule.
  const std::string required =
      R"("profile_name":"n","stage_root":"/r","stage_name":"s","stage_path":"/r/s","container_base_dir":"/b")";
  {
    // Optional members absent: defaults; unknown members ignored; trailing white space allowed.
    auto m =
        parse_stage_manifest("{" + required + R"(,"extra":[1],"pods":[)" + pod + "]}\n \t\r\n");
    ASSERT_TRUE(m) << m.error();
    // An absent stage_version reads as 1. Absent string members become empty and absent optional
    // members become nullopt.
    EXPECT_EQ(m->stage_version, 1u);
    EXPECT_EQ(m->profile_relpath, "");
    EXPECT_EQ(m->system_config_relpath, "");
    EXPECT_EQ(m->profile_backend, std::nullopt);
    EXPECT_EQ(m->profile_path, "");
    ASSERT_EQ(m->pods.size(), 1u);
    EXPECT_EQ(m->pods[0].role, std::nullopt);
    EXPECT_EQ(m->pods[0].workload_name, std::nullopt);
    EXPECT_EQ(m->pods[0].replica_index, std::nullopt);
    EXPECT_EQ(m->pods[0].load_cpus, "");
  }
  struct Case {
    std::string text;
    // Only a prefix is checked, because the full messages go on to name a position.
    std::string error;  // a prefix of the error
  };
  for (const Case& c : std::vector<Case>{
           {"{" + required + "}", "missing field `pods`"},
           {"{" + required + R"(,"pods":[{"pod_name":"p"}]})", "missing field `pod_yaml_relpath`"},
           {"{" + required + R"(,"pods":[],"pods":[]})", "duplicate field `pods`"},
           {"{" + required + R"(,"pods":[]} x)", "parse error at line 1, column"},
           {"[]", "invalid type: sequence, expected struct StageManifest"},
           {"{" + required + R"(,"pods":{}})", "invalid type: map, expected a sequence"},
           {"{" + required + R"(,"stage_version":-1,"pods":[]})", "invalid value: integer `-1`"},
           {"{" + required + R"(,"profile_backend":3,"pods":[]})",
            "invalid type: integer, expected a string"},
           {std::string(40, '[') + std::string(40, ']'), "nesting deeper than 16 levels"},
           {"", "parse error at line 1, column 1"},
       }) {
    SCOPED_TRACE(c.text);
    auto m = parse_stage_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
  }
}

// Every kind of reading error names the place: the member's key, an array element itself, the
// closing brace of an object that lacks a member, the repeated key.
TEST(StageManifest, ErrorsNameLineAndColumn) {
  const std::string head =
      "{\n"
      "  \"profile_name\": \"n\", \"stage_root\": \"/r\", \"stage_name\": \"s\",\n"
      "  \"stage_path\": \"/r/s\", \"container_base_dir\": \"/b\",\n";
  // Line 4 onwards: the case's members, then the closing brace on a line of its own.
  const std::string pod = R"({"pod_name": "p", "pod_yaml_relpath": "pods/p.pod.yaml", )"
                          R"("config_relpath": "configs/p.config.yaml", "runner_name": "rteval", )";
  struct Case {
    std::string members;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"  \"extra\": 1\n", "missing field `pods` at line 5 column 1"},
           {"  \"pods\": [],\n  \"pods\": []\n", "duplicate field `pods` at line 5 column 3"},
           {"  \"pods\": {}\n", "invalid type: map, expected a sequence at line 4 column 3"},
           {"  \"stage_version\": -1, \"pods\": []\n",
            "invalid value: integer `-1`, expected u32 at line 4 column 3"},
           {"  \"pods\": [], \"profile_backend\": 3\n",
            "invalid type: integer, expected a string at line 4 column 15"},
           {"  \"pods\": [\n    " + pod + "\"image\": \"i\"},\n    7\n  ]\n",
            "invalid type: integer, expected struct StagedPodEntry at line 6 column 5"},
           {"  \"pods\": [\n    {\"pod_name\": \"p\"\n    }\n  ]\n",
            "missing field `pod_yaml_relpath` at line 6 column 5"},
           {"  \"pods\": [" + pod + "\"image\":\n \"--env=X\"}]\n",
            "pods[0].image '--env=X' must not begin with '-' (podman would read it as an option) "
            "at line 4 column 137"},
       }) {
    SCOPED_TRACE(c.members);
    auto m = parse_stage_manifest(head + c.members + "}\n");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
  EXPECT_EQ(parse_stage_manifest("\n  []").error(),
            "invalid type: sequence, expected struct StageManifest at line 2 column 3");
}

// Pod members that would reach podman's command line as options, or leave the directories they
// name, are refused when the manifest is read.
TEST(StageManifest, PodMembersThatPodmanWouldReadAsOptionsAreRefused) {
  // Opens the top-level object and the first pod. Each case fills in the pod's members and closes
  // the pod, the array and the object.
  const std::string head =
      R"({"profile_name":"n","stage_root":"/r","stage_name":"s","stage_path":"/r/s","container_base_dir":"/b","pods":[{)";
  struct Case {
    std::string pod_name, runner, image, config;
    std::string error;  // after "pods[0]."
  };
  // A leading '-' is refused in image, pod_name, runner_name and config_relpath. runner_name must
  // also contain no '/' or ':' and must not be a dot entry.
  for (const Case& c : std::vector<Case>{
           {"p", "rteval", "--env=X", "configs/p.config.yaml",
            "image '--env=X' must not begin with '-'"},
           {"-p", "rteval", "i", "configs/p.config.yaml", "pod_name '-p' must not begin with '-'"},
           {"p", "--rm", "i", "configs/p.config.yaml",
            "runner_name '--rm' must not begin with '-'"},
           {"p", "a:b", "i", "configs/p.config.yaml",
            "runner_name 'a:b' must be a plain name (no '/' or ':', not '.' or '..')"},
           {"p", "../x", "i", "configs/p.config.yaml",
            "runner_name '../x' must be a plain name (no '/' or ':', not '.' or '..')"},
           {"p", "rteval", "i", "-c/p.config.yaml",
            "config_relpath '-c/p.config.yaml' must be a relative path inside the stage directory"},
       }) {
    SCOPED_TRACE(c.error);
    // The doubled braces at the end close the pod, then the array, then the top-level object.
    auto m = parse_stage_manifest(fmt::format(
        R"({}"pod_name":"{}","pod_yaml_relpath":"pods/p.pod.yaml","config_relpath":"{}","runner_name":"{}","image":"{}"}}]}})",
        head, c.pod_name, c.config, c.runner, c.image));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().starts_with("pods[0]." + c.error)) << m.error();
    EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
  }
}

TEST(StageManifest, StageReadersRefuseRelpathsOutsideTheStageAndMissingParts) {
  TempDir tmp;
  const std::string head =
      R"({"profile_name":"n","stage_root":"/r","stage_name":"s","stage_path":"/r/s","container_base_dir":"/b","pods":[{"pod_name":"p","runner_name":"r","image":"i",)";
  const std::string manifest = (tmp.path() / "manifest.json").string();
  // Each pair breaks one relpath: a parent escape, an absolute pod path, ".." after a directory,
  // an empty segment from "//", or an empty config path.
  for (const auto& [config, pod] : std::vector<std::pair<std::string, std::string>>{
           {"../escape.yaml", "pods/p.pod.yaml"},
           {"configs/p.config.yaml", "/etc/passwd"},
           {"configs/../../x", "pods/p.pod.yaml"},
           {"configs//p", "pods/p.pod.yaml"},
           {"", "pods/p.pod.yaml"},
       }) {
    SCOPED_TRACE(config + " " + pod);
    write(tmp.path() / "manifest.json",
          head + R"("config_relpath":")" + config + R"(","pod_yaml_relpath":")" + pod + R"("}]})");
    auto m = read_stage_manifest(tmp.path());
    ASSERT_FALSE(m);
    // read_stage_manifest reports these as Io errors, prefixed with the manifest path and then the
    // pod member, instead of the plain string errors of parse_stage_manifest.
    EXPECT_EQ(m.error().kind, SystemRenderError::Kind::Io);
    EXPECT_TRUE(m.error().message.starts_with("invalid manifest '" + manifest + "': pods[0]."))
        << m.error().message;
  }

  TempDir empty;
  // A directory without manifest.json yields a read error that ends with the system error text.
  auto none = read_stage_manifest(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot read manifest '" +
                                      (empty.path() / "manifest.json").string() +
                                      "': No such file or directory");
  // validate_stage_dir checks manifest.json before configs/. It does not parse the manifest, since
  // "{}" passes once configs/ exists.
  EXPECT_EQ(validate_stage_dir(empty.path()).error(),
            "'" + empty.path().string() + "' is not a stage directory (missing manifest.json)");
  write(empty.path() / "manifest.json", "{}");
  EXPECT_EQ(validate_stage_dir(empty.path()).error(),
            "'" + empty.path().string() + "' is not a stage directory (missing configs/)");
  fs::create_directory(empty.path() / "configs");
  EXPECT_TRUE(validate_stage_dir(empty.path()));
}

}  // namespace
}  // namespace tarnwell::system
