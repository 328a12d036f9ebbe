/*
 * Drives the `tarnwell system registry` command through handle_registry and checks its exit
 * status, stdout and stderr, using a small registry root built fresh in a temporary directory for
 * each fixture test. The cases cover listing, how the root directory is resolved, `show`, `stage`,
 * option parsing and the exact help texts. The parameterised tests then stage each template
 * shipped in the source tree and pass the stage to handle_materialize with a snapshot topology.
 * They check the runner configs, pods and placement summaries it produces. Across the
 * expectations, status 0 means success, 1 an I/O error and 2 a usage error.
 */
#include "system/system_registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_capture.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_backends.hpp"
#include "system/system_cli_materialize.hpp"
#include "system/system_cli_registry.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::capture;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

using Outcome = tarnwell::testing::CliOutcome;

// Runs one registry invocation and returns its outcome. capture(o) hands the handler output sinks
// that fill o.out and o.err, and the return value becomes o.status. The env defaults to empty, so
// TARNWELL_SYSTEM_REGISTRY_ROOT is unset unless a test passes it in.
Outcome registry(const std::vector<std::string>& args, const shared::EnvMap& env = {}) {
  Outcome o;
  o.status = handle_registry(args, env, capture(o));
  return o;
}

const std::string k_profile =
    "apiVersion: tarnwell.io/v1alpha1\nkind: SimulationProfile\nmetadata:\n  name: tpl\nspec:\n"
    "  placement:\n    strategy: numa_percent_v1\n    scalePct: 50\n"
    "    topologySnapshot:\n      nodes:\n        node0: 0-3\n"
    "  workloads:\n  - name: w\n    runner: stress-ng\n    role: load\n    image: i\n";

// Each test gets its own TempDir, so the entries written in SetUp and any stage directories
// disappear with the fixture.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_tmp.path() / "root";
    // Entries are created as b, a, c so that the name order in `list` output cannot come from
    // creation order. Entry c gets no system.yaml, which makes it incomplete.
    for (const char* e : {"b", "a", "c"}) {
      write(m_root / e / "profile.yaml", k_profile);
      if (std::string(e) != "c")
        write(m_root / e / "system.yaml", "{}\n");
    }
    // The README has no trailing newline, so `show --readme` must print the file byte for byte and
    // add nothing.
    write(m_root / "a" / "README.md", "# a\nno newline at end");
    // A plain file at the root, which must never be reported as an entry.
    write(m_root / "d", "a plain file\n");
  }
  // Puts --registry-root at the front. Arguments placed after the subcommand can still replace it,
  // as the show cases rely on.
  std::vector<std::string> with_root(std::vector<std::string> args) {
    args.insert(args.begin(), {"--registry-root", m_root.string()});
    return args;
  }
  TempDir m_tmp;
  fs::path m_root;
};

TEST_F(Registry, ListKeepsCompleteEntriesInNameOrder) {
  // The result is only a and b: c lacks system.yaml and d is not a directory. The stray positional
  // 'ignored' is accepted without an error.
  const Outcome o = registry(with_root({"list", "ignored"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "a\nb\n");
  EXPECT_EQ(o.err, "");

  fs::create_directory(m_tmp.path() / "empty");
  // An existing but empty root is not an error. It exits 0 and reports the absence on stderr.
  const Outcome empty = registry({"--registry-root", (m_tmp.path() / "empty").string(), "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err,
            "No profile templates found in '" + (m_tmp.path() / "empty").string() + "'.\n");
  // A root that does not exist is an I/O error with status 1.
  const Outcome missing = registry({"--registry-root", "/nonexistent/root", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: I/O error: registry root '/nonexistent/root' is not a directory or does not "
            "exist\n");
}

// Resolution order: the CLI value, then a non-empty environment value, then the development
// directory if it exists and the data directory is not flagged as installed, and finally <data
// dir>/system/profiles. For example, with an empty env, a missing dev path and
// /usr/share/tarnwell, the result is /usr/share/tarnwell/system/profiles.
TEST_F(Registry, RootResolutionOrder) {
  const fs::path dev = m_tmp.path() / "dev";
  fs::create_directory(dev);
  const shared::EnvMap set{{"TARNWELL_SYSTEM_REGISTRY_ROOT", "/from/env"}};
  // An empty variable counts as unset and falls through to the next source.
  const shared::EnvMap empty{{"TARNWELL_SYSTEM_REGISTRY_ROOT", ""}};
  const shared::DataDirectory system{"/usr/share/tarnwell", false};
  const shared::DataDirectory installed{m_tmp.path() / "prefix/share/tarnwell", true};
  EXPECT_EQ(resolve_registry_root_explicit("/cli", set, dev, installed), "/cli");
  EXPECT_EQ(resolve_registry_root_explicit(std::nullopt, set, dev, installed), "/from/env");
  EXPECT_EQ(resolve_registry_root_explicit(std::nullopt, empty, dev, system), dev);
  EXPECT_EQ(resolve_registry_root_explicit(std::nullopt, empty, m_tmp.path() / "none", system),
            "/usr/share/tarnwell/system/profiles");
  // A copy installed under a prefix uses its own templates, not the source tree it was built from.
  EXPECT_EQ(resolve_registry_root_explicit(std::nullopt, empty, dev, installed),
            m_tmp.path() / "prefix/share/tarnwell/system/profiles");
  // The command-line root wins over the environment through the verb as well.
  EXPECT_EQ(registry(with_root({"list"}), set).out, "a\nb\n");
  // With no CLI root, the environment value alone points the verb at the test root.
  EXPECT_EQ(registry({"list"}, {{"TARNWELL_SYSTEM_REGISTRY_ROOT", m_root.string()}}).out, "a\nb\n");
}

TEST_F(Registry, ShowPrintsTheEntryAndOptionallyItsReadme) {
  const std::string a = (m_root / "a").string();
  Outcome o = registry(with_root({"show", "a", "--readme"}));
  EXPECT_EQ(o.status, 0);
  // Paths are column-aligned after the labels. With --readme, a blank line and then the raw README
  // follow.
  EXPECT_EQ(o.out, "Entry: a\n  profile.yaml: " + a + "/profile.yaml\n  system.yaml:  " + a +
                       "/system.yaml\n  README.md:    " + a +
                       "/README.md\n\n# a\nno newline at end");
  // The flag may come before the name. A missing README is reported on stderr, the status stays 0,
  // and neither the README path line nor any README content appears on stdout.
  o = registry(with_root({"show", "--readme", "b"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "No README.md for entry 'b'.\n");
  EXPECT_EQ(o.out.find("README"), std::string::npos);

  // Usage failures: an unknown name, '..' (reported as not found rather than resolved outside the
  // root), the incomplete entry c, two names, a later root that replaces the first, and no name at
  // all. The last of these appends the help text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string root = m_root.string();
  for (const Case& c : std::vector<Case>{
           {{"show", "missing"},
            2,
            "Error: usage error: registry entry 'missing' not found in '" + root + "'\n"},
           {{"show", ".."},
            2,
            "Error: usage error: registry entry '..' not found in '" + root + "'\n"},
           {{"show", "c"}, 2, "Error: usage error: registry entry 'c' is missing system.yaml\n"},
           {{"show", "a", "b"}, 2, "Error: only one entry name allowed.\n"},
           // A root after the subcommand replaces the one before it.
           {{"show", "--registry-root", "x", "a"},
            2,
            "Error: usage error: registry entry 'a' not found in 'x'\n"},
           {{"show"}, 2, "Error: no entry name provided.\n" + registry_help_text()},
       }) {
    // Labels each failure with the arguments joined by spaces.
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    o = registry(with_root(c.args));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(Registry, StageCopiesTheEntryAndStagesItOnceUnlessOverwrite) {
  const std::string stages = (m_tmp.path() / "stages").string();
  // --verbose logs each copied and written file to stderr, then the stage path. The stage holds
  // the three entry files, a configs file per workload, manifest.json and an empty pods directory.
  Outcome o = registry(with_root({"stage", "a", "--stage-root", stages, "--verbose"}));
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path stage = fs::path(stages) / "a";
  EXPECT_EQ(o.err,
            "  copied profile.yaml\n  copied system.yaml\n  copied README.md\n"
            "  wrote configs/tpl-w-r0.config.yaml\n  wrote manifest.json\nstage: " +
                stage.string() + "\n");
  EXPECT_EQ(slurp(stage / "profile.yaml"), k_profile);
  EXPECT_EQ(slurp(stage / "system.yaml"), "{}\n");
  EXPECT_EQ(slurp(stage / "README.md"), "# a\nno newline at end");
  EXPECT_TRUE(fs::is_empty(stage / "pods"));
  EXPECT_NE(slurp(stage / "manifest.json").find("\"stage_name\": \"a\""), std::string::npos);

  // A second stage to the same directory fails with status 1. --overwrite then lets it succeed.
  o = registry(with_root({"stage", "a", "--stage-root", stages}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: I/O error: stage directory '" + stage.string() +
                       "' already exists (use --overwrite to replace)\n");
  EXPECT_EQ(registry(with_root({"stage", "a", "--stage-root", stages, "--overwrite"})).status, 0);

  // A stage name that climbs out of the stage root is a usage error, and nothing is created at the
  // escaped path.
  o = registry(with_root({"stage", "b", "--stage-root", stages, "--stage-name", "../x"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(fs::exists(m_tmp.path() / "x"));
}

// The stage help lists --registry-root after `stage <NAME>`; every subcommand takes it there.
TEST_F(Registry, RootAfterTheSubcommandReplacesTheEarlierOne) {
  const std::string root = m_root.string();
  const std::string stages = (m_tmp.path() / "stages").string();
  // The first root does not exist, so success shows that the one after `stage a` was used.
  Outcome o = registry({"--registry-root", "/nonexistent", "stage", "a", "--registry-root", root,
                        "--stage-root", stages});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(fs::path(stages) / "a" / "profile.yaml"), k_profile);
  o = registry({"--registry-root", "/nonexistent", "list", "--registry-root", root});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "a\nb\n");
}

TEST_F(Registry, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // No arguments, or only a root, prints help with status 0. -h/--help works before or after the
  // subcommand, and `stage` has its own help. A flag missing its value fails without help. Unknown
  // options and unknown subcommands, including an empty string, append the main help.
  for (const Case& c : std::vector<Case>{
           {{}, 0, registry_help_text()},
           {{"--registry-root", "/x"}, 0, registry_help_text()},
           {{"--help", "list"}, 0, registry_help_text()},
           {{"list", "-h"}, 0, registry_help_text()},
           {{"show", "-h"}, 0, registry_help_text()},
           {{"stage", "--help"}, 0, registry_stage_help_text()},
           {{"--registry-root"}, 2, "Error: --registry-root requires a value.\n"},
           {{"--all"},
            2,
            "Error: unknown option '--all' for 'tarnwell system registry'.\n" +
                registry_help_text()},
           {{"remove"}, 2, "Error: unknown registry subcommand 'remove'.\n" + registry_help_text()},
           {{""}, 2, "Error: unknown registry subcommand ''.\n" + registry_help_text()},
           {{"list", "--registry-root"}, 2, "Error: --registry-root requires a value.\n"},
           {{"show", "a", "--registry-root"}, 2, "Error: --registry-root requires a value.\n"},
           {{"stage", "a", "--registry-root"}, 2, "Error: --registry-root requires a value.\n"},
           {{"stage"}, 2, "Error: no entry name provided.\n" + registry_stage_help_text()},
           {{"stage", "a", "b"}, 2, "Error: only one entry name allowed.\n"},
           {{"stage", "a", "--stage-root"}, 2, "Error: --stage-root requires a value.\n"},
           {{"stage", "a", "--stage-name"}, 2, "Error: --stage-name requires a value.\n"},
           {{"stage", "a", "--container-base-dir"},
            2,
            "Error: --container-base-dir requires a value.\n"},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const Outcome o = registry(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(registry_help_text(),
            "tarnwell system registry \u2014 list, inspect, or stage shipped profile templates\n"
            "\n"
            "Usage: tarnwell system registry <SUBCOMMAND> [OPTIONS]\n"
            "\n"
            "Subcommands:\n"
            "  list                 List available profile templates\n"
            "  show <NAME>          Show details for a profile template\n"
            "  stage <NAME>         Stage a profile template into a simulation folder\n"
            "\n"
            "Options:\n"
            "  --registry-root <DIR>  Override registry root directory\n"
            "                         (default: /usr/share/tarnwell/system/profiles)\n"
            "  -h, --help             Show this help message\n");
  EXPECT_EQ(registry_stage_help_text(),
            "tarnwell system registry stage \u2014 stage a profile template\n"
            "\n"
            "Usage: tarnwell system registry stage <NAME> [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  --registry-root <DIR>    Override registry root directory\n"
            "  --stage-root <DIR>       Root directory for staged simulations\n"
            "                           (default: /var/lib/tarnwell/stages)\n"
            "  --stage-name <NAME>      Override simulation folder name\n"
            "                           (default: registry entry name)\n"
            "  --container-base-dir <DIR>  Container mount point for base run dir\n"
            "                              (default: /var/log/tarnwell)\n"
            "  --overwrite              Allow overwriting an existing stage directory\n"
            "  --verbose                Print paths written to stderr\n"
            "  -h, --help               Show this help message\n");
}

// Every shipped template stages and materializes: against a topology that fits it (given through
// --runtime-config, as an engineer would on a host it was not written for).
struct Shipped {
  // One shipped template name, plus the runtime config YAML that supplies a snapshot topology big
  // enough for it.
  const char* name;
  const char* runtime_config;
};

class ShippedTemplate : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedTemplate, StagesAndMaterializes) {
  TempDir tmp;
  // Uses the templates from the source tree, not the fixture root.
  const fs::path shipped = fs::path(TARNWELL_SOURCE_DIR) / "system_registry";
  Outcome o = registry({"--registry-root", shipped.string(), "stage", GetParam().name,
                        "--stage-root", tmp.path().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path stage = tmp.path() / GetParam().name;
  EXPECT_TRUE(fs::exists(stage / "README.md"));
  write(tmp.path() / "rt.yaml", GetParam().runtime_config);
  // Clears the captured output so the materialize assertions see only the second run.
  o = {};
  o.status =
      handle_materialize({stage.string(), "--runtime-config", (tmp.path() / "rt.yaml").string()},
                         capture(o), "/nonexistent/sysfs");
  ASSERT_EQ(o.status, 0) << o.err;
  std::size_t pods = 0;
  for (const auto& e : fs::directory_iterator(stage / "configs")) {
    SCOPED_TRACE(e.path().string());
    // Every generated config must parse and produce a non-empty cpuset.
    auto env = read_runner_config(e.path());
    ASSERT_TRUE(env) << env.error();
    EXPECT_NE(derive_cpuset(*env), "");
    // Each runner's defaults: rteval's name a measurement module, cyclictest's a policy.
    const char* runner = env->count("MEASUREMENT_MODULE") ? "rteval"
                         : env->count("POLICY")           ? "cyclictest"
                                                          : "stress-ng";
    EXPECT_EQ(env->at("RUNNER"), runner);
    const std::string pod = e.path().filename().string();
    EXPECT_TRUE(
        fs::exists(stage / "pods" / (pod.substr(0, pod.find(".config.yaml")) + ".pod.yaml")));
    ++pods;
  }
  // Guards against an empty configs directory making the loop pass vacuously.
  EXPECT_GT(pods, 0u);
  // Each shipped profile must reference this exact image tag.
  EXPECT_NE(slurp(stage / "profile.yaml").find("image: localhost/tarnwell:0.5.1"),
            std::string::npos);
}

// The real-time templates on the shipped SMT snapshots: no measurement CPU beside a loaded
// sibling, and numa-mixed-rt's housekeeping CPUs stay out of every pod.
TEST(ShippedTemplates, RealTimeTemplatesPlaceWholeCoresOnTheSmtSnapshots) {
  const fs::path source(TARNWELL_SOURCE_DIR);
  struct Case {
    const char* name;
    const char* snapshot;
    const char* summary;
  };
  // Each case stages a template, then materializes it as a dry run with --placement-map against an
  // example SMT snapshot. It expects one node's summary line on stderr and no "SMT:" text
  // anywhere.
  for (const Case& c : {
           Case{"numa-mixed-rt", "two-socket-smt.yaml",
                "  node0: 16 CPUs | housekeeping 0,16 | load 1-4,17-20 | measurement 5-7,21-23"},
           Case{"numa-mixed-rt", "sixty-four-node-smt.yaml",
                "  node63: 16 CPUs | housekeeping 504,1016 | load 505-508,1017-1020 | "
                "measurement 509-511,1021-1023"},
           Case{"isolated-partitioner", "two-socket-smt.yaml",
                "  node1: 16 CPUs | housekeeping - | load 8-11,24-27 | measurement 12-15,28-31"},
       }) {
    SCOPED_TRACE(fmt::format("{} on {}", c.name, c.snapshot));
    TempDir tmp;
    Outcome o = registry({"--registry-root", (source / "system_registry").string(), "stage", c.name,
                          "--stage-root", tmp.path().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    o = {};
    o.status =
        handle_materialize({(tmp.path() / c.name).string(), "--dry-run", "--placement-map",
                            "--runtime-config", (source / "examples/system" / c.snapshot).string()},
                           capture(o), "/nonexistent/sysfs");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(c.summary), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("SMT:"), std::string::npos) << o.err;
  }
}

// Each shipped template is paired with a snapshot topology it fits. The name generator swaps
// hyphens for underscores because gtest parameter names allow only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Registry, ShippedTemplate,
    ::testing::Values(
        Shipped{"smoke-stress-ng",
                "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 0-1\n"},
        Shipped{"numa-mixed-rt",
                "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 0-15\n"
                "      node1: 16-31\n"},
        Shipped{"isolated-partitioner",
                "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 0-7\n"
                "      node1: 8-15\n"},
        Shipped{"latency-under-load",
                "topology:\n  source: snapshot\n  snapshot:\n    nodes:\n      node0: 0-1\n"}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace tarnwell::system
