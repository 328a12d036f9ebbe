#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/test_runner/discovery.hpp"
#include "shared/data_dir.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl::test_runner {

// Options of `runner test`; the defaults apply when an option is not given.
struct HarnessOptions {
  std::string runners = "rteval";
  std::string suite = "all";
  std::string mode = "validate";
  std::optional<std::string> config_dir;
  std::optional<std::string> config_name;
  std::string output_dir = "/tmp/test-output";
  bool list = false;
  bool no_color = false;  // accepted for compatibility; output is never coloured

  bool operator==(const HarnessOptions&) const = default;
};

// Reads the options left to right. A value option takes the next argument whatever it is; as the
// last argument, --config-dir/--config-name become absent while the others keep their value.
// Unknown arguments are ignored. Help is handled before this by the caller.
HarnessOptions parse_harness_args(const std::vector<std::string>& args);

// The help text, every line ending in a line feed.
const std::string& harness_help_text();

// The program and leading arguments every child run starts with, e.g. {"/usr/bin/tarnwell",
// "runner"}; the runner name and its options are appended per run.
using RunnerCommand = std::vector<std::string>;

// What the harness knows about the process it runs in.
struct HarnessHost {
  std::optional<std::filesystem::path> exe_path;  // the running executable, when known
  std::optional<std::string> path_var;            // the PATH variable, when set
  // Where the installed example suites are (a test points it away from the host's install).
  std::filesystem::path installed_examples_dir =
      shared::data_path(shared::k_runner_examples_subdir);
};

// The tarnwell to drive: the running executable when it is tarnwell, else a tarnwell beside it
// or one directory up, else the first on PATH, else plain "tarnwell" looked up at run time.
RunnerCommand choose_runner_command(const HarnessHost& host);

// One child run, captured.
struct RunOutput {
  std::string output;      // standard output followed by standard error, invalid UTF-8 replaced
  int32_t exit_code = -1;  // -1 when the child could not start or a signal ended it
  double seconds = 0;
};

// Runs `cmd runner --config config --output-dir output_dir` (plus --validate-only --plan-json
// unless `full`) with no standard input, printing the command, the child's output and a verdict.
RunOutput run_single_config(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                            const std::string& config, const std::string& output_dir, bool full);

// What a child run stopped for that this host lacks, in the order reported: each tool of the
// engine's missing-tools block ("ERROR: The following required tools are missing:" and its
// "  - tool" lines) and each kernel feature a runner refused the run for ("ERROR: The kernel has no
// timerlat tracer (...)" gives "timerlat tracer"). Empty when the run did not stop for either.
std::vector<std::string> missing_requirements(std::string_view output);

// Verdict of one configuration in validate mode.
struct ValidateResult {
  std::string status;  // "OK", "INVALID", "NOT_SUPPORTED" or "SKIPPED" (the host lacks `missing`)
  std::string fingerprint;
  std::optional<std::string> first_error;
  std::size_t warnings = 0;
  int32_t exit_code = -1;
  std::vector<std::string> missing;  // SKIPPED: the tools or kernel features missing here
};

// Builds and validates one configuration's plan through a child run, printing nothing.
ValidateResult run_validate_only_config(const RunnerCommand& cmd, std::string_view runner,
                                        const std::string& config, const std::string& output_dir);

// Validates every configuration and prints one line each and a total. True when any was INVALID
// or NOT_SUPPORTED; a SKIPPED configuration (the host lacks a tool) is counted apart.
bool run_validate_only_suite(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                             const std::vector<std::string>& configs,
                             const std::string& output_dir);

// Outcome of one configuration in "all" mode.
struct ConfigResult {
  std::string name;                  // file name without directories
  std::optional<std::string> error;  // absent when passed
  double validate_seconds = 0;
  double full_seconds = 0;  // 0 when the full run did not happen
  bool passed = false;
  bool spike = false;  // passed, and the full run reported performance issues (exit 10)
  // Not run because the host lacks what it needs ("missing: rteval"); neither passed nor failed.
  std::optional<std::string> skipped;
};

// Outcome of one runner in "all" mode.
struct SuiteResult {
  std::string runner;
  std::vector<ConfigResult> results;  // in configuration order
  double total_seconds = 0;           // wall-clock time of the whole suite
};

// For each configuration: validate-only run, plan invariants, full run, trace artifacts. A failing
// configuration never stops the suite. Prints progress and the suite's results and summary.
SuiteResult run_all_mode_suite(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                               const std::vector<std::string>& configs,
                               const std::string& output_dir);

// The closing report of "all" mode: per-suite results, a summary line per suite and, with more
// than one suite, a TOTAL line.
void print_final_report(std::ostream& out, const std::vector<SuiteResult>& suites);

// The harness with its host facts and output stream given. Returns 0 when every configuration
// passed, 1 when any failed or the mode is unknown, 2 when a runner has no configurations.
int32_t run_harness(const std::vector<std::string>& args, const HarnessHost& host,
                    std::ostream& out);

// `tarnwell runner test ARGS...`: `args` are the arguments after "test"; `env` is the program's
// environment snapshot (PATH is read from it). Prints on `out` (the terminal); returns 0, 1 or 2.
int32_t main(const std::vector<std::string>& args, const shared::EnvMap& env, std::ostream& out);

}  // namespace tarnwell::runner_impl::test_runner
