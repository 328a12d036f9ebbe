/*
 * Tests for how a runner's configuration is resolved: listing the search directories, locating a
 * config file from an explicit path or a name, reading `env` entries out of YAML, folding boolean
 * spellings, suggesting near names for unknown variables, merging process-environment overrides,
 * applying tool options, and the complete `resolve_config_explicit` pass. Messages that the
 * functions under test emit go through a `MessageSink`, and `Lines` collects them so each test can
 * compare the exact lines in order. Files are written with `write` into a `TempDir`, and the
 * expected paths are built from that temporary root.
 */
#include "runner_impl/config_service.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/env_compose.hpp"
#include "shared/data_dir.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using shared::EnvMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::write;

// Collects every message line in the order it was emitted, so a test can assert the exact
// sequence, or that there were none.
struct Lines {
  std::vector<std::string> lines;
  // The lambda captures `this`, so the `Lines` object must outlive every call that uses the
  // returned sink. Each `string_view` is copied into a new `std::string`.
  shared::MessageSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// rteval-like runner defaults: the variables a real runner adds to the vocabulary.
const EnvMap k_rteval_defaults = {{"DURATION", "1h"}, {"THRESHOLD", "100"}, {"VERBOSE", "n"}};

// ---- search directories ----------------------------------------------------------------------

TEST(SearchPathsForConfig, ListsDirectoriesInOrderWithoutRepeats) {
  // `ex` is the examples directory under the data path. The final entries of each expected list
  // are `ex / runner` and then the runner name with `_` and `-` swapped. "rteval" contains neither
  // character, so it gets only one examples entry.
  const fs::path ex = shared::data_path(shared::k_runner_examples_subdir);
  // Expected order: the working directory, then `BASE_RUN_DIR` + "/<runner>-runner/configs/", then
  // `CONFIG_PATH`, then the examples directories.
  EXPECT_THAT(search_paths_for_config_core({{"BASE_RUN_DIR", "/runs"}, {"CONFIG_PATH", "/cfg"}},
                                           "stress_ng", "/work"),
              ElementsAre(fs::path("/work"), fs::path("/runs/stress_ng-runner/configs/"),
                          fs::path("/cfg"), ex / "stress_ng", ex / "stress-ng"));
  // Absent BASE_RUN_DIR gives an empty prefix; an empty CONFIG_PATH is skipped; a CONFIG_PATH equal
  // to the working directory is a repeat.
  EXPECT_THAT(search_paths_for_config_core({{"CONFIG_PATH", ""}}, "rteval", ""),
              ElementsAre(fs::path("."), fs::path("/rteval-runner/configs/"), ex / "rteval"));
  // `CONFIG_PATH` "/work" equals the working directory, so it is dropped. The runner "stress-ng"
  // lists its own spelling first and "stress_ng" second.
  EXPECT_THAT(search_paths_for_config_core({{"CONFIG_PATH", "/work"}}, "stress-ng", "/work"),
              ElementsAre(fs::path("/work"), fs::path("/stress-ng-runner/configs/"),
                          ex / "stress-ng", ex / "stress_ng"));
  // Repeats are found by components: a trailing separator, a doubled one or an interior "." name
  // the same directory; the first spelling is the one kept.
  EXPECT_THAT(
      search_paths_for_config_core(
          {{"BASE_RUN_DIR", "/runs"}, {"CONFIG_PATH", "/runs//rteval-runner/./configs"}}, "rteval",
          "/work/"),
      ElementsAre(fs::path("/work/"), fs::path("/runs/rteval-runner/configs/"), ex / "rteval"));
  // "/work/" names the same directory as the working directory "/work", which came first, so only
  // "/work" is kept.
  EXPECT_THAT(search_paths_for_config_core({{"CONFIG_PATH", "/work/"}}, "rteval", "/work"),
              ElementsAre(fs::path("/work"), fs::path("/rteval-runner/configs/"), ex / "rteval"));
  // An empty working directory is listed as ".", and "./" names that same directory, so it is
  // dropped.
  EXPECT_THAT(search_paths_for_config_core({{"CONFIG_PATH", "./"}}, "rteval", ""),
              ElementsAre(fs::path("."), fs::path("/rteval-runner/configs/"), ex / "rteval"));
  // Different directories stay apart even when their texts are alike.
  EXPECT_THAT(search_paths_for_config_core({{"CONFIG_PATH", "/work/.."}}, "rteval", "/work"),
              ElementsAre(fs::path("/work"), fs::path("/rteval-runner/configs/"),
                          fs::path("/work/.."), ex / "rteval"));
}

// ---- locating the file -----------------------------------------------------------------------

class ValidateConfigFileTest : public ::testing::Test {
 protected:
  // Members are initialised before `SetUp` runs, so `cwd` and `cfg` are paths under the temporary
  // root before the directories are created.
  testing::TempDir tmp;
  fs::path cwd = tmp.path() / "cwd";
  fs::path cfg = tmp.path() / "cfg";

  void SetUp() override {
    fs::create_directories(cwd);
    fs::create_directories(cfg);
  }

  using Found = std::expected<std::optional<fs::path>, std::string>;
  // `at`, `none` and `error` build the three outcomes of `validate_config_file`: a located path,
  // no file named at all, or a message.
  static Found at(const fs::path& p) { return Found(std::optional<fs::path>(p)); }
  static Found none() { return Found(std::optional<fs::path>()); }
  static Found error(const std::string& message) { return Found(std::unexpect, message); }

  // `emplace` leaves any key the test already put in `env` untouched. The search order is
  // therefore `cwd`, then tmp/runs/rteval-runner/configs/, then `cfg`, then the examples
  // directory.
  Found find(const ToolArgs& options, EnvMap env = {}) {
    env.emplace("CONFIG_PATH", cfg.string());
    env.emplace("BASE_RUN_DIR", (tmp.path() / "runs").string());
    return validate_config_file(options, env, "rteval", cwd);
  }
};

// All three files sit in `cwd`. With both "quick.yaml" and "quick.yml" present, .yaml is picked;
// once it is removed, .yml is picked. "bare" has no extended variant, so the bare file name itself
// matches.
TEST_F(ValidateConfigFileTest, PrefersYamlThenYmlThenBareName) {
  write(cwd / "quick.yml", "");
  write(cwd / "quick.yaml", "");
  write(cwd / "bare", "");
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "quick"}}), at(cwd / "quick.yaml"));
  fs::remove(cwd / "quick.yaml");
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "quick"}}), at(cwd / "quick.yml"));
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "bare"}}), at(cwd / "bare"));
}

// Each name exists in a different search directory, and "both" exists in two, which checks both
// the search order and that the search continues past directories without a match.
TEST_F(ValidateConfigFileTest, EarlierDirectoryWinsAndLaterOnesAreSearched) {
  write(cfg / "only-in-cfg.yaml", "");
  write(tmp.path() / "runs/rteval-runner/configs/run.yaml", "");
  write(cfg / "both.yaml", "");
  write(cwd / "both.yaml", "");
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "both"}}), at(cwd / "both.yaml"));
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "only-in-cfg"}}), at(cfg / "only-in-cfg.yaml"));
  EXPECT_EQ(find({}, {{"CONFIG_NAME", "run"}}),
            at(tmp.path() / "runs/rteval-runner/configs/run.yaml"));
}

// After trimming, the name is "x.yml", which already has an extension. So "x.yml.yaml" is never
// tried, even though that file exists.
TEST_F(ValidateConfigFileTest, NameWithExtensionIsTheOnlyCandidateAndIsTrimmed) {
  write(cwd / "x.yml", "");
  write(cwd / "x.yml.yaml", "");
  ToolArgs options;
  options.config_name = " x.yml\n";
  EXPECT_EQ(find(options), at(cwd / "x.yml"));
}

// `config_name` on the options wins over `CONFIG_NAME` in the environment map.
TEST_F(ValidateConfigFileTest, OptionNameWinsOverEnvironmentName) {
  write(cwd / "a.yaml", "");
  write(cwd / "b.yaml", "");
  ToolArgs options;
  options.config_name = "b";
  EXPECT_EQ(find(options, {{"CONFIG_NAME", "a"}}), at(cwd / "b.yaml"));
  options.config_name = "";  // empty option falls back to the environment
  EXPECT_EQ(find(options, {{"CONFIG_NAME", "a"}}), at(cwd / "a.yaml"));
}

// An absolute name is not joined to any search directory, but ".yaml" is still appended to find
// "abs.yaml".
TEST_F(ValidateConfigFileTest, AbsoluteNameIsUsedAsIs) {
  write(tmp.path() / "elsewhere/abs.yaml", "");
  EXPECT_EQ(find({}, {{"CONFIG_NAME", (tmp.path() / "elsewhere/abs").string()}}),
            at(tmp.path() / "elsewhere/abs.yaml"));
}

// The missing-name message quotes the name with its surrounding spaces intact. When no path and no
// name are given, the result is `none()` rather than an error.
TEST_F(ValidateConfigFileTest, ReportsWhatCouldNotBeFound) {
  write(cfg / "present.yaml", "");
  ToolArgs explicit_path;
  // The explicit path is never joined to `cwd` or `cfg`, so the file in `cfg` is not found.
  explicit_path.config = "present.yaml";  // relative to the process, not a search directory
  EXPECT_EQ(find(explicit_path), error("Config file not found: present.yaml"));
  EXPECT_EQ(find({}, {{"CONFIG_NAME", " missing "}}),
            error("Config file ' missing ' not found in search paths"));
  EXPECT_EQ(find({}), none());
}

// Only existence is checked for an explicit path, so a directory is returned as found.
TEST_F(ValidateConfigFileTest, ExplicitPathMayNameAnyEntry) {
  ToolArgs options;
  options.config = cfg.string();  // a directory exists; loading it reports the problem later
  EXPECT_EQ(find(options), at(cfg));
}

// ---- loading a file --------------------------------------------------------------------------

struct LoadCase {
  // `label` becomes the generated test name.
  const char* label;
  // `yaml` is written verbatim as the file contents.
  const char* yaml;
  EnvMap expected;    // when error is empty
  const char* error;  // "{}" stands for the file path
};

class LoadConfigEnvTest : public ::testing::TestWithParam<LoadCase> {};

// Only the first "{}" is replaced. Each expected message holds at most one.
std::string fill_path(std::string text, const std::string& path) {
  if (auto at = text.find("{}"); at != std::string::npos)
    text.replace(at, 2, path);
  return text;
}

// On success, the test checks that `names` equals exactly the key set of `expected`, and that
// exactly one "Loaded configuration from <path>" line was emitted. Failure cases check only the
// message.
TEST_P(LoadConfigEnvTest, LoadsOrReports) {
  const LoadCase& c = GetParam();
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "config.yaml";
  write(path, c.yaml);
  Lines out;
  auto loaded = load_config_env(path, out.sink());
  // An empty `error` string marks a case that must load.
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->env, c.expected);
    std::set<std::string> names;
    for (const auto& entry : c.expected)
      names.insert(entry.first);
    EXPECT_EQ(loaded->names, names);
    EXPECT_THAT(out.lines, ElementsAre("Loaded configuration from " + path.string()));
  } else {
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), fill_path(c.error, path.string()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfigEnvTest,
    ::testing::Values(
        LoadCase{"empty_file", "", {}, ""}, LoadCase{"null_document", "~\n", {}, ""},
        LoadCase{"no_env_key", "other: 1\n", {}, ""},
        LoadCase{"values_become_text",
                 "env:\n"
                 "  - {name: INT, value: 8}\n"
                 "  - {name: BOOL, value: true}\n"
                 "  - {name: NUL, value: null}\n"
                 "  - {name: QUOTED, value: \"true\"}\n"
                 "  - {name: FLOAT, value: 2.0}\n"
                 "  - {name: EMPTY, value: ''}\n",
                 {{"INT", "8"},
                  {"BOOL", "True"},
                  {"NUL", "None"},
                  {"QUOTED", "true"},
                  {"FLOAT", "2"},
                  {"EMPTY", ""}},
                 ""},
        LoadCase{"unfit_items_are_skipped",
                 "env:\n"
                 "  - just text\n"
                 "  - {name: NOVALUE}\n"
                 "  - {name: 5, value: numeric-name}\n"
                 "  - {value: nameless}\n"
                 "  - !tagged {name: TAGGED, value: kept}\n"
                 "  - {name: KEEP, value: x, extra: ignored}\n",
                 {{"TAGGED", "kept"}, {"KEEP", "x"}},
                 ""},
        LoadCase{"top_level_env_wins_over_containers",
                 "env:\n  - {name: TOP, value: 1}\n"
                 "spec:\n  containers:\n    - env:\n        - {name: INNER, value: 2}\n",
                 {{"TOP", "1"}},
                 ""},
        LoadCase{"pod_like_document",
                 "kind: Pod\n"
                 "spec:\n"
                 "  containers:\n"
                 "    - name: a\n"
                 "      env:\n        - {name: A, value: 1}\n"
                 "    - just-a-string\n"
                 "    - name: no-env\n"
                 "    - name: b\n"
                 "      env:\n        - {name: B, value: 2}\n",
                 {{"A", "1"}, {"B", "2"}},
                 ""},
        LoadCase{"root_is_a_list",
                 "- a\n- b\n",
                 {},
                 "Config file {} must contain a mapping at top level"},
        LoadCase{"root_is_a_scalar",
                 "hello\n",
                 {},
                 "Config file {} must contain a mapping at top level"},
        LoadCase{"env_is_a_mapping",
                 "env: {}\n",
                 {},
                 "Config file {}: env must be a list of name/value objects"},
        LoadCase{"env_is_null",
                 "env:\n",
                 {},
                 "Config file {}: env must be a list of name/value objects"},
        LoadCase{"container_env_not_a_list",
                 "spec:\n  containers:\n    - env: {A: 1}\n",
                 {},
                 "Config file {}: container env must be a list of name/value objects"},
        LoadCase{"duplicate_item",
                 "env:\n  - {name: A, value: 1}\n  - {name: A, value: 2}\n",
                 {},
                 "Duplicate environment variable in config: A"},
        LoadCase{"duplicate_across_containers",
                 "spec:\n  containers:\n"
                 "    - env: [{name: A, value: 1}]\n"
                 "    - env: [{name: A, value: 2}]\n",
                 {},
                 "Duplicate environment variable in config: A"},
        LoadCase{"duplicate_mapping_key",
                 "env:\n  - {name: A, name: B, value: 1}\n",
                 {},
                 "Invalid YAML in config file {}: duplicate field `name`"},
        LoadCase{"invalid_utf8",
                 "env:\n  - {name: A, value: \"\xff\xfe\"}\n",
                 {},
                 "Failed to read config file {}: the file is not valid UTF-8 text"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.label; });

// `out` is shared across every call in a test, so the final `IsEmpty` check proves that no failing
// load emitted anything.
class LoadConfigEnvFailureTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Lines out;
};

TEST_F(LoadConfigEnvFailureTest, SyntaxErrorNamesFileAndParserReason) {
  const fs::path path = tmp.path() / "broken.yaml";
  // An unterminated flow sequence. The message must carry the parser's reason after the fixed
  // prefix.
  write(path, "env: [\n");
  auto loaded = load_config_env(path, out.sink());
  ASSERT_FALSE(loaded.has_value());
  const std::string prefix = "Invalid YAML in config file " + path.string() + ": ";
  EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
  EXPECT_GT(loaded.error().size(), prefix.size()) << "the parser's reason is missing";
  EXPECT_THAT(out.lines, IsEmpty());
}

TEST_F(LoadConfigEnvFailureTest, UnusableFilesGiveOneReadError) {
  const fs::path missing = tmp.path() / "missing.yaml";
  // A missing file and a directory both fail at reading, with the system's error text after the
  // path.
  EXPECT_EQ(load_config_env(missing, out.sink()).error(),
            "Failed to read config file " + missing.string() + ": No such file or directory");
  EXPECT_EQ(load_config_env(tmp.path(), out.sink()).error(),
            "Failed to read config file " + tmp.path().string() + ": Is a directory");

  const fs::path huge = tmp.path() / "huge.yaml";
  std::string big = "env:\n";
  // The loop stops only once the text is larger than `k_max_config_file_bytes`, so the size limit
  // is crossed by at least one byte. Only the prefix of the message is compared.
  while (big.size() <= k_max_config_file_bytes)
    big += "  - {name: PADDING_NAME_THAT_IS_LONG, value: 0123456789abcdef0123456789abcdef}\n";
  write(huge, big);
  auto loaded = load_config_env(huge, out.sink());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("Failed to read config file " + huge.string() +
                                         ": file too large"))
      << loaded.error();

  const fs::path binary = tmp.path() / "binary.yaml";
  // The explicit length of 11 keeps the NUL byte and the two bytes after it. Constructing the
  // string from the `char*` alone would stop at the NUL. This case is reported as invalid YAML,
  // not as a read failure.
  write(binary, std::string("env: []\n\0\x01\x02", 11));
  EXPECT_EQ(load_config_env(binary, out.sink()).error(),
            "Invalid YAML in config file " + binary.string() + ": the file contains a NUL byte");
  EXPECT_THAT(out.lines, IsEmpty());
}

// Aliases let a small file give one large value to many names; what the file contributes stays
// bounded, while a few repetitions of a large value still load.
TEST_F(LoadConfigEnvFailureTest, AliasesRepeatingALargeValueAreBounded) {
  // One value of 1 MiB, which 1024 * 1024 characters of 'x' gives.
  const std::string big(1024 * 1024, 'x');
  // Builds a document whose `BIG` entry anchors the large value and whose `COPY0`, `COPY1`, …
  // entries alias it, all under the top-level key named by `where`.
  auto aliased = [&big](int copies, const char* where) {
    std::string text = std::string(where) + ":\n  - {name: BIG, value: &big '" + big + "'}\n";
    for (int i = 0; i < copies; ++i)
      text += "  - {name: COPY" + std::to_string(i) + ", value: *big}\n";
    return text;
  };
  const fs::path path = tmp.path() / "aliases.yaml";
  // The text is parsed directly, and `path` appears only in messages. Eight copies plus `BIG` give
  // 9 entries, about 9 MiB once expanded, which is under the bound.
  auto few = load_config_env_from_text(aliased(8, "env"), path, out.sink());
  ASSERT_TRUE(few.has_value()) << few.error();
  EXPECT_EQ(few->env.size(), 9u);
  EXPECT_EQ(few->env.at("COPY7"), big);

  // The YAML reader's bound on value bytes with aliases expanded stops such a file first.
  const std::string refused = "Invalid YAML in config file " + path.string() +
                              ": YAML document too large after alias expansion (more than "
                              "67108864 bytes of values)";
  // Two hundred copies plus `BIG` expand to about 201 MiB, past the 64 MiB (67108864 = 64 ×
  // 1048576 bytes) bound quoted in the message.
  EXPECT_EQ(load_config_env_from_text(aliased(200, "env"), path, out.sink()).error(), refused);
  // The budget covers the whole file, not each container's list on its own.
  std::string pod = "spec:\n  containers:\n";
  // A hundred containers each hold one 1 MiB value, anchored in the first and aliased in the rest.
  // That totals about 100 MiB, so the bound is hit even though no single list is large.
  for (int c = 0; c < 100; ++c) {
    pod += "    - env:\n        - {name: C" + std::to_string(c) +
           "_A, value: " + (c == 0 ? "&big '" + big + "'" : std::string("*big")) + "}\n";
  }
  EXPECT_EQ(load_config_env_from_text(pod, path, out.sink()).error(), refused);
}

// ---- environment composition -----------------------------------------------------------------

struct BoolCase {
  // `raw` is the value given for `VERBOSE`. `normalized` is what it must become, and `warning` is
  // the single line expected, if any.
  const char* raw;
  const char* normalized;
  const char* warning;  // "" for none
};

class NormalizeBooleanTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(NormalizeBooleanTest, FoldsSpellings) {
  const BoolCase& c = GetParam();
  Lines out;
  // `DURATION` carries a true-looking value to show that names outside the boolean set are left
  // exactly as given.
  const EnvMap env = normalize_env_values({{"VERBOSE", c.raw}, {"DURATION", " True "}}, out.sink());
  EXPECT_EQ(env.at("VERBOSE"), c.normalized) << "raw: '" << c.raw << "'";
  EXPECT_EQ(env.at("DURATION"), " True ") << "only boolean variables are folded";
  if (std::string(c.warning).empty())
    EXPECT_THAT(out.lines, IsEmpty());
  else
    EXPECT_THAT(out.lines, ElementsAre(c.warning));
}

// Folding trims whitespace and ignores case: true, yes and 1 become "y", and false, no and 0
// become "n". Whitespace alone becomes "n" with a warning. An unknown spelling keeps its untrimmed
// text, but the warning quotes the trimmed form.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeBooleanTest,
    ::testing::Values(BoolCase{" True ", "y", ""}, BoolCase{"YES", "y", ""}, BoolCase{"1", "y", ""},
                      BoolCase{"\tfalse\n", "n", ""}, BoolCase{"No", "n", ""},
                      BoolCase{"0", "n", ""},
                      BoolCase{"  ", "n", "WARNING: VERBOSE is empty; treating as 'n'"},
                      BoolCase{" Maybe ", " Maybe ",
                               "WARNING: VERBOSE has unrecognized boolean value 'Maybe'; "
                               "leaving as-is"}));

// `COPY_RESULTS` is folded into `COPY_RESULT` and then removed. Its "no" becomes "n" and replaces
// the "y" already there. `PARTITION` keeps its unknown value. The warnings come for `PARTITION`
// first, then `VERBOSE`.
TEST(NormalizeEnvValues, WarnsInFixedVariableOrderAndAppliesAlias) {
  Lines out;
  const EnvMap env = normalize_env_values(
      {{"VERBOSE", ""}, {"PARTITION", "sometimes"}, {"COPY_RESULTS", "no"}, {"COPY_RESULT", "y"}},
      out.sink());
  EXPECT_EQ(env, (EnvMap{{"COPY_RESULT", "n"}, {"PARTITION", "sometimes"}, {"VERBOSE", "n"}}));
  EXPECT_THAT(out.lines,
              ElementsAre("WARNING: PARTITION has unrecognized boolean value 'sometimes'; "
                          "leaving as-is",
                          "WARNING: VERBOSE is empty; treating as 'n'"));
}

// Trace by edit distance. "XY" is one edit from each of X, XA, XB and XC, so the first three by
// name are kept. "XYZ" is one edit from XYZW and two from X and XA. "partition" is nine
// substitutions from PARTITION and gets nothing. "" is one edit from X and two from XA and XB.
TEST(SuggestKeys, NearestFirstThenByNameAtMostThree) {
  const EnvAllowList allow = {"X", "XA", "XB", "XC", "XYZW", "EVENTS", "PARTITION"};
  EXPECT_THAT(suggest_keys("XY", allow), ElementsAre("X", "XA", "XB"));
  EXPECT_THAT(suggest_keys("XYZ", allow), ElementsAre("XYZW", "X", "XA"));
  EXPECT_THAT(suggest_keys("EVENT", allow), ElementsAre("EVENTS"));
  EXPECT_THAT(suggest_keys("PARTITON", allow), ElementsAre("PARTITION"));
  EXPECT_THAT(suggest_keys("partition", allow), IsEmpty()) << "case-sensitive";
  EXPECT_THAT(suggest_keys("", allow), ElementsAre("X", "XA", "XB"));
  // Distance counts characters, not bytes: two accented letters are two edits.
  EXPECT_THAT(suggest_keys("\xc3\x89V\xc3\x89NTS", allow), ElementsAre("EVENTS"));
}

TEST(ValidateAndFilterEnv, UnknownNamesAreListedWithSuggestions) {
  // The allow-list holds only the built-in defaults, with no runner defaults.
  const EnvAllowList allow = build_env_allowlist(build_environment_defaults({}, {}));
  Lines out;
  // Every unknown name is reported in one message, sorted and separated by "; ". A suggestion is
  // added only when one exists, so `COMPLETELY_UNRELATED` appears bare.
  auto result = validate_and_filter_env(
      {{"EVENT", "x"}, {"PARTITON", "y"}, {"COMPLETELY_UNRELATED", "1"}}, allow, out.sink());
  EXPECT_EQ(result, std::unexpected(std::string(
                        "Unknown environment variable(s): COMPLETELY_UNRELATED; EVENT (did you "
                        "mean: EVENTS); PARTITON (did you mean: PARTITION)")));

  // On success, the result is normalised as well: the alias is folded into `COPY_RESULT` as "n".
  auto ok = validate_and_filter_env({{"COPY_RESULTS", "no"}, {"EVENTS", "a"}}, allow, out.sink());
  EXPECT_EQ(ok, (EnvMap{{"COPY_RESULT", "n"}, {"EVENTS", "a"}}));
}

class ProcessOverridesTest : public ::testing::Test {
 protected:
  // `env` holds the built-in defaults plus the rteval vocabulary, and `allow` is derived from it.
  // Each test starts from a fresh copy.
  EnvMap env = build_environment_defaults({}, k_rteval_defaults);
  EnvAllowList allow = build_env_allowlist(env);
  Lines out;
};

// Without `--penv`, allowed names are ignored and listed in one sorted warning. Names outside the
// allow-list, such as `PATH`, are not mentioned. The second call shows that only unrelated names
// produce no warning.
TEST_F(ProcessOverridesTest, WithoutPenvOnlyWarns) {
  auto result = apply_process_env_overrides(
      env, allow, false, {{"VERBOSE", "y"}, {"DURATION", "5m"}, {"PATH", "/bin"}}, out.sink());
  EXPECT_EQ(result, env);
  EXPECT_THAT(out.lines, ElementsAre("WARNING: Ignoring process env keys: DURATION, VERBOSE. "
                                     "Re-run with --penv to allow process env overrides."));
  out.lines.clear();
  EXPECT_EQ(apply_process_env_overrides(env, allow, false, {{"HOME", "/root"}}, out.sink()), env);
  EXPECT_THAT(out.lines, IsEmpty());
}

// With `--penv`, allowed names replace the defaults and the alias is folded. Names outside the
// allow-list are neither added nor treated as errors.
TEST_F(ProcessOverridesTest, WithPenvAllowedNamesWinAndOthersPass) {
  auto result = apply_process_env_overrides(
      env, allow, true,
      {{"VERBOSE", "y"}, {"COPY_RESULTS", "n"}, {"PATH", "/bin"}, {"HOME", "/root"}}, out.sink());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("VERBOSE"), "y");
  EXPECT_EQ(result->at("COPY_RESULT"), "n");
  EXPECT_FALSE(result->contains("COPY_RESULTS"));
  EXPECT_FALSE(result->contains("PATH"));
  EXPECT_THAT(out.lines, IsEmpty());
}

// Process names close to an allowed name fail the call, sorted, each with its suggestion.
// `VERBOSE` is allowed, so it does not appear in the message.
TEST_F(ProcessOverridesTest, WithPenvNearMissesFail) {
  auto result = apply_process_env_overrides(
      env, allow, true, {{"EVENT", "x"}, {"DELAYS", "1"}, {"VERBOSE", "y"}}, out.sink());
  EXPECT_EQ(result, std::unexpected(std::string(
                        "Unexpected process environment variable(s): DELAYS (did you mean: "
                        "DELAY); EVENT (did you mean: EVENTS)")));
}

// With no options, only the boolean spellings change: "yes" becomes "y". With options,
// `relaxed_validation` sets `STRICT_VERIFICATION` to "n", `no_validation` and `plan_json` set
// their keys to "y", and `config_name` replaces `CONFIG_NAME`.
TEST(NormalizeAndApplyPrecedence, GivenOptionsWinOthersLeaveTheMap) {
  const EnvMap from_file = {{"STRICT_VERIFICATION", "yes"}, {"PLAN_ONLY", "y"},
                            {"CONFIG_NAME", "file"},        {"CONFIG_PATH", "/file"},
                            {"NO_VALIDATION", "n"},         {"PLAN_JSON", "n"}};
  Lines out;
  EXPECT_EQ(normalize_and_apply_precedence(from_file, {}, out.sink()),
            (EnvMap{{"STRICT_VERIFICATION", "y"},
                    {"PLAN_ONLY", "y"},
                    {"CONFIG_NAME", "file"},
                    {"CONFIG_PATH", "/file"},
                    {"NO_VALIDATION", "n"},
                    {"PLAN_JSON", "n"}}));
  ToolArgs options;
  // A chained assignment that sets all four flags to true.
  options.relaxed_validation = options.no_validation = options.validate_only = options.plan_json =
      true;
  options.config_name = "opt";
  options.config_path = "";  // given but empty: changes nothing
  EXPECT_EQ(normalize_and_apply_precedence(from_file, options, out.sink()),
            (EnvMap{{"STRICT_VERIFICATION", "n"},
                    {"PLAN_ONLY", "y"},
                    {"CONFIG_NAME", "opt"},
                    {"CONFIG_PATH", "/file"},
                    {"NO_VALIDATION", "y"},
                    {"PLAN_JSON", "y"}}));
}

// ---- the whole resolution --------------------------------------------------------------------

class ResolveConfigTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The temporary root itself serves as the working directory.
  fs::path cwd = tmp.path();
  Lines out;

  // The runner name is fixed to "rteval". `args` is the tool's argument list and `process_env`
  // stands for the process environment.
  std::expected<ResolvedConfig, shared::ConfigError> resolve(
      std::vector<std::string> args, EnvMap process_env = {},
      const EnvMap& runner_defaults = k_rteval_defaults) {
    return resolve_config_explicit("rteval", runner_defaults, args, process_env, cwd, out.sink());
  }
};

TEST_F(ResolveConfigTest, DefaultsOnlyWhenNoFileIsNamed) {
  // With no config named, the environment is exactly the defaults, and both words remain in
  // `remaining_args`.
  auto r = resolve({"rteval", "extra"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->env, build_environment_defaults({}, k_rteval_defaults));
  EXPECT_THAT(r->remaining_args, ElementsAre("rteval", "extra"));
  // The runner word is passed over silently; a stray word is named.
  EXPECT_THAT(out.lines, ElementsAre("WARNING: Ignoring unrecognized runner argument(s): 'extra'"));
}

// Layers in order: runner defaults, then the file, then the process environment with `--penv`,
// then options, with the exception shown for `BASE_RUN_DIR`.
TEST_F(ResolveConfigTest, PrecedenceFromDefaultsToOptions) {
  write(cwd / "run.yaml",
        "env:\n"
        "  - {name: DURATION, value: 10m}\n"             // over the runner default
        "  - {name: THRESHOLD, value: 50}\n"             // runner-only name is allowed
        "  - {name: VERBOSE, value: ' True '}\n"         // normalised
        "  - {name: STRICT_VERIFICATION, value: y}\n"    // loses to --relaxed-validation
        "  - {name: PLAN_ONLY, value: yes}\n"            // no option: the file's value stands
        "  - {name: BASE_RUN_DIR, value: /from-file}\n"  // over --output-dir
        "  - {name: COPY_RESULTS, value: no}\n");
  auto r =
      resolve({"--config-name", "run", "--relaxed-validation", "--output-dir", "/out", "--penv"},
              {{"THRESHOLD", "75"}, {"PATH", "/usr/bin"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EnvMap expected = build_environment_defaults({}, k_rteval_defaults);
  expected["CONFIG_NAME"] = "run";
  expected["DURATION"] = "10m";
  expected["THRESHOLD"] = "75";  // --penv: the process wins over the file
  expected["VERBOSE"] = "y";
  expected["STRICT_VERIFICATION"] = "n";
  expected["PLAN_ONLY"] = "y";
  // The file's `BASE_RUN_DIR` beats `--output-dir`, and the override is announced by the warning
  // expected below.
  expected["BASE_RUN_DIR"] = "/from-file";
  expected["COPY_RESULT"] = "n";
  EXPECT_EQ(r->env, expected);
  EXPECT_THAT(out.lines, ElementsAre("Loaded configuration from " + (cwd / "run.yaml").string(),
                                     "WARNING: BASE_RUN_DIR '/from-file' from the configuration "
                                     "file overrides --output-dir '/out'"));
}

// Without `--penv`, the process `CONFIG_NAME` still locates "sel.yaml", yet it is listed among the
// ignored keys. `--output-dir` sets `BASE_RUN_DIR` because the file does not name it.
TEST_F(ResolveConfigTest, OutputDirAndProcessSelectorsWithoutPenv) {
  write(cwd / "sel.yaml", "env:\n  - {name: VERBOSE, value: 'y'}\n");
  auto r = resolve({"--output-dir", "/out"},
                   {{"CONFIG_NAME", "sel"}, {"VERBOSE", "n"}, {"CONFIG_PATH", ""}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->env.at("BASE_RUN_DIR"), "/out");
  EXPECT_EQ(r->env.at("CONFIG_NAME"), "sel");
  EXPECT_EQ(r->env.at("VERBOSE"), "y") << "the process value is ignored without --penv";
  EXPECT_THAT(out.lines,
              ElementsAre("Loaded configuration from " + (cwd / "sel.yaml").string(),
                          "WARNING: Ignoring process env keys: CONFIG_NAME, CONFIG_PATH, VERBOSE. "
                          "Re-run with --penv to allow process env overrides."));
}

// The message from each failing stage, whether locating, reading, file-name validation or process
// overrides, reaches `ConfigError::message` unchanged.
TEST_F(ResolveConfigTest, FailuresBecomeOneConfigError) {
  write(cwd / "thr.yaml", "env:\n  - {name: THRESHOLD, value: 5}\n");
  struct Case {
    std::vector<std::string> args;
    EnvMap process_env;
    EnvMap runner_defaults;
    std::string message;
  };
  // The second case passes empty runner defaults, so `THRESHOLD` is not in the allow-list and the
  // file's entry is rejected.
  const std::vector<Case> cases = {
      {{"--config", (cwd / "nope.yaml").string()},
       {},
       k_rteval_defaults,
       "Config file not found: " + (cwd / "nope.yaml").string()},
      {{"--config-name", "thr"}, {}, {}, "Unknown environment variable(s): THRESHOLD"},
      {{"--penv"},
       {{"EVENT", "x"}},
       k_rteval_defaults,
       "Unexpected process environment variable(s): EVENT (did you mean: EVENTS)"},
      {{"--config", cwd.string()},
       {},
       k_rteval_defaults,
       "Failed to read config file " + cwd.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto r = resolve(c.args, c.process_env, c.runner_defaults);
    // `ASSERT_FALSE` stops the loop at the first case that unexpectedly succeeds, naming its
    // expected message.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// `config` beats `config_name`, which beats the `CONFIG_PATH` key. Empty strings count as not
// given, and an empty result means no source.
TEST(ResolveConfigSource, PrefersConfigThenNameThenConfigPathKey) {
  ToolArgs both;
  both.config = "/c.yaml";
  both.config_name = "n";
  ToolArgs name_only;
  name_only.config = "";
  name_only.config_name = "n";
  EXPECT_EQ(resolve_config_source(both, {{"CONFIG_PATH", "/p"}}), "/c.yaml");
  EXPECT_EQ(resolve_config_source(name_only, {{"CONFIG_PATH", "/p"}}), "n");
  EXPECT_EQ(resolve_config_source({}, {{"CONFIG_PATH", "/p"}}), "/p");
  EXPECT_EQ(resolve_config_source({}, {{"CONFIG_PATH", ""}}), "");
  EXPECT_EQ(resolve_config_source({}, {}), "");
}

}  // namespace
}  // namespace tarnwell::runner_impl
