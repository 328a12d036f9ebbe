/*
 * Tests the `tarnwell system` command line end to end through cli_main_with_streams. run_cli puts
 * "system" in front of the arguments, collects standard output and standard error into an Outcome
 * through a CliStreams pair, and checks that the scripted executor was never asked to run
 * anything. A table of cases covers global help, option and verb errors, and render's usage
 * messages and exit statuses. The SystemCliRender fixture writes a two-workload profile to a
 * temporary directory and takes the expected YAML from render_from_str on the same text. Output
 * files, output directories, standard output failures and validation refusals are all checked
 * against that YAML.
 */
#include "system/system_cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/run_command.hpp"
#include "support/scripted_executor.hpp"
#include "system/system_cli_render.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// status stays -1 until cli_main_with_streams returns; the statuses expected here are 0 for
// success, 1 for I/O failures and 2 for usage, parse and validation errors.
struct Outcome {
  int32_t status = -1;
  std::string out;
  std::string err;
};

// Runs the command line; `out_error`, when given, is what every write to standard output fails
// with.
Outcome run_cli(std::vector<std::string> args, std::optional<std::string> out_error = {}) {
  // Prepended so the vector matches what follows the binary name: {"render"} becomes {"system",
  // "render"}.
  args.insert(args.begin(), "system");
  Outcome o;
  // Records command lines; the verbs under test must never start anything.
  tarnwell::testing::ScriptedExecutor executor;
  // The stdout sink returns a result so the command can see a failed write; when out_error is set,
  // every write fails and nothing reaches o.out. The stderr sink has no result and always appends.
  const CliStreams streams{[&](std::string_view t) -> OutputSink::Result {
                             if (out_error)
                               return std::unexpected(*out_error);
                             o.out += t;
                             return {};
                           },
                           [&](std::string_view t) { o.err += t; }};
  o.status = cli_main_with_streams(args, {}, executor, streams);
  // Checked after every run, so each case in every test also asserts that no external command was
  // launched.
  EXPECT_TRUE(executor.calls().empty());
  return o;
}

// Compared byte for byte against standard error, so any change to the help wording or alignment
// must be mirrored here.
const std::string k_system_help =
    "tarnwell system \u2014 system-level operations\n"
    "\n"
    "Usage: tarnwell system [OPTIONS] <VERB> [VERB_OPTS...] [-- BACKEND_ARGS...]\n"
    "\n"
    "Verbs:\n"
    "  render       Render Pod YAML from a simulation profile\n"
    "  apply        Render + execute pods via a backend\n"
    "  stage        Stage a profile into a reusable simulation folder\n"
    "  materialize  Compute CPU placement and write it into staged configs\n"
    "  registry     List, inspect, or stage shipped profile templates\n"
    "\n"
    "Options:\n"
    "  --backend <NAME>   Execution backend: kube-play, podman-run, taskset\n"
    "                     (default: profile's spec.backend, or kube-play)\n"
    "  -h, --help         Show this help message\n";

const std::string k_render_help =
    "tarnwell system render \u2014 render Pod YAML from a simulation profile\n"
    "\n"
    "Usage: tarnwell system render <PROFILE.yaml> [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --out-dir <DIR>    Write one file per pod to DIR\n"
    "  --out-file <FILE>  Write all pods to FILE (use '-' for stdout)\n"
    "  -h, --help         Show this help message\n"
    "\n"
    "Default: --out-file - (stdout)\n"
    "Note: render does not accept passthrough args ('--').\n";

// The workloads are listed b before a, so the render order asserted below (a before b) does not
// come from the order in the file.
const char* const k_profile =
    "apiVersion: tarnwell.io/v1alpha1\n"
    "kind: SimulationProfile\n"
    "metadata:\n"
    "  name: cli\n"
    "spec:\n"
    "  placement:\n"
    "    strategy: numa_percent_v1\n"
    "    scalePct: 50\n"
    "    topologySnapshot:\n"
    "      nodes:\n"
    "        node0: 0-3\n"
    "  workloads:\n"
    "  - name: b\n"
    "    runner: stress-ng\n"
    "    role: load\n"
    "    image: img\n"
    "  - name: a\n"
    "    runner: rteval\n"
    "    role: measurement\n"
    "    image: img\n";

// Expected exit status and the whole of standard error; standard output is expected to be empty in
// every case.
struct CliCase {
  std::vector<std::string> args;
  int32_t status;
  std::string err;
};

// The brackets make empty arguments visible: {"", "x"} traces as "system [] [x]".
std::string joined(const std::vector<std::string>& args) {
  std::string s = "system";
  for (const auto& a : args)
    s += " [" + a + "]";
  return s;
}

// Help wins over anything after it: "--backend x --help render" prints the system help with status
// 0 without dispatching render. Unknown options and verbs append the full help, while missing
// values do not.
TEST(SystemCli, GlobalLevelAndRenderUsage) {
  const std::vector<CliCase> cases = {
      {{}, 0, k_system_help},
      {{"--backend", "podman-run"}, 0, k_system_help},
      {{"-h"}, 0, k_system_help},
      {{"--backend", "x", "--help", "render"}, 0, k_system_help},
      {{"--backend"}, 2, "Error: --backend requires a value.\n"},
      {{"--verbose", "render"},
       2,
       "Error: unknown option '--verbose' for 'tarnwell system'.\n" + k_system_help},
      {{"rendr"}, 2, "Error: unknown verb 'rendr' for 'tarnwell system'.\n" + k_system_help},
      {{""}, 2, "Error: unknown verb '' for 'tarnwell system'.\n" + k_system_help},
      {{"render", "--help", "--bogus"}, 0, k_render_help},
      {{"render"}, 2, "Error: no profile path provided.\n" + k_render_help},
      {{"render", "p.yaml", "--", "x"},
       2,
       "Error: render does not accept passthrough args ('--').\n"},
      {{"render", "p.yaml", "--out-dir"}, 2, "Error: --out-dir requires a value.\n"},
      {{"render", "--out-file"}, 2, "Error: --out-file requires a value.\n"},
      {{"render", "--bogus", "p.yaml"},
       2,
       "Error: unknown option '--bogus' for 'tarnwell system render'.\n" + k_render_help},
      {{"render", "p.yaml", "q.yaml"},
       2,
       "Error: unexpected argument 'q.yaml'; only one profile path allowed.\n"},
      // Checked before the profile is opened: p.yaml does not exist.
      {{"render", "p.yaml", "--out-dir", "d", "--out-file", "f"},
       2,
       "Error: --out-dir and --out-file are mutually exclusive.\n"},
      {{"render", "/nonexistent/p.yaml"},
       1,
       "Error: I/O error: cannot read profile '/nonexistent/p.yaml': No such file or "
       "directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Outcome o = run_cli(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Help and errors both go to standard error, so standard output stays empty even for status 0.
    EXPECT_EQ(o.out, "");
  }
}

// apply is dispatched with the arguments after the verb; a global option after it is the verb's.
TEST(SystemCli, ApplyTakesTheArgumentsAfterTheVerb) {
  // The global --backend before the verb is consumed at the top level, so apply sees only
  // "--from-stage /nonexistent/st". It fails with status 2 because that directory has no
  // manifest.json.
  const Outcome o = run_cli({"--backend", "taskset", "apply", "--from-stage", "/nonexistent/st"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Error: usage error: '/nonexistent/st' is not a stage directory (missing "
            "manifest.json)\n");
  // After the verb, --backend belongs to apply, which does not accept it.
  const Outcome after = run_cli({"apply", "--backend", "taskset"});
  EXPECT_EQ(after.status, 2);
  EXPECT_TRUE(
      after.err.starts_with("Error: unknown option '--backend' for 'tarnwell system "
                            "apply'.\n"))
      << after.err;
}

class SystemCliRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile file feeds the command line, and the same text is rendered in-process to give
    // the expected YAML, so no fixed YAML is kept in the test.
    m_profile = m_tmp.path() / "p.yaml";
    std::ofstream(m_profile) << k_profile;
    auto rendered = render_from_str(k_profile);
    ASSERT_TRUE(rendered.has_value());
    m_yaml = rendered->yaml;
  }
  testing::TempDir m_tmp;
  fs::path m_profile;
  std::string m_yaml;
};

TEST_F(SystemCliRender, StandardOutputCarriesOnlyTheYaml) {
  // All three forms must send the YAML to standard output; in the last one the later "--out-file
  // -" replaces the earlier "x".
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--out-file", "-"},
                            std::vector<std::string>{"--out-file", "x", "--out-file", "-"}}) {
    std::vector<std::string> args{"render", m_profile.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(joined(args));
    const Outcome o = run_cli(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, m_yaml);
    EXPECT_EQ(o.err, "");
  }
  // The rendered stream begins with a document separator, which the per-pod files lack (see
  // OutFileAndOutDir).
  EXPECT_EQ(m_yaml.substr(0, 4), "---\n");
}

TEST_F(SystemCliRender, OutFileAndOutDir) {
  const std::string file = (m_tmp.path() / "all.yaml").string();
  // The old content is longer than the new YAML, so an exact match afterwards proves the file was
  // truncated.
  std::ofstream(file) << "much longer old content that must be truncated away............\n";
  Outcome o = run_cli({"render", "--out-file", file, m_profile.string()});
  EXPECT_EQ(o.status, 0);
  // The confirmation goes to standard error, which keeps standard output free for YAML.
  EXPECT_EQ(o.err, "wrote " + file + "\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slurp(file), m_yaml);

  // DIR is printed exactly as given; files come in render order (a before b).
  const std::string dir = m_tmp.path().string() + "/pods//";
  o = run_cli({"render", m_profile.string(), "--out-dir", dir});
  EXPECT_EQ(o.status, 0);
  // The message joins DIR and the file name with '/', so the trailing "//" gives
  // ".../pods///cli-a-r0.pod.yaml".
  EXPECT_EQ(o.err, "wrote " + dir + "/cli-a-r0.pod.yaml\nwrote " + dir + "/cli-b-r0.pod.yaml\n");
  EXPECT_EQ(o.out, "");
  // Each pod file holds one document without a leading separator; putting "---\n" before each file
  // in a, b order rebuilds the standard output stream exactly.
  EXPECT_EQ("---\n" + slurp(m_tmp.path() / "pods" / "cli-a-r0.pod.yaml") + "---\n" +
                slurp(m_tmp.path() / "pods" / "cli-b-r0.pod.yaml"),
            m_yaml);
}

TEST_F(SystemCliRender, FailureStatuses) {
  // A regular file used as a directory, so any path under it fails with "Not a directory".
  const std::string blocker = (m_tmp.path() / "blocker").string();
  std::ofstream(blocker) << "x";
  Outcome o = run_cli({"render", m_profile.string(), "--out-dir", blocker + "/sub"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot create output directory " + blocker + "/sub: Not a directory\n");

  o = run_cli({"render", m_profile.string(), "--out-file", blocker + "/f.yaml"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot write '" + blocker + "/f.yaml': Not a directory\n");

  // Standard output that cannot be written is a failure, not a silent success.
  o = run_cli({"render", m_profile.string()}, "No space left on device");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot write to standard output: No space left on device\n");

  // A device is written in place, never replaced by a file.
  if (fs::is_character_file("/dev/full")) {
    o = run_cli({"render", m_profile.string(), "--out-file", "/dev/full"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: cannot write '/dev/full': No space left on device\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }

  // Refused before anything is written: the output directory is not even created.
  std::string colliding = k_profile;
  // 8 is the length of "name: b\n". Renaming b to A gives the pod name cli-a-r0, which collides
  // with a's, so pod names are evidently lower-cased.
  colliding.replace(colliding.find("name: b\n"), 8, "name: A\n");
  std::ofstream(m_profile) << colliding;
  o = run_cli({"render", m_profile.string(), "--out-dir", (m_tmp.path() / "never").string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Error: profile validation error: workload[1] 'a': pod name 'cli-a-r0' is already "
            "used by workload[0] 'A'\n");
  // Validation runs before any output is created, so the directory never appears.
  EXPECT_FALSE(fs::exists(m_tmp.path() / "never"));

  // A wrong apiVersion is a parse error with status 2, and nothing reaches standard output.
  std::ofstream(m_profile) << "apiVersion: tarnwell.io/v1\nkind: SimulationProfile\n";
  o = run_cli({"render", m_profile.string()});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "Error: profile parse error: unsupported apiVersion 'tarnwell.io/v1'; expected "
            "'tarnwell.io/v1alpha1'\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace tarnwell::system
