/*
 * Tests the rteval runner's free functions. build_command turns an environment map and the load
 * and measurement CPU lists into rteval's argv. hint_provider adds trace arguments, and
 * definition() supplies the env defaults and the artifact staging rule. edit_rteval_config asks
 * the context to edit /etc/rteval.conf, validate_measurement_module checks a module name against
 * tracer lists under a given root, and init_rteval_in_home creates a .rteval directory. The
 * config-edit tests replace the context's log and apply_config_ops with recorders, so the
 * requested edits can be inspected without touching the real file. One test forwards the recorded
 * call to the real editor, pointed at a temporary copy.
 */
#include "runner_impl/standard_runners/rteval_runner.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/runner_context.hpp"
#include "shared/regex.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl::standard_runners::rteval {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the argv table. name also becomes the gtest test name, so it may hold only identifier
// characters. env is passed to build_command exactly as given, and argv must match element for
// element, in order.
struct CommandCase {
  const char* name;
  shared::EnvMap env;
  std::vector<int32_t> loads;
  std::vector<int32_t> measurement;
  std::vector<std::string> argv;
};

// gtest prints a failing parameter through this overload, so a failure names its case instead of
// dumping the struct.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
  return os << c.name;
}

class RtevalCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RtevalCommandTest, BuildsArgumentList) {
  const CommandCase& c = GetParam();
  // Comparing whole vectors means a misplaced option fails just like a missing or extra one.
  EXPECT_EQ(build_command(c.env, c.loads, c.measurement), c.argv);
}

// The runner's defaults as the engine would pass them.
shared::EnvMap defaults(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  // Starts from the definition's own defaults and lets each case override single keys. Compared
  // with an empty map, the only argv difference in the table is --timerlat-stoptrace=150;
  // --duration 1h appears either way.
  shared::EnvMap env = definition().env_defaults;
  for (const auto& [k, v] : extra) {
    env[k] = v;
  }
  return env;
}

// The table fixes the argv order: rteval, -v, --onlyload or --noload, --duration, --loads-cpulist,
// --measurement-cpulist, the module options, then EXTRA_ARGS. CPU lists are written as ranges, so
// {0, 1, 2, 5} becomes "0-2,5", and an empty list drops its option. ONLYLOAD drops the measurement
// list and the module options, and NOLOADS drops the load list. Module names match
// case-insensitively. An unset cyclictest threshold becomes 150, while an empty one is passed as
// empty. An empty timerlat threshold removes the stoptrace option, and a module other than these
// two gets only its interval.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtevalCommandTest,
    ::testing::Values(
        CommandCase{"defaults",
                    defaults({}),
                    {2, 3},
                    {4, 5},
                    {"rteval", "--duration", "1h", "--loads-cpulist", "2-3",
                     "--measurement-cpulist", "4-5", "--timerlat-stoptrace=150"}},
        CommandCase{"nothing_set_at_all",
                    {},
                    {0, 1, 2, 5},
                    {7},
                    {"rteval", "--duration", "1h", "--loads-cpulist", "0-2,5",
                     "--measurement-cpulist", "7"}},
        CommandCase{"onlyload_drops_measurement_and_module_options",
                    defaults({{"ONLYLOAD", "y"}, {"INTERVAL", "100"}, {"VERBOSE", "y"}}),
                    {2, 3},
                    {4, 5},
                    {"rteval", "-v", "--onlyload", "--duration", "1h", "--loads-cpulist", "2-3"}},
        CommandCase{"noloads_with_no_measurement_cpus",
                    defaults({{"NOLOADS", "y"}}),
                    {2, 3},
                    {},
                    {"rteval", "--noload", "--duration", "1h", "--timerlat-stoptrace=150"}},
        CommandCase{"cyclictest_threshold_unset_defaults_to_150",
                    {{"MEASUREMENT_MODULE", "CyclicTest"}, {"DURATION", "5m"}},
                    {},
                    {1},
                    {"rteval", "--duration", "5m", "--measurement-cpulist", "1",
                     "--cyclictest-threshold=150"}},
        CommandCase{"cyclictest_empty_threshold_passed_empty",
                    defaults({{"MEASUREMENT_MODULE", "cyclictest"}, {"THRESHOLD", ""}}),
                    {},
                    {1},
                    {"rteval", "--duration", "1h", "--measurement-cpulist", "1",
                     "--cyclictest-threshold="}},
        CommandCase{"timerlat_empty_threshold_no_stoptrace",
                    defaults({{"THRESHOLD", ""}}),
                    {},
                    {1},
                    {"rteval", "--duration", "1h", "--measurement-cpulist", "1"}},
        CommandCase{"module_options_in_fixed_order",
                    defaults({{"MEASUREMENT_MODULE", "Cyclictest"},
                              {"THRESHOLD", "80"},
                              {"PRIORITY", "95"},
                              {"INTERVAL", "100"},
                              {"BUCKETS", "2000"}}),
                    {},
                    {3},
                    {"rteval", "--duration", "1h", "--measurement-cpulist", "3",
                     "--cyclictest-threshold=80", "--cyclictest-interval=100",
                     "--cyclictest-buckets=2000", "--cyclictest-priority=95"}},
        CommandCase{"other_module_gets_no_threshold_option",
                    defaults({{"MEASUREMENT_MODULE", "sysstat"}, {"INTERVAL", "5"}}),
                    {},
                    {},
                    {"rteval", "--duration", "1h", "--sysstat-interval=5"}},
        CommandCase{"verbose_must_be_exactly_y_and_empty_duration_kept",
                    defaults({{"VERBOSE", "yes"}, {"DURATION", ""}}),
                    {},
                    {},
                    {"rteval", "--duration", "", "--timerlat-stoptrace=150"}},
        CommandCase{"extra_args_split_like_a_shell",
                    defaults({{"EXTRA_ARGS", R"(--annotate "two words" it\'s)"}}),
                    {},
                    {},
                    {"rteval", "--duration", "1h", "--timerlat-stoptrace=150", "--annotate",
                     "two words", "it's"}},
        CommandCase{"unsplittable_extra_args_add_nothing",
                    defaults({{"EXTRA_ARGS", "--x 'open"}}),
                    {},
                    {},
                    {"rteval", "--duration", "1h", "--timerlat-stoptrace=150"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Unlike build_command, which accepts "CyclicTest", this matches the module name case-sensitively.
// Only "timerlat" with a non-empty threshold yields the trace path argument.
TEST(RtevalHintProviderTest, OnlyTimerlatWithThreshold) {
  EXPECT_THAT(hint_provider("timerlat", "150", "/a/hint-trace-x.dat"),
              ElementsAre("--timerlat-trace=/a/hint-trace-x.dat"));
  EXPECT_THAT(hint_provider("timerlat", "", "/a/t.dat"), IsEmpty());
  EXPECT_THAT(hint_provider("TimerLat", "150", "/a/t.dat"), IsEmpty());
  EXPECT_THAT(hint_provider("cyclictest", "150", "/a/t.dat"), IsEmpty());
}

// The pattern is applied with search, not a full match. Refusing the .tar.bz2 name therefore shows
// the pattern anchors its end, and refusing the shorter digit group shows that group's length is
// fixed.
TEST(RtevalDefinitionTest, StagingPatternSelectsResultDirectories) {
  const auto def = definition();
  ASSERT_TRUE(def.artifact_staging.has_value());
  ASSERT_EQ(def.artifact_staging->rules.size(), 1u);
  auto re = shared::Regex::compile(def.artifact_staging->rules[0].pattern);
  ASSERT_TRUE(re.has_value()) << re.error();
  EXPECT_TRUE(re->search("rteval-20250131-1"));
  EXPECT_TRUE(re->search("rteval-20250131-12"));
  EXPECT_FALSE(re->search("rteval-2025013-1"));
  EXPECT_FALSE(re->search("rteval-20250131-1.tar.bz2"));
}

// A context whose config editor only records what it was asked to do.
struct RecordingContext {
  // Each apply_config_ops request is kept in order as (path, ops), and each log line goes to
  // messages. The lambdas capture this, so a RecordingContext must outlive, and stay at the same
  // address as, every RunnerContext it made.
  std::vector<std::pair<std::string, std::vector<ConfigOp>>> calls;
  std::vector<std::string> messages;
  RunnerContext make(shared::EnvMap env) {
    RunnerContext ctx;
    ctx.env = std::move(env);
    ctx.log = [this](std::string_view m) { messages.emplace_back(m); };
    ctx.apply_config_ops = [this](const std::string& path, const std::vector<ConfigOp>& ops) {
      calls.emplace_back(path, ops);
    };
    return ctx;
  }
};

TEST(RtevalConfigEditTest, ActivatesTrimmedLowerCasedModule) {
  RecordingContext rec;
  // The value is trimmed of spaces and tabs and lowercased before it is put into the regexes and
  // the replacement line.
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", "  TimerLat\t"}}));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].first, "/etc/rteval.conf");
  // A single op scoped to the [measurement] section: the line for the chosen module becomes
  // replace_line, and the other module's line is matched by deactivate_regex.
  const auto expected = nlohmann::json::parse(R"({
    "scope": {"type": "ini_section", "name": "measurement"},
    "match_regex": "^\\s*timerlat:\\s*module\\s*$",
    "replace_line": "timerlat: module",
    "deactivate_regex": "^\\s*cyclictest:\\s*module\\s*$",
    "mode": "activate"})");
  EXPECT_THAT(rec.calls[0].second, ElementsAre(expected));

  rec.calls.clear();
  // The mixed-case cyclictest name swaps the two regexes relative to the timerlat case.
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", "Cyclictest"}}));
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].second.size(), 1u);
  EXPECT_EQ(rec.calls[0].second[0]["match_regex"], "^\\s*cyclictest:\\s*module\\s*$");
  EXPECT_EQ(rec.calls[0].second[0]["deactivate_regex"], "^\\s*timerlat:\\s*module\\s*$");

  // Unicode blanks around the value (a pasted no-break space) are white space as well.
  rec.calls.clear();
  // With a UTF-8 execution charset these escapes become multi-byte sequences, so the trimming has
  // to recognise those code points and not just ASCII blanks.
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", "\u00a0TimerLat\u2003"}}));
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].second.size(), 1u);
  EXPECT_EQ(rec.calls[0].second[0]["replace_line"], "timerlat: module");
}

// Unset, ASCII-blank and Unicode-blank values all produce no apply_config_ops call at all, not a
// call with an empty op list.
TEST(RtevalConfigEditTest, UnsetOrBlankModuleEditsNothing) {
  RecordingContext rec;
  edit_rteval_config(rec.make({}));
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", " \t "}}));
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", "\u00a0\u3000"}}));
  EXPECT_THAT(rec.calls, IsEmpty());
}

// ---- measurement module checks on a fabricated tracefs ------------------------------------------

struct ModuleCase {
  const char* name;
  shared::EnvMap env;
  const char* tracing;  // sys/kernel/tracing/available_tracers; nullptr: absent
  const char* debug;    // sys/kernel/debug/tracing/available_tracers; nullptr: absent
  const char* error;    // nullptr: accepted
};

class RtevalModuleTest : public ::testing::TestWithParam<ModuleCase> {};

// Writes tracer lists only under a temporary root and passes that root in, so the check reads
// root/sys/... and never the real /sys.
TEST_P(RtevalModuleTest, RefusesWhatRtevalOrTheKernelCannotMeasureWith) {
  const ModuleCase& c = GetParam();
  tarnwell::testing::TempDir root;
  const auto put = [&](const char* rel, const char* content) {
    if (content == nullptr)
      return;
    // The TempDir starts empty, so each file's parent directories must exist before the ofstream
    // can create it.
    std::filesystem::create_directories((root.path() / rel).parent_path());
    std::ofstream(root.path() / rel) << content;
  };
  put("sys/kernel/tracing/available_tracers", c.tracing);
  put("sys/kernel/debug/tracing/available_tracers", c.debug);
  const auto valid = validate_measurement_module(c.env, root.path());
  if (c.error == nullptr) {
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only when there is no value.
    EXPECT_TRUE(valid.has_value()) << valid.error().message;
  } else {
    // ASSERT stops the test here, so error() below is never read from a successful result.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().message, c.error);
  }
}

// A misspelt name is refused before any tracer file matters, and cyclictest and ONLYLOAD runs need
// no tracer files. The tracing path is consulted first: in timerlat_not_listed, the debug file
// lists timerlat, but the readable tracing file decides. Matching is by whole entries, so
// timerlat_x does not count. Only when neither file can be read does the message explain how to
// mount tracefs.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtevalModuleTest,
    ::testing::Values(
        ModuleCase{"unset", {}, nullptr, nullptr, nullptr},
        ModuleCase{"cyclictest_needs_no_tracer",
                   {{"MEASUREMENT_MODULE", " CyclicTest"}},
                   nullptr,
                   nullptr,
                   nullptr},
        ModuleCase{"misspelt",
                   {{"MEASUREMENT_MODULE", "cyclictst"}},
                   "timerlat nop\n",
                   nullptr,
                   "Invalid MEASUREMENT_MODULE: 'cyclictst' (rteval measures with timerlat or "
                   "cyclictest)"},
        ModuleCase{"timerlat_listed",
                   {{"MEASUREMENT_MODULE", "timerlat"}},
                   "timerlat osnoise function nop\n",
                   nullptr,
                   nullptr},
        ModuleCase{"timerlat_under_debugfs",
                   {{"MEASUREMENT_MODULE", "TimerLat "}},
                   nullptr,
                   "nop timerlat\n",
                   nullptr},
        // "timerlat_x" or "osnoise" is not the tracer.
        ModuleCase{"timerlat_not_listed",
                   {{"MEASUREMENT_MODULE", "timerlat"}},
                   "blk timerlat_x osnoise nop\n",
                   "timerlat\n",
                   "ERROR: The kernel has no timerlat tracer "
                   "(/sys/kernel/tracing/available_tracers lists: blk timerlat_x osnoise nop); "
                   "use MEASUREMENT_MODULE=cyclictest, or a kernel built with "
                   "CONFIG_TIMERLAT_TRACER"},
        ModuleCase{"tracefs_unreadable",
                   {{"MEASUREMENT_MODULE", "timerlat"}},
                   nullptr,
                   nullptr,
                   "ERROR: The kernel has no timerlat tracer (or none this run can see: neither "
                   "/sys/kernel/tracing/available_tracers nor "
                   "/sys/kernel/debug/tracing/available_tracers can be read; mount tracefs on "
                   "/sys/kernel/tracing); use MEASUREMENT_MODULE=cyclictest"},
        ModuleCase{"only_load_measures_nothing",
                   {{"MEASUREMENT_MODULE", "timerlat"}, {"ONLYLOAD", "y"}},
                   nullptr,
                   nullptr,
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The refused run leaves rteval's own file as it was: no module activated, none deactivated.
TEST(RtevalConfigEditTest, UnknownModuleEditsNothing) {
  RecordingContext rec;
  // validate_measurement_module refuses this same name, and edit_rteval_config makes no request
  // for it either.
  edit_rteval_config(rec.make({{"MEASUREMENT_MODULE", "cyclictst"}}));
  EXPECT_THAT(rec.calls, IsEmpty());
}

TEST(RtevalConfigEditTest, RealEditorSwitchesModuleInCopyOfConfig) {
  tarnwell::testing::TempDir dir;
  const auto conf = dir.path() / "rteval.conf";
  std::ofstream(conf) << "[measurement]\ntimerlat: module\n# cyclictest: module\n";
  std::vector<std::string> messages;
  shared::MessageSink log = [&](std::string_view m) { messages.emplace_back(m); };
  RunnerContext ctx;
  ctx.env = {{"MEASUREMENT_MODULE", "cyclictest"}};
  ctx.log = log;
  std::string asked_path;
  ApplyConfigOpsFn real = make_apply_config_ops(log, false);
  // Records the path the runner asked for, then redirects the real editor to the temporary copy,
  // so /etc is never written.
  ctx.apply_config_ops = [&](const std::string& path, const std::vector<ConfigOp>& ops) {
    asked_path = path;
    real(conf.string(), ops);
  };

  edit_rteval_config(ctx);

  EXPECT_EQ(asked_path, "/etc/rteval.conf");
  // Activation comments out the timerlat line with "# " and uncomments the cyclictest line; the
  // section header is kept.
  EXPECT_EQ(tarnwell::testing::slurp(conf),
            "[measurement]\n# timerlat: module\ncyclictest: module\n");
  // The real editor logs the path it actually wrote, which is the copy and not /etc/rteval.conf.
  EXPECT_THAT(messages, ElementsAre("Updated " + conf.string()));
}

// Neither "a" nor "home" exists beforehand, so every missing parent must be created as well.
TEST(RtevalInitTest, CreatesDotRtevalWithMissingParents) {
  tarnwell::testing::TempDir dir;
  const auto home = dir.path() / "a" / "home";
  RecordingContext rec;
  init_rteval_in_home(rec.make({}), home.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(home / ".rteval"));
  // Running again on an existing directory is quiet.
  init_rteval_in_home(rec.make({}), home.c_str());
  // Neither the first creation nor the repeat logs anything.
  EXPECT_THAT(rec.messages, IsEmpty());
}

TEST(RtevalInitTest, FailureOnlyWarns) {
  tarnwell::testing::TempDir dir;
  const auto home = dir.path() / "file";
  // Home is a regular file, so creating .rteval inside it fails with "Not a directory".
  std::ofstream(home) << "not a directory";
  RecordingContext rec;
  init_rteval_in_home(rec.make({}), home.c_str());
  // The failure reaches the log as a warning with the system's error text; the call returns
  // normally and does not throw.
  EXPECT_THAT(rec.messages, ElementsAre("Warning: could not create " + home.string() +
                                        "/.rteval: Not a directory"));
}

}  // namespace
}  // namespace tarnwell::runner_impl::standard_runners::rteval
