/*
 * Tests the runner test harness: option parsing, the help text, single runs, validate-only and
 * all-mode suites, the final report, the choice of runner command, and run_harness as a whole.
 * Child runs go through a fake runner program linked as "tarnwell" in a temporary bin directory.
 * Beside each configuration, files named <config>.<phase>.out, .rc and optionally .err script what
 * the fake prints and returns for the validate and full phases, and the fake records each argument
 * line in <config>.calls. Output is compared as exact text after normalise() masks start times and
 * durations. HarnessCommand builds example suites in a temporary tree, so the harness never sees
 * examples installed on the host.
 */
#include "runner_impl/test_runner/harness.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/config_files.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl::test_runner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// TARNWELL_SOURCE_DIR is a macro from the build, so the fake runner is taken from the source tree
// wherever the tests run.
const fs::path k_fake_runner = fs::path(TARNWELL_SOURCE_DIR) / "tests/fixtures/fake_runner";

using tarnwell::testing::pod_config;
using tarnwell::testing::write;

std::string plan_block(const json& plan) {
  // Wraps the plan between the markers the harness looks for in child output; dump(2) spreads the
  // JSON over many lines, so the harness has to read the whole block, not one line.
  return "PLAN_JSON_BEGIN\n" + plan.dump(2) + "\nPLAN_JSON_END\n";
}

// A plan as the runner prints it, with the parts the harness reads.
json plan_with(json validation_result, std::string runner = "rteval") {
  // Only runner_name, argv, trace and validation_result are filled. trace.artifact_paths.hint is
  // null, so a configuration with SET_HINT_TRACE=y fails the harness's invariant check against
  // this plan.
  return json{
      {"runner_name", std::move(runner)},
      {"argv",
       {{"tool_argv", {"rteval"}}, {"final_argv", {"rteval"}}, {"prefix_argv", json::array()}}},
      {"trace", {{"historical_enabled", false}, {"artifact_paths", {{"hint", nullptr}}}}},
      {"validation_result", std::move(validation_result)}};
}

// Each warning is a placeholder object; only their count reaches the output, as warnings=N.
json ok_validation(const std::string& fingerprint, int warnings = 0) {
  json w = json::array();
  for (int i = 0; i < warnings; ++i)
    w.push_back({{"code", "W"}, {"message", "m"}, {"hint", nullptr}, {"env_keys", nullptr}});
  return {{"errors", json::array()},
          {"warnings", w},
          {"fingerprint", fingerprint},
          {"supported", true}};
}

// True when `text` is a duration as the harness prints it: digits, a dot, digits, "s".
bool is_duration(std::string_view text) {
  // Example: "1.5s" passes; "1.s", ".5s" and "s" fail the size check, which needs at least a
  // digit, a dot, a digit and the s, and "15s" fails for want of a dot.
  if (text.size() < 4 || !text.ends_with('s'))
    return false;
  text.remove_suffix(1);
  const auto dot = text.find('.');
  // Rejects a leading or trailing dot, so each side of it has at least one digit; a second dot
  // fails the digit loop below.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != dot && (text[i] < '0' || text[i] > '9'))
      return false;
  return true;
}

// Replaces the parts of harness output that change from run to run: the start time and the
// measured durations, written "(1.5s)" or " 1.5s" at the end of a line.
std::string normalise(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // Start and total lines are masked whatever follows their prefix.
    if (line.starts_with("Started at: ")) {
      line = "Started at: <time>";
    } else if (line.starts_with("Total time:   ")) {
      line = "Total time:   <s>";
    } else if (const auto open = line.rfind('(');
               line.ends_with(')') && open != std::string::npos &&
               is_duration(std::string_view(line).substr(open + 1, line.size() - open - 2))) {
      // A parenthesised duration at the end becomes "(<s>)". The text between the brackets is
      // line.size() - open - 2 characters long: for "x (1.5s)", open is 2 and the length is 8 - 2
      // - 2 = 4, which is "1.5s".
      line = line.substr(0, open) + "(<s>)";
    } else if (const auto blank = line.rfind(' ');
               blank != std::string::npos &&
               is_duration(std::string_view(line).substr(blank + 1))) {
      // Otherwise a duration as the last word becomes " <s>": "PASS a.yaml 4.0s" turns into "PASS
      // a.yaml <s>". A line ending "(exit 3)" has "3)" as its last word and stays unchanged.
      line = line.substr(0, blank) + " <s>";
    }
    // getline drops the newline, so one is added back after every line, even a last line that had
    // none.
    out += line + "\n";
  }
  return out;
}

// ---- Options and help -------------------------------------------------------------------------

TEST(ParseHarnessArgs, ValueOptionsFlagsAndTrailingOptions) {
  // Each expected value starts from the defaults and changes only the fields its case is meant to
  // set.
  const HarnessOptions defaults;
  HarnessOptions everything;
  everything.runners = "a,b";
  everything.suite = "trace";
  everything.mode = "all";
  everything.config_dir = "/c";
  everything.config_name = "n.yaml";
  everything.output_dir = "/o";
  everything.list = true;
  everything.no_color = true;
  HarnessOptions mode_kept = defaults;
  mode_kept.mode = "all";
  HarnessOptions dir_is_flag = defaults;
  // A value option takes the next word even when it looks like a flag, so "--list" becomes the
  // output directory and the list flag stays off.
  dir_is_flag.output_dir = "--list";
  HarnessOptions empty_runners = defaults;
  // An empty value is kept as given rather than ignored.
  empty_runners.runners = "";

  struct Case {
    std::vector<std::string> args;
    HarnessOptions expected;
  };
  // A trailing option with no value behaves two ways: a trailing --config-name or --config-dir
  // drops what was set before, while a trailing --mode keeps its earlier value. In the last case,
  // the stray word, the upper-case --MODE and the --mode=all form are all ignored.
  const Case cases[] = {
      {{}, defaults},
      {{"--runners", "a,b", "--suite", "trace", "--mode", "all", "--config-dir", "/c",
        "--config-name", "n.yaml", "--output-dir", "/o", "--list", "--no-color"},
       everything},
      {{"--config-name", "a.yaml", "--config-dir", "/c", "--config-name"},
       [] {
         HarnessOptions o;
         o.config_dir = "/c";
         return o;
       }()},
      {{"--config-dir", "/c", "--config-dir"}, defaults},
      {{"--mode", "all", "--mode"}, mode_kept},
      {{"--output-dir", "--list"}, dir_is_flag},
      {{"--runners", "", "stray", "--MODE", "all", "--mode=all"}, empty_runners},
  };
  for (const auto& c : cases) {
    std::string label;
    // Each argument is shown in brackets, so an empty one appears as [] in a failure message.
    for (const auto& a : c.args)
      label += "[" + a + "] ";
    EXPECT_TRUE(parse_harness_args(c.args) == c.expected) << label;
  }
}

TEST(RunHarness, HelpAnywhereWinsAndPrintsTheWholeText) {
  std::ostringstream out;
  // --help wins even where --mode would take it as its value, and even with an unknown runner
  // named; {} is a default HarnessHost since nothing runs.
  EXPECT_EQ(run_harness({"--mode", "--help", "--runners", "nope"}, {}, out), 0);
  EXPECT_EQ(out.str(),
            "Test runner for application runners (integration only)\n"
            "\n"
            "Usage:\n"
            "  runner test [--runners all|rteval,stress_ng] [--suite all|trace|non-trace] [--mode "
            "validate|all] \\\n"
            "              [--config-dir /path/to/yaml_examples]\n"
            "              [--config-name <file.yaml>] [--list]\n"
            "              [--output-dir /path/to/output] [--no-color]\n"
            "\n"
            "Options:\n"
            "  --config-dir <DIR>     Base directory containing runner suites "
            "(yaml_examples/*/test_config_examples)\n"
            "  --output-dir <DIR>     Directory for test output (default: /tmp/test-output)\n"
            "  --runners <LIST>       Comma list of runners to execute, or 'all' to auto-discover "
            "(default: rteval)\n"
            "  --suite <SUITE>        all|trace|non-trace (default: all)\n"
            "  --mode <MODE>          validate|all (default: validate)\n"
            "  --list                 List runnable configs after filters and exit\n"
            "  --config-name <NAME>   Limit to a specific config filename (basename match)\n"
            "  --no-color             Disable colored output\n"
            "  -h, --help             Show this help message and exit\n");
  std::ostringstream short_flag;
  EXPECT_EQ(run_harness({"-h"}, {}, short_flag), 0);
  // -h gives the same text, byte for byte.
  EXPECT_EQ(short_flag.str(), out.str());
}

// ---- Child runs through the fake runner -------------------------------------------------------

// A directory holding a "tarnwell" that is the fake runner, and configuration files whose
// behaviour under the fake runner is prepared beside them.
class FakeRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links the fake runner as bin/tarnwell, so the harness sees the name tarnwell while the fake
    // program runs.
    fs::create_directories(bin());
    fs::create_symlink(k_fake_runner, bin() / "tarnwell");
  }
  fs::path bin() const { return m_tmp.path() / "bin"; }
  // The program path followed by the "runner" subcommand; the harness appends the runner name,
  // --config and --output-dir, as the recorded calls show.
  RunnerCommand cmd() const { return {(bin() / "tarnwell").string(), "runner"}; }
  std::string out_dir() const { return (m_tmp.path() / "out").string(); }

  // A configuration in `dir` with the given env and the fake runner's scripted behaviour.
  std::string config(const fs::path& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const fs::path p = dir / name;
    // The env pairs are written into the configuration, where the harness reads settings such as
    // SET_HIST_TRACE and SET_HINT_TRACE for its own checks.
    write(p, pod_config(env));
    return p.string();
  }
  static void script(const std::string& config, const std::string& phase, const std::string& out,
                     const std::string& rc = "0", const std::string& err = "") {
    // The sidecar files are keyed by config path and phase ("validate" or "full"). .out is what
    // the fake prints and .rc its exit code, where "kill" ends up as exit code -1. .err is written
    // only when the text is non-empty.
    write(config + "." + phase + ".out", out);
    write(config + "." + phase + ".rc", rc);
    if (!err.empty())
      write(config + "." + phase + ".err", err);
  }
  static std::vector<std::string> calls(const std::string& config) {
    std::vector<std::string> lines;
    // A config that was never run has no .calls file; the stream then fails to open and the list
    // comes back empty.
    std::ifstream in(config + ".calls");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  fs::path configs() const { return m_tmp.path() / "configs"; }
  testing::TempDir m_tmp;
};

TEST_F(FakeRunner, SingleConfigPrintsCommandOutputAndVerdict) {
  const std::string c = config(configs(), "a.yaml");
  // Exit code 10 and a line on stderr: the captured output joins stdout and then stderr, and 10
  // brings the performance-issues warning instead of a failure.
  script(c, "full", "line one\n", "10", "on stderr\n");
  std::ostringstream out;
  const RunOutput r = run_single_config(out, cmd(), "rteval", c, out_dir(), true);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.output, "line one\non stderr\n");
  // The 40 dashes are the separator printed before the child's output.
  EXPECT_EQ(normalise(out.str()), "\n--- Full workload: a.yaml\nConfig path: " + c +
                                      "\nStarted at: <time>\nExecuting command:\n" + cmd()[0] +
                                      " runner rteval --config " + c + " --output-dir " +
                                      out_dir() + "\n" + std::string(40, '-') +
                                      "\nline one\non stderr\n\n" +
                                      "WARNING: Test completed with performance issues detected\n");
  EXPECT_THAT(calls(c), ElementsAre("runner rteval --config " + c + " --output-dir " + out_dir()));

  std::ostringstream failed;
  // A program that cannot start gives exit code -1 and an output naming E_SUBPROCESS_FAILED with
  // the system's error text.
  const RunOutput missing =
      run_single_config(failed, {"/nonexistent/tarnwell", "runner"}, "rteval", c, out_dir(), false);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.output, "E_SUBPROCESS_FAILED: No such file or directory");
  EXPECT_THAT(failed.str(), HasSubstr("\nERROR: Error running test: No such file or directory\n"));
}

TEST_F(FakeRunner, ValidateSuiteStatusesAndTotals) {
  const auto d = configs();
  const std::string ok = config(d, "a_ok.yaml");
  // The plan follows other log lines, with two warnings: reported OK with its fingerprint and
  // warnings=2.
  script(ok, "validate", "log\n" + plan_block(plan_with(ok_validation("abc", 2))), "0");
  const std::string unsupported = config(d, "b_unsupported.yaml");
  json v = ok_validation("f1");
  // supported=false with exit code 0 is NOT_SUPPORTED; errors is empty, so the first error is
  // E_VALIDATION_NOT_SUPPORTED.
  v["supported"] = false;
  script(unsupported, "validate", plan_block(plan_with(v)), "0");
  const std::string with_code = config(d, "c_errors.yaml");
  v = ok_validation("f2");
  // With coded errors, the first code becomes first_error.
  v["errors"] = {{{"code", "E_EMPTY_TOOL_ARGV"}}, {{"code", "E_OTHER"}}};
  script(with_code, "validate", plan_block(plan_with(v)), "1");
  const std::string without_code = config(d, "d_errors.yaml");
  // An error whose code is a number rather than a string is reported as E_VALIDATION_FAILED.
  v["errors"] = {{{"code", 7}}};
  script(without_code, "validate", plan_block(plan_with(v)), "1");
  const std::string broken = config(d, "e_broken.yaml");
  // No plan on stdout and exit code 2: INVALID with E_PARSE_PLAN_JSON.
  script(broken, "validate", "", "2",
         "Unknown environment variable(s): EVENT (did you mean: EVENTS)\n");
  const std::string last_line = config(d, "f_last_line.yaml");
  // No markers, only single-line JSON as the last line: the harness reads that last line as the
  // plan, so this one is OK.
  script(last_line, "validate", "noise\n" + plan_with(ok_validation("fp")).dump() + "\n", "0");
  const std::string killed = config(d, "g_killed.yaml");
  // Killed after printing a whole plan: still OK in the suite output, so the status comes from the
  // plan, while the exit code is -1, as checked further down.
  script(killed, "validate", plan_block(plan_with(ok_validation("k"))), "kill");

  std::ostringstream out;
  EXPECT_TRUE(run_validate_only_suite(
      out, cmd(), "rteval", {ok, unsupported, with_code, without_code, broken, last_line, killed},
      out_dir()));
  // Lines follow the order of the list given, and the total counts OK, INVALID and NOT_SUPPORTED
  // separately.
  EXPECT_EQ(out.str(),
            "OK a_ok.yaml fingerprint=abc warnings=2\n"
            "NOT_SUPPORTED b_unsupported.yaml first_error=E_VALIDATION_NOT_SUPPORTED\n"
            "INVALID c_errors.yaml errors=1 first_error=E_EMPTY_TOOL_ARGV\n"
            "INVALID d_errors.yaml errors=1 first_error=E_VALIDATION_FAILED\n"
            "INVALID e_broken.yaml errors=1 first_error=E_PARSE_PLAN_JSON\n"
            "OK f_last_line.yaml fingerprint=fp warnings=0\n"
            "OK g_killed.yaml fingerprint=k warnings=0\n"
            "Total: 7  OK: 3  INVALID: 3  NOT_SUPPORTED: 1\n");
  // Validate-only appends --validate-only --plan-json after the arguments a full run uses.
  EXPECT_THAT(calls(ok), ElementsAre("runner rteval --config " + ok + " --output-dir " + out_dir() +
                                     " --validate-only --plan-json"));

  // Called directly, the killed child reports exit code -1, although the suite printed it as OK.
  const ValidateResult r = run_validate_only_config(cmd(), "rteval", killed, out_dir());
  EXPECT_EQ(r.exit_code, -1);
  const ValidateResult coded = run_validate_only_config(cmd(), "rteval", with_code, out_dir());
  EXPECT_EQ(coded.exit_code, 1);
  EXPECT_EQ(coded.fingerprint, "f2");
  // A command that cannot start is INVALID with E_SUBPROCESS_FAILED and exit code -1.
  const ValidateResult no_start =
      run_validate_only_config({"/nonexistent/tarnwell"}, "rteval", ok, out_dir());
  EXPECT_EQ(no_start.status, "INVALID");
  EXPECT_EQ(no_start.first_error, "E_SUBPROCESS_FAILED");
  EXPECT_EQ(no_start.exit_code, -1);

  std::ostringstream fine;
  // Two OK results make the suite return false, so the true above means at least one configuration
  // was not OK.
  EXPECT_FALSE(run_validate_only_suite(fine, cmd(), "rteval", {ok, last_line}, out_dir()));
}

TEST_F(FakeRunner, AllModeJudgesEveryConfigurationAndGoesOn) {
  const auto d = configs();
  const std::string ok_plan = plan_block(plan_with(ok_validation("x")));
  const std::string passes = config(d, "a_pass.yaml");
  script(passes, "validate", ok_plan, "10");  // a spike while validating is not a spike
  script(passes, "full", "ran\n");
  const std::string spike = config(d, "b_spike.yaml");
  script(spike, "validate", ok_plan);
  // A full run with exit code 10 counts as a pass with a spike.
  script(spike, "full", "rtla timerlat hit stop tracing\n", "10");
  const std::string validate_fails = config(d, "c_validate_fails.yaml");
  // Validation fails with exit code 2 and no plan, so the full run is skipped, as calls() confirms
  // below.
  script(validate_fails, "validate", "Config file not found: x\n", "2");
  // SET_HINT_TRACE=y against a plan whose hint is null fails the invariant check after validation,
  // so no full run happens here either.
  const std::string hint_null = config(d, "d_hint.yaml", {{"SET_HINT_TRACE", "y"}});
  script(hint_null, "validate", ok_plan);
  const std::string full_fails = config(d, "e_full_fails.yaml");
  script(full_fails, "validate", ok_plan);
  script(full_fails, "full", "", "3");
  const std::string killed = config(d, "f_killed.yaml");
  script(killed, "validate", "no plan at all\n");  // no plan: invariants are skipped
  script(killed, "full", "", "kill");
  const fs::path run = m_tmp.path() / "run";
  // Tracing is on, and the full output names the run log; the analysis directory beside that log
  // holds the data file and the metadata, so the artifact check passes.
  const std::string traced = config(d, "trace_g_ok.yaml", {{"SET_HIST_TRACE", "y"}});
  script(traced, "validate", ok_plan);
  script(traced, "full", "Storing log files at " + (run / "rteval-runner.log").string() + "\n");
  write(run / "analysis" / "historical-trace-rteval.data", "d");
  write(run / "analysis" / "trace-metadata.json",
        R"({"schema_version": 1, "mode": "run", "timestamp_utc": "t"})");
  // "yes" also turns tracing on here, and output without "Storing log files at" fails the artifact
  // check.
  const std::string untraced = config(d, "trace_h_missing.yaml", {{"SET_HIST_TRACE", "yes"}});
  script(untraced, "validate", ok_plan);
  script(untraced, "full", "nothing here\n");

  std::ostringstream out;
  const SuiteResult suite = run_all_mode_suite(
      out, cmd(), "rteval",
      {passes, spike, validate_fails, hint_null, full_fails, killed, traced, untraced}, out_dir());
  struct Expected {
    const char* name;
    bool passed, spike;
    std::optional<std::string> error;
  };
  const Expected expected[] = {
      {"a_pass.yaml", true, false, std::nullopt},
      {"b_spike.yaml", true, true, std::nullopt},
      {"c_validate_fails.yaml", false, false, "Validate-only failed (exit 2)"},
      {"d_hint.yaml", false, false,
       "INVARIANT: SET_HINT_TRACE=y but trace.artifact_paths.hint is null in plan JSON"},
      {"e_full_fails.yaml", false, false, "Full workload failed (exit 3)"},
      {"f_killed.yaml", false, false, "Full workload failed (exit -1)"},
      {"trace_g_ok.yaml", true, false, std::nullopt},
      {"trace_h_missing.yaml", false, false,
       "Trace artifact validation failed: Unable to locate run log path in output (missing "
       "'Storing log files at ...')"},
  };
  // ASSERT keeps the index loop below within both arrays.
  ASSERT_EQ(suite.results.size(), std::size(expected));
  EXPECT_EQ(suite.runner, "rteval");
  for (std::size_t i = 0; i < suite.results.size(); ++i) {
    const ConfigResult& r = suite.results[i];
    EXPECT_EQ(r.name, expected[i].name);
    EXPECT_EQ(r.passed, expected[i].passed) << r.name;
    EXPECT_EQ(r.spike, expected[i].spike) << r.name;
    EXPECT_EQ(r.error, expected[i].error) << r.name;
    // full_seconds stays 0 only at indexes 2 and 3, the two configurations that never reached a
    // full run; the killed one at index 5 did start one.
    EXPECT_EQ(r.full_seconds == 0, i == 2 || i == 3) << r.name;
  }
  // Configurations that failed before step 2 never had a full run.
  EXPECT_EQ(calls(validate_fails).size(), 1u);
  EXPECT_EQ(calls(hint_null).size(), 1u);
  // The killed configuration ran both steps, validation and then the full run that was killed.
  EXPECT_EQ(calls(killed).size(), 2u);

  const std::string text = normalise(out.str());
  // 8 is the number of configurations given, and 60 asterisks pad each test's banner.
  EXPECT_THAT(text, StartsWith("\n--- Running 8 tests for rteval\n\n*** rteval Test 1/8 " +
                               std::string(60, '*') + "\n\n--- Step 1: Performing validate-only"));
  EXPECT_THAT(text, HasSubstr("ERROR: Validate-only step failed. Skipping full test since the "
                              "framework appears to be broken.\n"));
  EXPECT_THAT(text,
              HasSubstr("ERROR: Plan-JSON invariant check failed: INVARIANT: SET_HINT_TRACE=y "
                        "but trace.artifact_paths.hint is null in plan JSON\n"));
  EXPECT_THAT(text, HasSubstr("ERROR: Unable to locate run log path in output"));
  EXPECT_THAT(text,
              HasSubstr("\n=== Test Results: rteval ===\n"
                        "  PASS        a_pass.yaml (<s>)\n"
                        "  PASS (spike) b_spike.yaml (<s>)\n"
                        "  FAIL        c_validate_fails.yaml -- Validate-only failed (exit 2)\n"));
  // Passed counts the spike run as well: three passes, one of them with a spike.
  EXPECT_THAT(text, HasSubstr("\n=== Test Summary: rteval ===\nTotal tests:  8\nPassed:       3\n"
                              "Failed:       5\nPerf spikes:  1\nTotal time:   <s>\n"));
}

TEST(PrintFinalReport, PerSuiteLinesSummaryAndTotalOnlyForSeveralSuites) {
  // Each row gives a name, an optional error, two durations, passed and spike; the suite's last
  // value is its total time. A row's printed time is the sum of its two durations, e.g. 0.5 + 2.0
  // printed as 2.5s.
  SuiteResult rteval{
      "rteval",
      {{"a.yaml", std::nullopt, 0.2, 1.0, true, false},
       {"b_with_a_rather_long_name_for_the_column.yaml", std::nullopt, 0.5, 2.0, true, true},
       {"c.yaml", "Full workload failed (exit 3)", 0.5, 0.5, false, false},
       {"d.yaml", std::nullopt, 0.5, 0, false, false}},
      12.34};
  SuiteResult stress{"stress_ng", {{"s.yaml", std::nullopt, 1.0, 3.0, true, false}}, 4.0};
  const std::string eq(70, '='), dash(70, '-');

  std::ostringstream one;
  // With a single suite there is no TOTAL line and no second dash rule before the closing equals
  // rule.
  print_final_report(one, {stress});
  EXPECT_EQ(one.str(), "\n" + eq + "\n=== Final Results ===\n" + eq +
                           "\n\n  [stress_ng] 1 configs:\n"
                           "    PASS          s.yaml                                   4.0s\n"
                           "\n" +
                           dash +
                           "\n=== Summary ===\n"
                           "  PASS  stress_ng        1/1 passed, 0 failed, 0 spikes (4.0s)\n" +
                           eq + "\n");

  std::ostringstream two;
  print_final_report(two, {rteval, stress});
  // A name longer than the column pushes its time right after one space, and a failed row with no
  // error text prints "unknown error". The suite time 12.34 prints as 12.3s, and TOTAL adds 12.34
  // + 4.0 = 16.34, printed 16.3s.
  EXPECT_EQ(two.str(),
            "\n" + eq + "\n=== Final Results ===\n" + eq +
                "\n\n  [rteval] 4 configs:\n"
                "    PASS          a.yaml                                   1.2s\n"
                "    PASS (spike)  b_with_a_rather_long_name_for_the_column.yaml 2.5s\n"
                "    FAIL          c.yaml                                   -- Full workload "
                "failed (exit 3)\n"
                "    FAIL          d.yaml                                   -- unknown error\n"
                "\n  [stress_ng] 1 configs:\n"
                "    PASS          s.yaml                                   4.0s\n"
                "\n" +
                dash +
                "\n=== Summary ===\n"
                "  FAIL  rteval           2/4 passed, 2 failed, 1 spikes (12.3s)\n"
                "  PASS  stress_ng        1/1 passed, 0 failed, 0 spikes (4.0s)\n" +
                dash + "\n  FAIL  TOTAL            3/5 passed, 2 failed, 1 spikes (16.3s)\n" + eq +
                "\n");
}

// ---- The whole command ------------------------------------------------------------------------

TEST(ChooseRunnerCommand, ExecutableThenNeighboursThenPath) {
  testing::TempDir tmp;
  const fs::path t = tmp.path();
  write(t / "build" / "tarnwell", "");
  write(t / "build" / "tests" / "unit_test", "");
  write(t / "other" / "sub" / "prog", "");
  write(t / "onpath" / "tarnwell", "");
  fs::create_directories(t / "dironpath" / "tarnwell");
  // PATH lists a missing directory, then one where tarnwell is a directory, then one holding a
  // regular file; only the last one counts.
  const std::string path_var =
      (t / "nothing").string() + ":" + (t / "dironpath").string() + ":" + (t / "onpath").string();
  struct Case {
    const char* label;
    HarnessHost host;
    std::string expected;
  };
  // Preference runs from an executable named like tarnwell (tarnwell.exe counts, and it need not
  // exist), to tarnwell beside the executable, to one directory up, to the first regular file on
  // PATH, and finally to the bare name.
  const Case cases[] = {
      {"the running tarnwell",
       {t / "x" / "tarnwell.exe", path_var},
       (t / "x/tarnwell.exe").string()},
      {"beside the executable", {t / "build" / "prog", path_var}, (t / "build/tarnwell").string()},
      {"one directory up",
       {t / "build" / "tests" / "unit_test", path_var},
       (t / "build/tarnwell").string()},
      {"first regular file on PATH",
       {t / "other" / "sub" / "prog", path_var},
       (t / "onpath/tarnwell").string()},
      {"unknown executable", {std::nullopt, path_var}, (t / "onpath/tarnwell").string()},
      {"nothing found", {std::nullopt, (t / "nothing").string()}, "tarnwell"},
      {"no PATH", {std::nullopt, std::nullopt}, "tarnwell"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_runner_command(c.host), (RunnerCommand{c.expected, "runner"})) << c.label;
}

// The fake tarnwell in build/, example suites beside it as in a build tree.
class HarnessCommand : public FakeRunner {
 protected:
  void SetUp() override {
    FakeRunner::SetUp();
    // Two rteval configs and one stress-ng config one directory deeper, each scripted to validate
    // with fingerprint f and to finish its full run with "done".
    const std::string ok = plan_block(plan_with(ok_validation("f")));
    for (const char* name : {"a.yaml", "trace_min.yaml"}) {
      const std::string c = config(examples("rteval"), name);
      script(c, "validate", ok);
      script(c, "full", "done\n");
    }
    // The suite directory is named stress-ng while the runner is stress_ng; the tests expect the
    // harness to map one to the other and to search subdirectories.
    const std::string s = config(examples("stress-ng") / "nested", "a.yaml");
    script(s, "validate", ok);
    script(s, "full", "done\n");
  }
  fs::path examples(const std::string& runner) const {
    return m_tmp.path() / "examples" / "runner" / runner / "test_config_examples";
  }
  // Never the host's installed examples: the suites are exactly the ones made here.
  HarnessHost host() const {
    // The executable is in bin/, there is no PATH, and the examples location does not exist.
    return {bin() / "tarnwell", std::nullopt, m_tmp.path() / "not-installed"};
  }
  int run(std::vector<std::string> args, std::string& text) {
    // Every call writes into the fixture's output directory rather than the default
    // /tmp/test-output.
    args.insert(args.end(), {"--output-dir", out_dir()});
    std::ostringstream out;
    const int status = run_harness(args, host(), out);
    text = out.str();
    return status;
  }
  // The harness's first line names the command it picked, here bin/tarnwell found through the
  // executable's own name.
  std::string using_line() const { return "Using runner command: " + cmd()[0] + " runner\n"; }
};

TEST_F(HarnessCommand, RunnerListIsTrimmedAndRunInNameOrder) {
  std::string text;
  // Spaces and empty items are dropped, and rteval is listed before stress_ng, so runners go in
  // name order rather than the order given.
  EXPECT_EQ(run({"--runners", " stress_ng , ,rteval ", "--list"}, text), 0);
  EXPECT_EQ(text, using_line() + "Configs for runner rteval (2 found):\n- " +
                      (examples("rteval") / "a.yaml").string() + "\n- " +
                      (examples("rteval") / "trace_min.yaml").string() +
                      "\nConfigs for runner stress_ng (1 found):\n- " +
                      (examples("stress-ng") / "nested/a.yaml").string() + "\n");
}

TEST_F(HarnessCommand, FiltersAndNothingToDo) {
  std::string text;
  // --suite trace keeps only trace_min.yaml here; stress_ng is left with none and does not appear
  // at all.
  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--suite", "trace", "--list"}, text), 0);
  EXPECT_EQ(text, using_line() + "Configs for runner rteval (1 found):\n- " +
                      (examples("rteval") / "trace_min.yaml").string() + "\n");

  // --config-name matches the base name, even for a file in a subdirectory.
  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--config-name", "a.yaml", "--list"}, text), 0);
  EXPECT_THAT(text, HasSubstr("Configs for runner rteval (1 found):\n"));
  EXPECT_THAT(text, HasSubstr("Configs for runner stress_ng (1 found):\n"));

  // The match is case sensitive, so A.yaml finds nothing; with or without --list the harness says
  // so and exits 0.
  for (const auto& extra : {std::vector<std::string>{"--list"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"--config-name", "A.yaml"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(run(args, text), 0);
    EXPECT_EQ(text, using_line() + "No runnable configs after applying filters; nothing to do.\n");
  }
}

TEST_F(HarnessCommand, MissingSuitesAreUsageErrors) {
  std::string text;
  // The first unknown runner ends the command with status 2 and nothing is run; zzz is never
  // mentioned.
  EXPECT_EQ(run({"--runners", "rteval,nope,zzz"}, text), 2);
  EXPECT_EQ(text, using_line() + "Error: Could not find configs for runner nope\n");

  const std::string empty = (m_tmp.path() / "empty").string();
  fs::create_directories(empty);
  // "All" in any letter case means discovery; an empty directory holds no suites, which is a usage
  // error.
  EXPECT_EQ(run({"--runners", "All", "--config-dir", empty}, text), 2);
  EXPECT_EQ(text, using_line() + "Error: Could not find any runner suites under " + empty + "\n");
}

TEST_F(HarnessCommand, ValidateModeOverDiscoveredSuites) {
  // An empty suite directory is reported as skipped, not as an error.
  fs::create_directories(m_tmp.path() / "examples" / "runner" / "idle" / "test_config_examples");
  std::string text;
  EXPECT_EQ(
      run({"--runners", "ALL", "--config-dir", (m_tmp.path() / "examples/runner").string()}, text),
      0);
  // Each suite prints its own lines and its own total, and the output directory gets one
  // subdirectory per runner name.
  EXPECT_EQ(text, using_line() +
                      "OK a.yaml fingerprint=f warnings=0\n"
                      "OK trace_min.yaml fingerprint=f warnings=0\n"
                      "Total: 2  OK: 2  INVALID: 0  NOT_SUPPORTED: 0\n"
                      "OK a.yaml fingerprint=f warnings=0\n"
                      "Total: 1  OK: 1  INVALID: 0  NOT_SUPPORTED: 0\n"
                      "Skipped runners with no configs: idle\n");
  EXPECT_TRUE(fs::is_directory(out_dir() + "/rteval"));
  EXPECT_TRUE(fs::is_directory(out_dir() + "/stress_ng"));

  json v = ok_validation("f");
  v["supported"] = false;
  script((examples("rteval") / "a.yaml").string(), "validate", plan_block(plan_with(v)));
  // A single NOT_SUPPORTED result makes validate mode return 1, and validate mode prints no final
  // report.
  EXPECT_EQ(run({}, text), 1);  // default runner rteval, validate mode
  EXPECT_THAT(text, HasSubstr("NOT_SUPPORTED a.yaml first_error=E_VALIDATION_NOT_SUPPORTED\n"));
  EXPECT_THAT(text, Not(HasSubstr("Final Results")));
}

TEST_F(HarnessCommand, AllModeEndsWithTheFinalReport) {
  std::string text;
  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--mode", "all"}, text), 0);
  const std::string eq(70, '=');
  EXPECT_THAT(normalise(text),
              HasSubstr("\n" + eq + "\n=== Final Results ===\n" + eq +
                        "\n\n  [rteval] 2 configs:\n"
                        "    PASS          a.yaml                                   <s>\n"
                        "    PASS          trace_min.yaml                           <s>\n"
                        "\n  [stress_ng] 1 configs:\n"
                        "    PASS          a.yaml                                   <s>\n"));
  EXPECT_THAT(normalise(text),
              HasSubstr("  PASS  TOTAL            3/3 passed, 0 failed, 0 spikes"));

  script((examples("stress-ng") / "nested/a.yaml").string(), "full", "", "1");
  // One failing config gives status 1, and a single suite prints no TOTAL line.
  EXPECT_EQ(run({"--runners", "stress_ng", "--mode", "all"}, text), 1);
  EXPECT_THAT(text, HasSubstr("  FAIL  stress_ng        0/1 passed, 1 failed, 0 spikes"));
  EXPECT_THAT(text, Not(HasSubstr("TOTAL")));
}

// What the engine prints when tools are missing, install guidance included.
const char* const k_missing_tools_output =
    "Partitioning CPUs by ISOL:\n"
    "ERROR: The following required tools are missing:\n"
    "  - rteval\n"
    "  - rtla\n"
    "\n"
    "Please install the missing tools. For example:\n"
    "  - rteval: Install the rteval package\n"
    "  - rtla: Install the rtla package\n"
    "\n"
    "Exiting due to missing required tools.\n";

// A host without the runner's tool or kernel feature skips those configurations: counted apart,
// never "the framework appears to be broken", and the status reflects real failures only.
TEST_F(HarnessCommand, WhatTheHostLacksIsSkippedNotFailed) {
  // Validate output listing missing tools is read as something the host lacks; rteval and rtla are
  // named from that list.
  script((examples("rteval") / "a.yaml").string(), "validate", k_missing_tools_output, "1");
  // A missing kernel tracer counts the same way and is shown as "timerlat tracer".
  script((examples("rteval") / "trace_min.yaml").string(), "validate",
         "All required tools are installed.\nERROR: The kernel has no timerlat tracer "
         "(/sys/kernel/tracing/available_tracers lists: nop); use MEASUREMENT_MODULE=cyclictest\n",
         "2");
  std::string text;
  // Only skips, so the status is 0 and the total gains a SKIPPED column.
  EXPECT_EQ(run({"--runners", "rteval"}, text), 0);
  EXPECT_EQ(text, using_line() +
                      "SKIPPED a.yaml missing: rteval, rtla\n"
                      "SKIPPED trace_min.yaml missing: timerlat tracer\n"
                      "Total: 2  OK: 0  INVALID: 0  NOT_SUPPORTED: 0  SKIPPED: 2\n");

  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--mode", "all"}, text), 0);
  const std::string report = normalise(text);
  EXPECT_THAT(report, Not(HasSubstr("appears to be broken")));
  EXPECT_THAT(report, HasSubstr("SKIPPED: this host lacks what the configuration needs (missing: "
                                "rteval, rtla); not running it\n"));
  EXPECT_THAT(report, HasSubstr("\n=== Test Results: rteval ===\n"
                                "  SKIP        a.yaml -- missing: rteval, rtla\n"
                                "  SKIP        trace_min.yaml -- missing: timerlat tracer\n"
                                "\n=== Test Summary: rteval ===\nTotal tests:  2\n"
                                "Passed:       0\nFailed:       0\nSkipped:      2\n"));
  EXPECT_THAT(report, HasSubstr("    SKIP          a.yaml                                   -- "
                                "missing: rteval, rtla\n"));
  EXPECT_THAT(report, HasSubstr("  SKIP  rteval           0/2 passed, 0 failed, 0 spikes, 2 "
                                "skipped (<s>)\n"
                                "  PASS  stress_ng        1/1 passed, 0 failed, 0 spikes (<s>)\n"));
  EXPECT_THAT(report, HasSubstr("  PASS  TOTAL            1/3 passed, 0 failed, 0 spikes, 2 "
                                "skipped (<s>)\n"));
  // Validate-only ran once in the validate-mode call and once in the all-mode call; the skipped
  // configuration never got a full run.
  EXPECT_EQ(calls((examples("rteval") / "a.yaml").string()).size(), 2u);  // validate-only twice

  // A real failure beside a skip still fails the run.
  script((examples("stress-ng") / "nested/a.yaml").string(), "full", "", "1");
  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--mode", "all"}, text), 1);
  EXPECT_THAT(text,
              HasSubstr("  FAIL  TOTAL            0/3 passed, 1 failed, 0 spikes, 2 skipped"));
}

TEST_F(HarnessCommand, UnknownModeIsReportedPerRunnerAndRunsNothing) {
  std::string text;
  // The mode is checked once per runner, so its error prints once per runner and the status is 1,
  // not the usage status 2.
  EXPECT_EQ(run({"--runners", "rteval,stress_ng", "--mode", "fast"}, text), 1);
  EXPECT_EQ(text, using_line() +
                      "Error: unknown mode 'fast' (expected validate|all)\n"
                      "Error: unknown mode 'fast' (expected validate|all)\n");
  EXPECT_THAT(calls((examples("rteval") / "a.yaml").string()), IsEmpty());
}

}  // namespace
}  // namespace tarnwell::runner_impl::test_runner
