/*
 * Tests the YAML runner-config helpers. write_runner_config emits the env entries sorted by name
 * in block style, quoting any value that would otherwise read back as another type or as nothing,
 * and read_runner_config and the runner's own load_config_env both read the same map back. Reading
 * skips items without a usable name, lets a later duplicate win, and reports fixed messages for a
 * missing list, broken YAML or an unreadable file. update_config_cpus rewrites only the two CPU
 * entries, and derive_cpuset unites those two lists into one cpuset string.
 */
#include "system/runner_config_yaml.hpp"
#include "system/system_backends.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner_impl/config_service.hpp"
#include "support/config_files.hpp"
#include "support/run_command.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::slurp;
using tarnwell::testing::TempDir;
using tarnwell::testing::write;

TEST(RunnerConfigYaml, WritesSortedBlockStyleThatTheRunnerReadsBackExactly) {
  TempDir tmp;
  const fs::path path = tmp.path() / "a.config.yaml";
  // Values whose plain form would read back as another type or nothing must be quoted.
  const shared::EnvMap env{{"RUNNER", "stress-ng"}, {"DURATION", "8"}, {"VERBOSE", "true"},
                           {"EMPTY", ""},           {"HEX", "0x10"},   {"NULLISH", "null"},
                           {"LOAD_CPUS", "0-3,8"},  {"TIME", "1:20"}};
  ASSERT_TRUE(write_runner_config(path, env));
  EXPECT_EQ(slurp(path),
            "env:\n"
            "- name: DURATION\n  value: '8'\n"
            "- name: EMPTY\n  value: ''\n"
            "- name: HEX\n  value: '0x10'\n"
            "- name: LOAD_CPUS\n  value: 0-3,8\n"
            "- name: NULLISH\n  value: 'null'\n"
            "- name: RUNNER\n  value: stress-ng\n"
            "- name: TIME\n  value: '1:20'\n"
            "- name: VERBOSE\n  value: 'true'\n");

  // Both readers must give back the written map, so a value the CLI writes reaches the runner
  // unchanged.
  auto ours = read_runner_config(path);
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, env);
  // The callback receives the loader's messages as text; this test discards them.
  auto runner_side = runner_impl::load_config_env(path, [](std::string_view) {});
  ASSERT_TRUE(runner_side) << runner_side.error();
  EXPECT_EQ(runner_side->env, env);
}

// Of the seven items only A and N survive: the item without a name, the empty name and the bare
// scalar item are dropped, and the second A replaces the first.
TEST(RunnerConfigYaml, ReadSkipsUnnamedItemsAndLetsALaterItemWin) {
  TempDir tmp;
  const fs::path path = tmp.path() / "c.yaml";
  write(path,
        "env:\n"
        "- value: orphan\n"
        "- name: ''\n  value: x\n"
        "- name: A\n  value: first\n"
        "- name: A\n  value: second\n"
        "- name: N\n  value: 8\n"  // not a string: counts as empty
        "- plain\n");
  auto env = read_runner_config(path);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(*env, (shared::EnvMap{{"A", "second"}, {"N", ""}}));
}

TEST(RunnerConfigYaml, ReadErrors) {
  TempDir tmp;
  const fs::path path = tmp.path() / "c.yaml";
  const std::string shown = path.string();
  struct Case {
    const char* text;
    std::string error;
  };
  // Each text lacks a list under env: a map, no env key at all, and a top-level sequence all give
  // the same message.
  for (const Case& c : {
           Case{"env:\n  A: b\n", shown + ": missing or invalid 'env' list"},
           Case{"other: 1\n", shown + ": missing or invalid 'env' list"},
           Case{"- env\n", shown + ": missing or invalid 'env' list"},
       }) {
    SCOPED_TRACE(c.text);
    write(path, c.text);
    auto env = read_runner_config(path);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), c.error);
  }
  // An unclosed flow sequence fails to parse; only the prefix is fixed, and the rest comes from
  // the YAML parser.
  write(path, "env: [\n");
  auto invalid = read_runner_config(path);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("invalid YAML in " + shown + ": ")) << invalid.error();
  // A missing file is reported with the system's error text after the path.
  auto missing = read_runner_config(tmp.path() / "none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot read " + (tmp.path() / "none.yaml").string() + ": No such file or directory");
}

TEST(RunnerConfigYaml, UpdateCpusKeepsOtherEntriesSortedAndFailsWithoutWriting) {
  TempDir tmp;
  const fs::path path = tmp.path() / "c.yaml";
  write(path,
        "env:\n- name: RUNNER\n  value: rteval\n- name: LOAD_CPUS\n  value: '9'\n"
        "- name: DURATION\n  value: 5m\n");
  // LOAD_CPUS is replaced and MEASUREMENT_CPUS, absent before, is added as an empty value; the
  // rewrite sorts every entry by name.
  ASSERT_TRUE(update_config_cpus(path, "2-3", ""));
  EXPECT_EQ(slurp(path),
            "env:\n- name: DURATION\n  value: 5m\n- name: LOAD_CPUS\n  value: 2-3\n"
            "- name: MEASUREMENT_CPUS\n  value: ''\n- name: RUNNER\n  value: rteval\n");

  // An env map instead of a list makes the update fail, and the file stays byte for byte as it
  // was.
  write(path, "env: {}\n");
  auto failed = update_config_cpus(path, "1", "2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(slurp(path), "env: {}\n");
}

TEST(RunnerConfigYaml, DeriveCpusetUnitesBothListsAndIgnoresBadOnes) {
  struct Case {
    shared::EnvMap env;
    std::string cpuset;
  };
  // For example, 2-3 united with 4,6 gives 2,3,4,6, printed as 2-4,6; an unparsable x contributes
  // nothing, so only 1 remains; the overlapping 0-2 and 1-4 merge into 0-4.
  for (const Case& c : {
           Case{{{"LOAD_CPUS", "2-3"}, {"MEASUREMENT_CPUS", "4,6"}}, "2-4,6"},
           Case{{}, ""},
           Case{{{"LOAD_CPUS", "x"}, {"MEASUREMENT_CPUS", "1"}}, "1"},
           Case{{{"LOAD_CPUS", "0-2"}, {"MEASUREMENT_CPUS", "1-4"}}, "0-4"},
       }) {
    EXPECT_EQ(derive_cpuset(c.env), c.cpuset);
  }
}

}  // namespace
}  // namespace tarnwell::system
