/*
 * Tests how command plans are built, checked and printed. canonical_json_escape_string escapes to
 * pure ASCII, and the fingerprint basis is hashed into a SHA-256 digest that the comments
 * reproduce with sha256sum. build_command_plan_from_parts joins the prefix, tool and extra argv
 * with the tracing fields, and validate_command_plan_from_parts reports each problem in a fixed
 * order. print_plan has two output modes. traced_plan and plan_with_issues are shared fixtures,
 * and k_plan_json is the exact expected rendering reused by the JSON-mode print_plan test.
 */
#include "runner_impl/plans.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::runner_impl {
namespace {

using Strings = std::vector<std::string>;

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CanonicalJsonEscape, EscapesToPureAscii) {
  const EscapeCase cases[] = {
      {"printable ascii, slash and DEL stay", "a/b~\x7f", "\"a/b~\x7f\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"two-byte", "r\xc3\xa9", R"("r\u00e9")"},
      {"three-byte up to U+FFFF", "\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
      {"surrogate pairs above U+FFFF", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       R"("\ud83d\ude00\udbff\udfff")"},
      {"invalid bytes read as U+FFFD", "a\xff\xc3", R"("a\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonical_json_escape_string(c.input), c.expected) << c.name;
}

struct FingerprintCase {
  std::string runner;
  std::string config;
  Strings argv;
  std::string basis;
  // The basis is a JSON object with sorted keys and ", " / ": " separators. The digest is the hex
  // SHA-256 of exactly those bytes.
  std::string digest;  // computed independently, see each case
};

TEST(Fingerprint, BasisAndDigestMatchIndependentComputation) {
  const FingerprintCase cases[] = {
      // printf '%s' '{"config_source": "", "final_argv": ["rteval", "-v"], "runner_name":
      // "rteval"}' | sha256sum
      {"rteval",
       "",
       {"rteval", "-v"},
       R"({"config_source": "", "final_argv": ["rteval", "-v"], "runner_name": "rteval"})",
       "7ea6394986148176954e3d336e475553aacc07a92dd87c009219837ff9d047d9"},
      // printf '%s' '{"config_source": "/etc/c.yaml", "final_argv": [], "runner_name":
      // "r\u00e9"}' | sha256sum
      {"r\xc3\xa9",
       "/etc/c.yaml",
       {},
       R"({"config_source": "/etc/c.yaml", "final_argv": [], "runner_name": "r\u00e9"})",
       "c00dc2a1b71d94c6f077beccb9b4bb5d4ebc8b4e5164df5c1072befba5589025"},
      // printf '%s' '{"config_source": "", "final_argv": ["a\tb", "\ud83d\ude00"],
      // "runner_name": "stress-ng"}' | sha256sum
      {"stress-ng",
       "",
       {"a\tb", "\xf0\x9f\x98\x80"},
       R"({"config_source": "", "final_argv": ["a\tb", "\ud83d\ude00"], "runner_name": "stress-ng"})",
       "7caacaebd7e8485310a4e20e5438bd0650ce1347c6d550ae3c5ef9845774baad"},
  };
  for (const auto& c : cases) {
    // Shows the basis in any failure, since that is the string both the basis and the digest
    // checks depend on.
    SCOPED_TRACE(c.basis);
    EXPECT_EQ(fingerprint_basis(c.runner, c.config, c.argv), c.basis);
    EXPECT_EQ(compute_fingerprint(c.runner, c.config, c.argv), c.digest);
  }
}

// A fully populated historical configuration. Each of its fields can be traced into the plans
// built below.
HistoricalConf enabled_hist() {
  HistoricalConf h;
  h.prefix = {"perf", "--"};
  h.events = {"sched:sched_switch"};
  h.backend = "perf";
  h.artifact_path = "/a/h.data";
  h.trace_cpus = "0,1";
  h.enabled = true;
  return h;
}

CommandPlan traced_plan() {
  // The positional arguments are: runner, config source, tool argv, extra args appended after the
  // tool argv, historical config, load CPUs, measurement CPUs, hint path and artifact directory.
  return build_command_plan_from_parts("r\xc3\xa9", "/etc/cfg.yaml", {"rteval", "-v"}, {"--x"},
                                       enabled_hist(), {}, {1}, std::nullopt, "/a");
}

TEST(BuildCommandPlan, AssemblesFinalArgvAndTracingFields) {
  const CommandPlan plan = traced_plan();
  // final_argv is prefix + tool argv + extra args. The metadata path is the artifact directory
  // joined with trace-metadata.json. Building does not validate, so validation_result stays
  // default.
  EXPECT_EQ(plan.prefix_argv, (Strings{"perf", "--"}));
  EXPECT_EQ(plan.final_argv, (Strings{"perf", "--", "rteval", "-v", "--x"}));
  EXPECT_EQ(plan.historical_backend, "perf");
  EXPECT_EQ(plan.trace_cpus, "0,1");
  const ArtifactPaths expected_paths = {
      {"hint", std::nullopt}, {"historical", "/a/h.data"}, {"metadata", "/a/trace-metadata.json"}};
  EXPECT_EQ(plan.artifact_paths, expected_paths);
  EXPECT_EQ(plan.validation_result, ValidationResult{});

  // Disabled tracing keeps nothing of the prefix, backend or trace file, even if the
  // configuration carries them.
  HistoricalConf off = enabled_hist();
  // Disabling tracing drops the prefix, backend and historical path, but the hint path passed
  // separately is kept.
  off.enabled = false;
  const CommandPlan plain = build_command_plan_from_parts("rteval", "", {"rteval"}, {"-H"}, off,
                                                          {0}, {1}, "hint.dat", "/a");
  EXPECT_TRUE(plain.prefix_argv.empty());
  EXPECT_EQ(plain.final_argv, (Strings{"rteval", "-H"}));
  EXPECT_EQ(plain.historical_backend, std::nullopt);
  EXPECT_EQ(plain.artifact_paths.at("historical"), std::nullopt);
  EXPECT_EQ(plain.artifact_paths.at("hint"), "hint.dat");
  EXPECT_FALSE(plain.historical_enabled);
}

// Reduces a result to code/message pairs so the expectations read as plain literals.
std::vector<std::pair<std::string, std::string>> codes_and_messages(const ValidationResult& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : r.errors)
    out.emplace_back(e.code, e.message);
  return out;
}

TEST(ValidateCommandPlan, ReportsEveryCheckInOrder) {
  HistoricalConf hist;
  hist.prefix = {"perf", "", "x", ""};
  hist.enabled = true;  // no backend, no artifact path, no events
  // Load CPUs -2 and 0 and measurement CPU -1: 0 is accepted, negatives are rejected. The two
  // empty prefix tokens each raise their own error.
  const CommandPlan plan = build_command_plan_from_parts("rteval", "", {"rteval", ""}, {}, hist,
                                                         {-2, 0}, {-1}, std::nullopt, "/a");
  const ValidationResult r = validate_command_plan_from_parts(plan);
  // The order is tool argv, final argv, prefix tokens, CPUs (load before measurement), backend (a
  // missing one printed as None), artifact path, then events.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"E_EMPTY_TOOL_ARGV", "Tool argv is empty or contains empty tokens"},
      {"E_EMPTY_FINAL_ARGV", "Final argv is empty or contains empty tokens"},
      {"E_EMPTY_PREFIX_ARGV", "Prefix argv contains empty tokens"},
      {"E_EMPTY_PREFIX_ARGV", "Prefix argv contains empty tokens"},
      {"E_INVALID_CPU", "CPU value invalid: -2"},
      {"E_INVALID_CPU", "CPU value invalid: -1"},
      {"E_INVALID_HIST_BACKEND", "Unknown historical backend: None"},
      {"E_MISSING_HIST_ARTIFACT_PATH", "Historical artifact path missing"},
      {"E_MISSING_HIST_EVENTS", "Historical tracing enabled but no events resolved"},
  };
  EXPECT_EQ(codes_and_messages(r), expected);
  const std::vector<Strings> env_keys = {{"tool_argv"},
                                         {"final_argv"},
                                         {"prefix_argv"},
                                         {"prefix_argv"},
                                         {"LOAD_CPUS", "MEASUREMENT_CPUS"},
                                         {"LOAD_CPUS", "MEASUREMENT_CPUS"},
                                         {"SET_HIST_TRACE"},
                                         {"SET_HIST_TRACE"},
                                         {"EVENTS", "TRACE_PROFILE"}};
  ASSERT_EQ(r.errors.size(), env_keys.size());
  // Each error names the settings to change and carries no hint.
  for (std::size_t i = 0; i < env_keys.size(); ++i) {
    EXPECT_EQ(r.errors[i].env_keys, env_keys[i]) << r.errors[i].code;
    EXPECT_EQ(r.errors[i].hint, std::nullopt) << r.errors[i].code;
  }
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.supported);
  // Errors leave supported true, and the fingerprint is still computed from runner, config and
  // final argv.
  EXPECT_EQ(r.fingerprint, compute_fingerprint("rteval", "", plan.final_argv));
}

TEST(ValidateCommandPlan, TargetedCases) {
  struct Case {
    const char* name;
    CommandPlan plan;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  HistoricalConf other_backend = enabled_hist();
  other_backend.backend = "ftrace";
  HistoricalConf blank_path = enabled_hist();
  blank_path.artifact_path = "";
  // An empty tool argv also empties final_argv unless extra args fill it. A backend other than
  // "perf" is reported by name, and an empty artifact path counts as missing.
  const Case cases[] = {
      {"valid traced plan", traced_plan(), {}},
      {"empty tool argv",
       build_command_plan_from_parts("r", "", {}, {}, {}, {}, {}, std::nullopt, "/a"),
       {{"E_EMPTY_TOOL_ARGV", "Tool argv is empty or contains empty tokens"},
        {"E_EMPTY_FINAL_ARGV", "Final argv is empty or contains empty tokens"}}},
      {"empty tool argv rescued by hint args in final argv",
       build_command_plan_from_parts("r", "", {}, {"-x"}, {}, {}, {}, std::nullopt, "/a"),
       {{"E_EMPTY_TOOL_ARGV", "Tool argv is empty or contains empty tokens"}}},
      {"other backend",
       build_command_plan_from_parts("r", "", {"t"}, {}, other_backend, {}, {}, std::nullopt, "/a"),
       {{"E_INVALID_HIST_BACKEND", "Unknown historical backend: ftrace"}}},
      {"empty artifact path",
       build_command_plan_from_parts("r", "", {"t"}, {}, blank_path, {}, {}, std::nullopt, "/a"),
       {{"E_MISSING_HIST_ARTIFACT_PATH", "Historical artifact path missing"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codes_and_messages(validate_command_plan_from_parts(c.plan)), c.expected) << c.name;
}

TEST(ValidateCommandPlan, FingerprintCoversOnlyRunnerConfigAndFinalArgv) {
  const auto fp = [](const CommandPlan& p) {
    return validate_command_plan_from_parts(p).fingerprint;
  };
  const CommandPlan base = traced_plan();
  // CPU lists, events, hint path and trace CPUs are not part of the basis, so changing them leaves
  // the 64-character hex digest unchanged.
  CommandPlan same = base;
  same.load_cpus = {5, 6};
  same.events = {"x:y"};
  same.artifact_paths["hint"] = "h.dat";
  same.trace_cpus = "9";
  EXPECT_EQ(fp(same), fp(base));
  EXPECT_EQ(fp(base).size(), 64u);

  CommandPlan arg = base, runner = base, config = base;
  arg.final_argv.back() = "--y";
  runner.runner_name = "rteval";
  config.config_source = "/etc/other.yaml";
  // Changing any of the three basis inputs (last argv token, runner name or config source) must
  // change the digest.
  for (const CommandPlan* changed : {&arg, &runner, &config})
    EXPECT_NE(fp(*changed), fp(base));
}

CommandPlan plan_with_issues() {
  CommandPlan plan = traced_plan();
  // Errors and warnings list code, message, hint, then env_keys. The messages include quote, tab,
  // é and a control byte, to exercise escaping in both output modes.
  plan.validation_result.errors = {{"E_X", "m\"\t\xc3\xa9", std::nullopt, Strings{"A"}}};
  plan.validation_result.warnings = {{"W", std::string("w\x01", 2), "h", std::nullopt}};
  plan.validation_result.fingerprint = "abc";
  return plan;
}

// Keys are sorted at every level with two-space indentation and no trailing newline. é is written
// raw, while the 0x01 control is escaped. Absent optionals render as null.
const char* const k_plan_json = R"({
  "argv": {
    "final_argv": [
      "perf",
      "--",
      "rteval",
      "-v",
      "--x"
    ],
    "prefix_argv": [
      "perf",
      "--"
    ],
    "tool_argv": [
      "rteval",
      "-v"
    ]
  },
  "config_source": "/etc/cfg.yaml",
  "cpu_partition": {
    "load_cpus": [],
    "measurement_cpus": [
      1
    ]
  },
  "runner_name": "ré",
  "trace": {
    "artifact_paths": {
      "hint": null,
      "historical": "/a/h.data",
      "metadata": "/a/trace-metadata.json"
    },
    "events": [
      "sched:sched_switch"
    ],
    "historical_backend": "perf",
    "historical_enabled": true,
    "trace_cpus": "0,1"
  },
  "validation_result": {
    "errors": [
      {
        "code": "E_X",
        "env_keys": [
          "A"
        ],
        "hint": null,
        "message": "m\"\té"
      }
    ],
    "fingerprint": "abc",
    "supported": true,
    "warnings": [
      {
        "code": "W",
        "env_keys": null,
        "hint": "h",
        "message": "w\u0001"
      }
    ]
  }
})";

TEST(PlanJson, RendersSortedPrettyDocument) {
  EXPECT_EQ(render_plan_json_body(plan_with_issues()), k_plan_json);
}

// A truthy PLAN_JSON sends the document, wrapped in marker lines, through the raw writer only. The
// log sink stays untouched.
TEST(PrintPlan, JsonModeWritesMarkedDocumentToStdoutOnly) {
  Strings logged;
  std::string out;
  print_plan(
      plan_with_issues(), {{"PLAN_JSON", "y"}},
      [&](std::string_view line) { logged.emplace_back(line); },
      [&](std::string_view bytes) { out += bytes; });
  EXPECT_EQ(out, std::string("PLAN_JSON_BEGIN\n") + k_plan_json + "\nPLAN_JSON_END\n");
  EXPECT_TRUE(logged.empty());
}

TEST(PrintPlan, TextModeLogsLinesInListOptionalAndMapNotation) {
  Strings logged;
  std::string out;
  const auto log = [&](std::string_view line) { logged.emplace_back(line); };
  const auto raw = [&](std::string_view bytes) { out += bytes; };

  // Uppercase "Y" does not select JSON mode, so the plan is logged as text.
  print_plan(plan_with_issues(), {{"PLAN_JSON", "Y"}}, log, raw);
  // Lists use brackets with quoted strings, optionals use Some(...)/None, and maps have sorted
  // keys. The backend and events lines appear because tracing is enabled. Issues are not printed;
  // only the fingerprint is.
  const Strings traced = {
      "PLAN runner=r\xc3\xa9 config=/etc/cfg.yaml",
      R"(  prefix_argv: ["perf", "--"])",
      R"(  tool_argv: ["rteval", "-v"])",
      R"(  final_argv: ["perf", "--", "rteval", "-v", "--x"])",
      "  load_cpus: []",
      "  measurement_cpus: [1]",
      R"(  historical_backend: Some("perf"))",
      R"(  historical_events: ["sched:sched_switch"])",
      R"(  artifact_paths: {"hint": None, "historical": Some("/a/h.data"), "metadata": Some("/a/trace-metadata.json")})",
      "  fingerprint: abc",
  };
  EXPECT_EQ(logged, traced);

  logged.clear();
  const std::string odd("a\"b\\c\t\r\n\0\x01\xc3\xa9\x7f\xe2\x80\x8b'", 17);
  CommandPlan plain = build_command_plan_from_parts("rteval", "", {"rteval", odd}, {}, {}, {0, 2},
                                                    {-1}, std::nullopt, "/a");
  // Validation fills the fingerprint, so the expected last line can be computed from the plan
  // itself.
  plain.validation_result = validate_command_plan_from_parts(plain);
  // An empty env means text mode. Tracing is disabled, so the backend and events lines are
  // omitted.
  print_plan(plain, {}, log, raw);
  const Strings untraced = {
      "PLAN runner=rteval config=",
      "  prefix_argv: []",
      R"(  tool_argv: ["rteval", "a\"b\\c\t\r\n\0\u{1})"
      "\xc3\xa9"
      R"(\u{7f}\u{200b}'"])",
      R"(  final_argv: ["rteval", "a\"b\\c\t\r\n\0\u{1})"
      "\xc3\xa9"
      R"(\u{7f}\u{200b}'"])",
      "  load_cpus: [0, 2]",
      "  measurement_cpus: [-1]",
      "  fingerprint: " + plain.validation_result.fingerprint,
  };
  EXPECT_EQ(logged, untraced);
  // Neither text-mode call wrote through the raw writer.
  EXPECT_TRUE(out.empty());
}

TEST(CpusToArg, JoinsWithoutRanges) {
  // CPUs are joined with commas in the given order, with no sorting or range collapsing. An empty
  // list gives an empty string.
  EXPECT_EQ(cpus_to_arg({}), "");
  EXPECT_EQ(cpus_to_arg({3, 0, 1, 2}), "3,0,1,2");
}

}  // namespace
}  // namespace tarnwell::runner_impl
