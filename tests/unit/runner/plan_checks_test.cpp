/*
 * Tests the checks a test runner applies to a child process's output and to its pod configuration.
 * The plan JSON is recovered either from PLAN_JSON_BEGIN/END marker blocks or from the last JSON
 * line, and the log path from the "Storing log files at" line. Env values come from the first
 * container of a YAML config. Env-driven invariants are checked against a plan document, and the
 * trace artifacts are checked under the run's analysis directory. Expected messages are compared
 * exactly, so their wording is part of the contract. check_trace_artifacts is driven by fixing one
 * problem at a time, which exposes the order of its checks.
 */
#include "runner_impl/test_runner/plan_checks.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

using tarnwell::testing::pod_config;
using tarnwell::testing::write;

// ---- Reading children's output and configuration files ------------------------------------------

TEST(ExtractPlanJson, MarkerBlocksAndLastJsonLineFallback) {
  // One extraction scenario: a label for failure output, the child's combined output, and the JSON
  // expected (nullopt when none).
  struct Case {
    const char* label;
    std::string output;
    std::optional<json> expected;
  };
  // Markers count only as whole lines after trimming, CR included. The last complete block wins,
  // and a later BEGIN restarts the current block. A block that fails to parse gives nullopt with
  // no fallback. Without a usable block (no END, or only blank lines inside), the fallback takes
  // the last line that parses as JSON and skips trailing text and blank lines. An END with no
  // BEGIN is ignored. The "tail {}" line is never used because a valid block exists.
  const Case cases[] = {
      {"block between noise",
       "log line\nPLAN_JSON_BEGIN\n{\n  \"a\": 1\n}\nPLAN_JSON_END\ntail {}\n", json{{"a", 1}}},
      {"markers trimmed", "  PLAN_JSON_BEGIN\r\n{\"a\": 2}\r\n PLAN_JSON_END \r\n", json{{"a", 2}}},
      {"second block wins",
       "PLAN_JSON_BEGIN\n{\"n\": 1}\nPLAN_JSON_END\nPLAN_JSON_BEGIN\n{\"n\": 2}\nPLAN_JSON_END\n",
       json{{"n", 2}}},
      {"later begin moves the start",
       "PLAN_JSON_BEGIN\nnot json\nPLAN_JSON_BEGIN\n[1]\nPLAN_JSON_END\n", json{1}},
      {"invalid block, no fallback", "PLAN_JSON_BEGIN\n{broken\nPLAN_JSON_END\n{\"a\": 3}\n",
       std::nullopt},
      {"last JSON line without markers", "{\"first\": 1}\n{\"a\": 4}\nnot json\n   \n",
       json{{"a", 4}}},
      {"end without begin is ignored", "PLAN_JSON_END\n{\"a\": 5}\n", json{{"a", 5}}},
      {"empty block is no candidate", "{\"a\": 6}\nPLAN_JSON_BEGIN\n  \nPLAN_JSON_END\n",
       json{{"a", 6}}},
      {"unclosed block falls back", "PLAN_JSON_BEGIN\n{\"a\": 7}\n", json{{"a", 7}}},
      {"nothing", "Error: Config file not found: x\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_plan_json(c.output), c.expected) << c.label;
}

TEST(ExtractLogFilePath, FirstMarkerLineTrimmed) {
  // Only the first marker line is used. The text after the marker is trimmed of spaces and the
  // trailing CR, so "/r/a.log" is returned.
  EXPECT_EQ(
      extract_log_file_path("x\nStoring log files at  /r/a.log \r\nStoring log files at /b\n"),
      "/r/a.log");
  // The marker must start the line; an indented marker is not recognised.
  EXPECT_EQ(extract_log_file_path("  Storing log files at /indented\n"), std::nullopt);
  EXPECT_EQ(extract_log_file_path(""), std::nullopt);
}

TEST(IsTruthy, AcceptedSpellings) {
  // Accepted spellings are y, yes, true and 1, compared case-insensitively after trimming
  // whitespace, tabs and newlines included. "on", "2", "yy", "None" and the empty string are
  // rejected.
  for (const char* yes : {"y", " YES ", "True", "1", "\ty\n"})
    EXPECT_TRUE(is_truthy(yes)) << yes;
  for (const char* no : {"n", "", "on", "2", "yy", "None"})
    EXPECT_FALSE(is_truthy(no)) << no;
}

TEST(EnvValueFromConfig, ReadsTheFirstContainerOnly) {
  testing::TempDir tmp;
  const fs::path config = tmp.path() / "c.yaml";
  // Only spec.containers[0].env is read; the top-level env and the second container are ignored. A
  // YAML boolean comes back as "True" and a null as "None", numbers come back as text, and values
  // are trimmed. The first FLAG entry wins over the later one. An entry without a value, a
  // non-mapping item and a numeric name that is looked up as "5" all give nullopt. A tag on an
  // item does not stop it from matching.
  write(config,
        "env:\n"
        "  - {name: ROOT_ONLY, value: x}\n"
        "spec:\n"
        "  containers:\n"
        "    - name: c0\n"
        "      env:\n"
        "        - {name: FLAG, value: true}\n"
        "        - {name: COUNT, value: 8}\n"
        "        - {name: PADDED, value: '  spaced  '}\n"
        "        - {name: 5, value: numeric-name}\n"
        "        - {name: NOVALUE}\n"
        "        - not-a-mapping\n"
        "        - {name: FLAG, value: second}\n"
        "        - {name: NULLED, value: null}\n"
        "        - !item {name: TAGGED, value: v}\n"
        "    - name: c1\n"
        "      env:\n"
        "        - {name: SECOND_CONTAINER, value: y}\n");
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"FLAG", "True"},
      {"COUNT", "8"},
      {"PADDED", "spaced"},
      {"NULLED", "None"},
      {"TAGGED", "v"},
      {"ROOT_ONLY", std::nullopt},
      {"5", std::nullopt},
      {"NOVALUE", std::nullopt},
      {"SECOND_CONTAINER", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(env_value_from_config(config, c.name), c.expected) << c.name;

  // Unparsable YAML, a duplicated key, a spec that is a scalar and a missing file all give nullopt
  // rather than an exception, which would fail the check.
  write(tmp.path() / "broken.yaml", "spec: [unclosed\n");
  write(tmp.path() / "dup.yaml", "spec: {}\nspec: {}\n");
  write(tmp.path() / "scalar.yaml", "spec: text\n");
  for (const char* f : {"broken.yaml", "dup.yaml", "scalar.yaml", "missing.yaml"})
    EXPECT_EQ(env_value_from_config(tmp.path() / f, "FLAG"), std::nullopt) << f;
}

// ---- Plan invariants --------------------------------------------------------------------------

TEST(CheckPlanInvariants, EachInvariantAndItsText) {
  // Builds a plan with the three top-level members the invariant checker reads: runner_name, argv
  // and trace.
  const auto plan = [](std::string runner, json argv, json trace) {
    return json{{"runner_name", runner}, {"argv", argv}, {"trace", trace}};
  };
  const json no_hint = {{"artifact_paths", {{"hint", nullptr}}}};
  const json hint_set = {{"artifact_paths", {{"hint", "hint-trace-rteval-timerlat.dat"}}}};
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    json plan;
    std::vector<std::string> expected;
  };
  // Hint: a truthy SET_HINT_TRACE requires trace.artifact_paths.hint to be non-null, and an absent
  // member counts as null. If MEASUREMENT_MODULE is also timerlat (trimmed, case-insensitive),
  // final_argv needs --timerlat-trace=, and --timerlat-stoptrace does not count. NOLOADS applies
  // only to rteval: tool_argv must contain --noload and must not contain --loads-cpulist. Call
  // graph: checked only when historical_enabled is true and TRACE_MODE includes user in any case.
  // It needs --call-graph plus the configured value exactly as written, so "DWARF" fails against
  // "dwarf". Multiple violations are all reported, in this order.
  const Case cases[] = {
      {"hint null and no timerlat trace argument",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", " TimerLat "}},
       plan("rteval", {{"final_argv", {"rteval", "--timerlat-stoptrace=150"}}}, no_hint),
       {"INVARIANT: SET_HINT_TRACE=y but trace.artifact_paths.hint is null in plan JSON",
        "INVARIANT: SET_HINT_TRACE=y + MEASUREMENT_MODULE=timerlat but final_argv missing "
        "--timerlat-trace=<file>"}},
      {"hint consistent",
       {{"SET_HINT_TRACE", "yes"}, {"MEASUREMENT_MODULE", "timerlat"}},
       plan("rteval", {{"final_argv", {"rteval", "--timerlat-trace=h.dat"}}}, hint_set),
       {}},
      {"hint member absent, other runner",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", "timerlat"}},
       plan("stress-ng", {{"final_argv", {"stress-ng"}}}, json::object()),
       {"INVARIANT: SET_HINT_TRACE=y but trace.artifact_paths.hint is null in plan JSON"}},
      {"hint with cyclictest needs no timerlat argument",
       {{"SET_HINT_TRACE", "y"}, {"MEASUREMENT_MODULE", "cyclictest"}},
       plan("rteval", {{"final_argv", {"rteval"}}}, hint_set),
       {}},
      {"noloads with loads",
       {{"NOLOADS", "True"}},
       plan("rteval", {{"tool_argv", {"rteval", "--loads-cpulist", "0"}}}, no_hint),
       {"INVARIANT: NOLOADS=y but tool_argv missing --noload",
        "INVARIANT: NOLOADS=y but tool_argv contains --loads-cpulist"}},
      {"noloads honoured",
       {{"NOLOADS", "y"}},
       plan("rteval", {{"tool_argv", {"rteval", "--noload"}}}, no_hint),
       {}},
      {"noloads is rteval's",
       {{"NOLOADS", "y"}},
       plan("stress-ng", {{"tool_argv", {"stress-ng", "--loads-cpulist"}}}, no_hint),
       {}},
      {"call graph missing",
       {{"SET_HIST_TRACE", "y"}, {"PERF_CALLGRAPH", "fp"}, {"TRACE_MODE", "os+user"}},
       plan("rteval", {{"prefix_argv", {"perf", "record", "-o", "x", "--"}}},
            {{"historical_enabled", true}}),
       {"INVARIANT: PERF_CALLGRAPH=fp + TRACE_MODE=os+user but prefix_argv missing --call-graph",
        "INVARIANT: PERF_CALLGRAPH=fp but value not found in prefix_argv"}},
      {"call graph value compared as written",
       {{"PERF_CALLGRAPH", "DWARF"}, {"TRACE_MODE", "USER"}},
       plan("stress-ng", {{"prefix_argv", {"perf", "--call-graph", "dwarf", "--"}}},
            {{"historical_enabled", true}}),
       {"INVARIANT: PERF_CALLGRAPH=DWARF but value not found in prefix_argv"}},
      {"call graph present",
       {{"PERF_CALLGRAPH", "fp"}, {"TRACE_MODE", "user"}},
       plan("rteval", {{"prefix_argv", {"perf", "--call-graph", "fp", "--"}}},
            {{"historical_enabled", true}}),
       {}},
      {"call graph ignored in os mode",
       {{"PERF_CALLGRAPH", "fp"}, {"TRACE_MODE", "os"}},
       plan("rteval", {{"prefix_argv", json::array()}}, {{"historical_enabled", true}}),
       {}},
      {"call graph ignored without historical tracing",
       {{"PERF_CALLGRAPH", "fp"}, {"TRACE_MODE", "os+user"}},
       plan("rteval", {{"prefix_argv", json::array()}}, {{"historical_enabled", false}}),
       {}},
      {"nothing configured", {}, json::array(), {}},
  };
  testing::TempDir tmp;
  // Each case rewrites the same c.yaml from its own env pairs, so settings from one case never
  // leak into the next.
  for (const auto& c : cases) {
    const fs::path config = tmp.path() / "c.yaml";
    write(config, pod_config(c.env));
    EXPECT_EQ(check_plan_invariants(c.plan, config), c.expected) << c.label;
  }
}

// ---- Trace artifacts --------------------------------------------------------------------------

class TraceArtifacts : public ::testing::Test {
 protected:
  // The analysis directory sits beside the log file named in output(). The checker derives it from
  // that log path.
  fs::path analysis() const { return m_tmp.path() / "run" / "analysis"; }
  // Mixes noise with the log marker so the checker has to find the path line itself.
  std::string output() const {
    return "noise\nStoring log files at " +
           (m_tmp.path() / "run" / "stress-ng-runner.log").string() + "\n";
  }
  // Writes the manifest pretty-printed to the fixed trace-metadata.json name in the analysis
  // directory.
  void manifest(const json& m) { write(analysis() / "trace-metadata.json", m.dump(2) + "\n"); }
  // The smallest manifest the validation accepts. Tests add or alter one key at a time to trigger
  // each failure.
  static json valid_manifest() {
    return {{"schema_version", 1}, {"mode", "run"}, {"timestamp_utc", "2026-01-01T00:00:00Z"}};
  }
  testing::TempDir m_tmp;
};

TEST_F(TraceArtifacts, LogPathProblems) {
  // No marker, a log path of "/" and a blank path each produce a distinct message. A blank path is
  // trimmed to empty before being reported.
  EXPECT_EQ(check_trace_artifacts("no marker\n", "rteval"),
            "Unable to locate run log path in output (missing 'Storing log files at ...')");
  EXPECT_EQ(check_trace_artifacts("Storing log files at /\n", "rteval"),
            "Invalid log file path: /");
  EXPECT_EQ(check_trace_artifacts("Storing log files at   \n", "rteval"),
            "Invalid log file path: ");
}

TEST_F(TraceArtifacts, EachFailureInOrderThenSuccess) {
  const std::string a = analysis().string();
  // The runner name stress_ng is looked up first with hyphens, then under its own spelling, and
  // both paths appear in the message.
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"),
            "Missing historical trace artifact: " + a +
                "/historical-trace-stress-ng.data (also checked " + a +
                "/historical-trace-stress_ng.data)");

  write(analysis() / "historical-trace-stress_ng.data", "data");  // the alternative name counts
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"),
            "Missing trace metadata: " + a + "/trace-metadata.json");

  // A directory in place of the manifest passes the existence check but fails the read, and the OS
  // error text follows the prefix.
  fs::create_directories(analysis() / "trace-metadata.json");
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"),
            "Failed to read trace metadata: Is a directory");
  // Removed so the next write can create a regular file at that path.
  fs::remove(analysis() / "trace-metadata.json");

  write(analysis() / "trace-metadata.json", "{not json");
  // The parser's own text follows the fixed prefix. Only "parse error" is matched, because the
  // rest of that text is not fixed here.
  const auto parse_error = check_trace_artifacts(output(), "stress_ng");
  ASSERT_TRUE(parse_error.has_value());
  EXPECT_THAT(*parse_error, StartsWith("Failed to parse trace metadata: "));
  EXPECT_THAT(*parse_error, HasSubstr("parse error"));

  // Parsing now succeeds, so the unknown key is caught by schema validation, which names the
  // offending key.
  json extra = valid_manifest();
  extra["bogus"] = 1;
  manifest(extra);
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"),
            "Failed to validate trace metadata: manifest: unknown key 'bogus'");

  // A valid manifest must still have mode "run". The bad value is shown JSON-encoded, with its
  // quotes.
  json validate_mode = valid_manifest();
  validate_mode["mode"] = "validate";
  manifest(validate_mode);
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"),
            "Trace metadata mode is not 'run': \"validate\"");

  // With the trace file and a valid run-mode manifest both present, no problem remains and the
  // result is nullopt.
  manifest(valid_manifest());
  EXPECT_EQ(check_trace_artifacts(output(), "stress_ng"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::runner_impl::test_runner
