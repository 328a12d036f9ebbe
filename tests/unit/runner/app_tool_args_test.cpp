/*
 * Tests for the runner's handling of its own command-line options. A table of argument lists is
 * checked against parse_tool_args, which gives the ToolArgs the options set, and against
 * remaining_tool_args, which gives the arguments it did not use. tool_args_warnings is checked for
 * the exact warning lines each list produces. print_help_for_tool is compared with the full help
 * text. The tests call no shared state, so they run in any order.
 */
#include "runner_impl/app_tool_args.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace tarnwell::runner_impl {
namespace {

// One table row: label names the generated test, expected is what parse_tool_args must return and
// remaining is what remaining_tool_args must return for the same args.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  ToolArgs expected;
  std::vector<std::string> remaining;
};

// Starts from a default ToolArgs and applies a captureless lambda, which converts to this function
// pointer, so a row states only the fields that differ from the defaults.
ToolArgs with(void (*set)(ToolArgs&)) {
  ToolArgs t;
  set(t);
  return t;
}

class ParseToolArgsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseToolArgsTest, ParsesOptionsAndKeepsTheRest) {
  const ParseCase& c = GetParam();
  // Both functions get the same list; the last row shows that arguments the parser skips are
  // exactly the ones that come back as remaining.
  EXPECT_EQ(parse_tool_args(c.args), c.expected);
  EXPECT_EQ(remaining_tool_args(c.args), c.remaining);
}

// In the "value option last" row a trailing --config with no value clears the earlier a.yaml, so
// config stays at its default while --plan still applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseToolArgsTest,
    ::testing::Values(ParseCase{"nothing", {}, {}, {}},
                      ParseCase{"every option",
                                {"--config", "c.yaml", "--config-name", "n", "--config-path", "/p",
                                 "--output-dir", "/o", "--no-validation", "--relaxed-validation",
                                 "--plan", "--plan-json", "--penv", "--help"},
                                with([](ToolArgs& t) {
                                  t.config = "c.yaml";
                                  t.config_name = "n";
                                  t.config_path = "/p";
                                  t.output_dir = "/o";
                                  // A chained assignment sets all six boolean flags to true.
                                  t.no_validation = t.relaxed_validation = t.plan = t.plan_json =
                                      t.penv = t.help = true;
                                }),
                                {}},
                      ParseCase{"later value replaces earlier",
                                {"--config", "a.yaml", "--config", "b.yaml"},
                                with([](ToolArgs& t) { t.config = "b.yaml"; }),
                                {}},
                      ParseCase{"value option last discards earlier value",
                                {"--config", "a.yaml", "--plan", "--config"},
                                with([](ToolArgs& t) { t.plan = true; }),
                                {}},
                      ParseCase{"value taken even when it looks like an option",
                                {"--output-dir", "--plan"},
                                with([](ToolArgs& t) { t.output_dir = "--plan"; }),
                                {}},
                      ParseCase{"empty value is a value",
                                {"--config-name", ""},
                                with([](ToolArgs& t) { t.config_name = ""; }),
                                {}},
                      ParseCase{"validate-only implies plan",
                                {"--validate-only"},
                                with([](ToolArgs& t) { t.plan = t.validate_only = true; }),
                                {}},
                      ParseCase{"short help", {"-h"}, with([](ToolArgs& t) { t.help = true; }), {}},
                      ParseCase{"wrong case, =value forms and blanks are ignored",
                                {"rteval", "--PLAN", "--plan=yes", "", "-hv", "--config=x"},
                                {},
                                {"rteval", "--PLAN", "--plan=yes", "", "-hv", "--config=x"}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so every other
      // character becomes '_'; "short help" becomes "short_help". Labels must still differ after
      // this mapping, because gtest rejects duplicate names.
      std::string name = info.param.label;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

// A bare word in first place, such as the runner name, gives no warning, but the same kind of word
// later ("s.yaml") does, and so does a leading "--bogus". Unknown arguments are gathered into one
// line in input order, and that line comes before any line about an option's value.
TEST(ToolArgsWarnings, NamePassedOverArgumentsOnceAndADanglingValueOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> warnings;
  };
  // Each case pairs an argument list with every warning line expected, in order; an empty list
  // means no warnings at all.
  const Case cases[] = {
      {{"stress-ng-runner", "--config", "s.yaml", "--plan"}, {}},
      {{}, {}},
      // A value that looks like an option is still a value, not an unknown option.
      {{"stress-ng-runner", "--output-dir", "--dry-run"}, {}},
      {{"stress-ng-runner", "--dry-run", "--plan=yes", "--plan", "s.yaml"},
       {"WARNING: Ignoring unrecognized runner argument(s): '--dry-run', '--plan=yes', 's.yaml'"}},
      {{"stress-ng-runner", "--config", "a.yaml", "--config"},
       {"WARNING: Option '--config' has no value (last argument); --config is left unset"}},
      // ...but a value that is one of the runner's own options was likely meant as that option.
      {{"stress-ng-runner", "--output-dir", "--plan"},
       {"WARNING: Option '--output-dir' takes '--plan' as its value, so --plan is not applied; "
        "give --output-dir a value first if --plan was meant as an option"}},
      {{"stress-ng-runner", "--config", "--config-name", "x"},
       {"WARNING: Ignoring unrecognized runner argument(s): 'x'",
        "WARNING: Option '--config' takes '--config-name' as its value, so --config-name is not "
        "applied; give --config a value first if --config-name was meant as an option"}},
      {{"--bogus", "--output-dir"},
       {"WARNING: Ignoring unrecognized runner argument(s): '--bogus'",
        "WARNING: Option '--output-dir' has no value (last argument); --output-dir is left unset"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Wrapping each argument in brackets makes empty strings and spaces visible in the failure
    // message.
    for (const auto& a : c.args)
      shown += "[" + a + "]";
    EXPECT_EQ(tool_args_warnings(c.args), c.warnings) << shown;
  }
}

// The help text is compared byte for byte; the tool name appears only in the first line, and the
// usage line always names "runner".
TEST(PrintHelpForTool, PrintsTheWholeHelpWithTheRunnerName) {
  std::ostringstream out;
  print_help_for_tool("stress-ng", out);
  EXPECT_EQ(out.str(),
            "Run stress-ng with configuration\n"
            "\n"
            "Usage: runner stress-ng [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  --config <PATH>            Path to configuration file\n"
            "  --config-name <NAME>       Name of configuration file (without .yaml extension)\n"
            "  --config-path <PATH>       Path to directory containing configuration files\n"
            "  --plan                     Build and validate the command plan, then exit\n"
            "  --validate-only            Alias for --plan (build/validate plan only, no "
            "execution)\n"
            "  --plan-json                Emit the command plan as JSON when using "
            "--plan/--validate-only\n"
            "  --no-validation            Skip command plan validation (NOT recommended)\n"
            "  --relaxed-validation       Do not fail on validation errors (warnings only)\n"
            "  --output-dir <DIR>         Base directory for runner outputs (overrides "
            "BASE_RUN_DIR)\n"
            "  --penv                     Allow process env to override runner env (opt-in)\n"
            "  -h, --help                 Show this help message and exit\n");
}

}  // namespace
}  // namespace tarnwell::runner_impl
