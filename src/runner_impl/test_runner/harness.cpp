/*
 * Implements `runner test`. It parses options, chooses a tarnwell command, and builds a
 * runner-to-configurations map, either by discovering suites under a base directory or by
 * resolving directories per named runner. That map is then narrowed by suite and configuration
 * name. For each runner, in map order, every configuration is run as a child tarnwell: either one
 * validate-only run per configuration, or in "all" mode a validate-only run followed by a full
 * run. Child output is captured and read for a plan JSON and for missing tools or kernel features,
 * which turn a failure into a skip. Exit code 10 from a child counts as success with a performance
 * spike. "All" mode collects SuiteResults for the closing report, and run_harness returns 0, 1 or
 * 2.
 */
#include "runner_impl/test_runner/harness.hpp"

#include <chrono>
#include <ctime>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "runner_impl/runner_definition.hpp"
#include "runner_impl/test_runner/discovery.hpp"
#include "runner_impl/test_runner/plan_checks.hpp"
#include "shared/host.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::test_runner {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string k_equals_rule(70, '=');
const std::string k_dash_rule(70, '-');

std::string file_name_of(const std::string& path) {
  return shared::decode_utf8_lossy(fs::path(path).filename().string());
}

// localtime_r uses the local time zone. tm_year counts from 1900 and tm_mon from 0, hence the two
// offsets.
std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// For example, runner "rteval" with full false appends "rteval --config C --output-dir O
// --validate-only --plan-json" to the command.
std::vector<std::string> child_argv(const RunnerCommand& cmd, std::string_view runner,
                                    const std::string& config, const std::string& output_dir,
                                    bool full) {
  std::vector<std::string> argv = cmd;
  argv.insert(argv.end(), {std::string(runner), "--config", config, "--output-dir", output_dir});
  if (!full)
    argv.insert(argv.end(), {"--validate-only", "--plan-json"});
  return argv;
}

// A child run: the captured output and exit code, or the system's text when it could not start.
struct Captured {
  std::optional<std::string> start_error;
  std::string output;
  int32_t exit_code = -1;
};

// Standard input is null, so a child cannot block waiting on the terminal. Output is standard
// output followed by standard error, so their original interleaving is lost. A child ended by a
// signal reports -1.
Captured run_child(const std::vector<std::string>& argv) {
  shared::SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = shared::StreamMode::Null;
  request.stdout_mode = shared::StreamMode::Pipe;
  request.stderr_mode = shared::StreamMode::Pipe;
  Captured c;
  auto result = shared::run_and_capture(request);
  if (!result) {
    c.start_error = result.error();
    return c;
  }
  c.output = shared::decode_utf8_lossy(result->out) + shared::decode_utf8_lossy(result->err);
  c.exit_code = result->status.signal != 0 ? -1 : result->status.code;
  return c;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Tally {
  std::size_t total = 0, passed = 0, failed = 0, spikes = 0, skipped = 0;
  double seconds = 0;
};

// Only configurations that did not pass and carry a skip reason count as skipped. Every other
// non-passed one counts as failed: with 5 results, 3 passed and 1 skipped, failed is 1.
Tally tally(const SuiteResult& suite) {
  Tally t;
  t.total = suite.results.size();
  for (const auto& r : suite.results) {
    t.passed += r.passed ? 1 : 0;
    t.spikes += r.spike ? 1 : 0;
    t.skipped += !r.passed && r.skipped ? 1 : 0;
  }
  t.failed = t.total - t.passed - t.skipped;
  t.seconds = suite.total_seconds;
  return t;
}

// Skipped configurations are neither passed nor failed: a suite that only skipped says SKIP, and
// the count appears only when there is one.
void print_summary_line(std::ostream& out, std::string_view name, const Tally& t) {
  // Failures decide first. A suite with no configurations at all has failed 0, passed 0 and
  // skipped 0, so it says PASS.
  const char* verdict =
      t.failed != 0 ? "FAIL" : (t.passed == 0 && t.skipped != 0 ? "SKIP" : "PASS");
  const std::string skipped = t.skipped == 0 ? "" : fmt::format(", {} skipped", t.skipped);
  out << fmt::format("  {}  {:<16} {}/{} passed, {} failed, {} spikes{} ({:.1f}s)\n", verdict, name,
                     t.passed, t.total, t.failed, t.spikes, skipped, t.seconds);
}

std::string missing_text(const std::vector<std::string>& missing) {
  return fmt::format("missing: {}", fmt::join(missing, ", "));
}

// Steps 1 and 2 of one configuration in "all" mode.
ConfigResult run_all_mode_config(std::ostream& out, const RunnerCommand& cmd,
                                 std::string_view runner, const std::string& config,
                                 const std::string& output_dir) {
  ConfigResult result;
  result.name = file_name_of(config);

  out << "\n--- Step 1: Performing validate-only plan build\n";
  // Exit 10 (performance issues) is accepted here as well as 0.
  const RunOutput validate = run_single_config(out, cmd, runner, config, output_dir, false);
  result.validate_seconds = validate.seconds;
  if (validate.exit_code != 0 && validate.exit_code != 10) {
    // A host without the runner's tool says nothing about the framework.
    if (const auto missing = missing_requirements(validate.output); !missing.empty()) {
      result.skipped = missing_text(missing);
      out << "SKIPPED: this host lacks what the configuration needs (" << *result.skipped
          << "); not running it\n";
      return result;
    }
    out << "ERROR: Validate-only step failed. Skipping full test since the framework appears to "
           "be broken.\n";
    result.error = fmt::format("Validate-only failed (exit {})", validate.exit_code);
    return result;
  }
  out << "SUCCESS: Validate-only successful. Proceeding with plan-json invariant checks.\n";
  // When no plan JSON can be extracted, the invariant checks are not run and the full run goes
  // ahead.
  if (const auto plan = extract_plan_json(validate.output)) {
    const auto failures = check_plan_invariants(*plan, config);
    if (!failures.empty()) {
      const std::string joined = fmt::format("{}", fmt::join(failures, "; "));
      out << "ERROR: Plan-JSON invariant check failed: " << joined << "\n";
      result.error = joined;
      return result;
    }
    out << "SUCCESS: Plan-JSON invariant checks passed.\n";
  }

  out << "\n--- Step 2: Performing full test\n";
  const RunOutput full = run_single_config(out, cmd, runner, config, output_dir, true);
  result.full_seconds = full.seconds;
  if (full.exit_code != 0 && full.exit_code != 10) {
    result.error = fmt::format("Full workload failed (exit {})", full.exit_code);
    return result;
  }
  // Trace artifacts are checked only when the configuration's SET_HIST_TRACE value is truthy. An
  // absent value is tested as the empty string.
  if (is_truthy(env_value_from_config(config, "SET_HIST_TRACE").value_or(""))) {
    if (auto failure = check_trace_artifacts(full.output, runner)) {
      out << "ERROR: " << *failure << "\n";
      result.error = "Trace artifact validation failed: " + *failure;
      return result;
    }
  }
  result.passed = true;
  // The spike flag is set only for a configuration that got through every check.
  result.spike = full.exit_code == 10;
  return result;
}

// Pieces are trimmed and empty ones dropped: " rteval, ,stress_ng," gives {"rteval", "stress_ng"},
// and an empty list gives none. With comma at npos, substr takes the rest of the string.
std::vector<std::string> split_runner_list(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = shared::trim_white_space(
        list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty())
      names.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return names;
}

}  // namespace

std::vector<std::string> missing_requirements(std::string_view output) {
  static constexpr std::string_view k_tools_header =
      "ERROR: The following required tools are missing:";
  const std::string_view feature_prefix = k_missing_kernel_feature_prefix;
  std::vector<std::string> missing;
  bool in_tools = false;
  // The last line needs no line feed. After it, pos passes the end and the loop stops.
  for (std::size_t pos = 0; pos < output.size();) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos)
      end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    // Strips the carriage return of CRLF output so that the exact header comparison still matches.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (in_tools && line.starts_with("  - ")) {
      missing.emplace_back(shared::trim_white_space(line.substr(4)));
      continue;
    }
    // This runs after the item check, so the header line opens a block and the first line that is
    // not "  - " closes it. A "  - " line outside a block is ignored.
    in_tools = line == k_tools_header;
    if (line.starts_with(feature_prefix)) {
      const std::string_view rest = line.substr(feature_prefix.size());
      // The feature name is everything up to " (", trimmed. A line without " (" keeps its whole
      // remainder.
      missing.emplace_back(shared::trim_white_space(rest.substr(0, rest.find(" ("))));
    }
  }
  return missing;
}

HarnessOptions parse_harness_args(const std::vector<std::string>& args) {
  HarnessOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--list") {
      opts.list = true;
    } else if (a == "--no-color") {
      opts.no_color = true;
    } else if (a == "--config-dir" || a == "--config-name") {
      // A reference to whichever optional field the option names, so both options share one code
      // path.
      auto& field = a == "--config-dir" ? opts.config_dir : opts.config_name;
      if (has_value)
        field = args[++i];
      else
        field.reset();
    } else if (a == "--mode" || a == "--suite" || a == "--runners" || a == "--output-dir") {
      std::string& field = a == "--mode"      ? opts.mode
                           : a == "--suite"   ? opts.suite
                           : a == "--runners" ? opts.runners
                                              : opts.output_dir;
      if (has_value)
        field = args[++i];
    }
  }
  return opts;
}

const std::string& harness_help_text() {
  static const std::string text =
      "Test runner for application runners (integration only)\n"
      "\n"
      "Usage:\n"
      "  runner test [--runners all|rteval,stress_ng] [--suite all|trace|non-trace] "
      "[--mode validate|all] \\\n"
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
      "  -h, --help             Show this help message and exit\n";
  return text;
}

RunnerCommand choose_runner_command(const HarnessHost& host) {
  if (host.exe_path) {
    const fs::path& exe = *host.exe_path;
    // The name must match exactly, so "tarnwell-dev" goes on to the directory searches.
    const std::string name = exe.filename().string();
    if (name == "tarnwell" || name == "tarnwell.exe")
      return runner_cmd_for_exe(exe);
    const fs::path dir = exe.parent_path();
    if (auto found = tarnwell_in_dir(dir))
      return runner_cmd_for_exe(*found);
    if (auto found = tarnwell_in_dir(dir.parent_path()))
      return runner_cmd_for_exe(*found);
  }
  if (host.path_var) {
    // The PATH search looks only for "tarnwell", never "tarnwell.exe", and the first regular file
    // found wins.
    for (const std::string_view dir : shared::search_path_dirs(*host.path_var)) {
      const fs::path candidate = fs::path(dir) / "tarnwell";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec))
        return runner_cmd_for_exe(candidate);
    }
  }
  // Returned when nothing is found, leaving the lookup of "tarnwell" to the spawn at run time.
  return {"tarnwell", "runner"};
}

RunOutput run_single_config(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                            const std::string& config, const std::string& output_dir, bool full) {
  out << "\n--- " << (full ? "Full workload" : "Validate-only") << ": " << file_name_of(config)
      << "\n";
  out << "Config path: " << config << "\n";
  out << "Started at: " << local_timestamp() << "\n";
  const auto argv = child_argv(cmd, runner, config, output_dir, full);
  out << "Executing command:\n"
      << fmt::format("{}", fmt::join(argv, " ")) << "\n"
      << std::string(40, '-') << "\n";
  // Flushed before a possibly long child run, so the command line is visible while the child
  // works.
  out.flush();

  const auto start = std::chrono::steady_clock::now();
  Captured child = run_child(argv);
  RunOutput result;
  result.seconds = seconds_since(start);
  // A start failure takes exit -1 and an "E_SUBPROCESS_FAILED: " text, so callers treat it as a
  // failure rather than a missing requirement.
  if (child.start_error) {
    out << "ERROR: Error running test: " << *child.start_error << "\n";
    result.output = "E_SUBPROCESS_FAILED: " + *child.start_error;
    result.exit_code = -1;
    return result;
  }
  result.output = std::move(child.output);
  result.exit_code = child.exit_code;
  out << result.output << "\n";
  if (result.exit_code == 0)
    out << "SUCCESS: Test completed successfully\n";
  else if (result.exit_code == 10)
    out << "WARNING: Test completed with performance issues detected\n";
  else
    out << "ERROR: Test failed with exit code " << result.exit_code << "\n";
  return result;
}

ValidateResult run_validate_only_config(const RunnerCommand& cmd, std::string_view runner,
                                        const std::string& config, const std::string& output_dir) {
  // The status comes from the plan JSON, not the exit code, which is only recorded. Without a
  // plan, missing requirements mean SKIPPED and anything else means INVALID.
  ValidateResult result;
  const Captured child = run_child(child_argv(cmd, runner, config, output_dir, false));
  if (child.start_error) {
    result.status = "INVALID";
    result.first_error = "E_SUBPROCESS_FAILED";
    return result;
  }
  result.exit_code = child.exit_code;
  const auto plan = extract_plan_json(child.output);
  if (!plan) {
    result.missing = missing_requirements(child.output);
    if (!result.missing.empty()) {
      result.status = "SKIPPED";
      return result;
    }
    result.status = "INVALID";
    result.first_error = "E_PARSE_PLAN_JSON";
    return result;
  }
  // The static null gives missing keys a lasting object to reference. Checking contains first
  // keeps const operator[] from being used on an absent key.
  static const json k_null;
  const json& v = plan->is_object() && plan->contains("validation_result")
                      ? (*plan)["validation_result"]
                      : k_null;
  const auto member = [&](const char* key) -> const json& {
    return v.is_object() && v.contains(key) ? v[key] : k_null;
  };
  const json& supported = member("supported");
  const json& errors = member("errors");
  // Only a literal true counts as supported; an absent or non-boolean value gives NOT_SUPPORTED.
  // This test comes before the errors test.
  if (!(supported.is_boolean() && supported.get<bool>())) {
    result.status = "NOT_SUPPORTED";
    result.first_error = "E_VALIDATION_NOT_SUPPORTED";
  } else if (errors.is_array() && !errors.empty()) {
    result.status = "INVALID";
    const json& first = errors[0];
    // Only the first error's code is reported. A first error without a string code becomes
    // E_VALIDATION_FAILED.
    result.first_error = first.is_object() && first.contains("code") && first["code"].is_string()
                             ? first["code"].get<std::string>()
                             : std::string("E_VALIDATION_FAILED");
  } else {
    result.status = "OK";
  }
  // Fingerprint and warnings are read whatever the status, NOT_SUPPORTED and INVALID included.
  if (const json& fp = member("fingerprint"); fp.is_string())
    result.fingerprint = fp.get<std::string>();
  if (const json& w = member("warnings"); w.is_array())
    result.warnings = w.size();
  return result;
}

bool run_validate_only_suite(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                             const std::vector<std::string>& configs,
                             const std::string& output_dir) {
  std::size_t ok = 0, invalid = 0, not_supported = 0, skipped = 0;
  for (const auto& config : configs) {
    const ValidateResult r = run_validate_only_config(cmd, runner, config, output_dir);
    const std::string name = file_name_of(config);
    // Any status other than OK, SKIPPED or NOT_SUPPORTED lands in the INVALID branch.
    if (r.status == "OK") {
      ++ok;
      out << fmt::format("OK {} fingerprint={} warnings={}\n", name, r.fingerprint, r.warnings);
    } else if (r.status == "SKIPPED") {
      ++skipped;
      out << fmt::format("SKIPPED {} {}\n", name, missing_text(r.missing));
    } else if (r.status == "NOT_SUPPORTED") {
      ++not_supported;
      out << fmt::format("NOT_SUPPORTED {} first_error={}\n", name, r.first_error.value_or(""));
    } else {
      ++invalid;
      out << fmt::format("INVALID {} errors=1 first_error={}\n", name, r.first_error.value_or(""));
    }
    // Flushed after each configuration so progress shows while later children run.
    out.flush();
  }
  out << fmt::format("Total: {}  OK: {}  INVALID: {}  NOT_SUPPORTED: {}", configs.size(), ok,
                     invalid, not_supported);
  out << (skipped == 0 ? std::string("\n") : fmt::format("  SKIPPED: {}\n", skipped));
  // Skipped configurations never make the suite fail.
  return invalid + not_supported != 0;
}

SuiteResult run_all_mode_suite(std::ostream& out, const RunnerCommand& cmd, std::string_view runner,
                               const std::vector<std::string>& configs,
                               const std::string& output_dir) {
  const auto start = std::chrono::steady_clock::now();
  SuiteResult suite;
  suite.runner = std::string(runner);
  out << fmt::format("\n--- Running {} tests for {}\n", configs.size(), runner);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    out << fmt::format("\n*** {} Test {}/{} {}\n", runner, i + 1, configs.size(),
                       std::string(60, '*'));
    suite.results.push_back(run_all_mode_config(out, cmd, runner, configs[i], output_dir));
  }
  // The suite time covers the child runs and their printing, but not the results and summary
  // printed below.
  suite.total_seconds = seconds_since(start);

  out << fmt::format("\n=== Test Results: {} ===\n", runner);
  for (const auto& r : suite.results) {
    const double secs = r.validate_seconds + r.full_seconds;
    // The skip test comes first, so a result with a skip reason shows SKIP even though it did not
    // pass.
    if (!r.passed && r.skipped)
      out << fmt::format("  SKIP        {} -- {}\n", r.name, *r.skipped);
    else if (!r.passed)
      out << fmt::format("  FAIL        {} -- {}\n", r.name, r.error.value_or("unknown error"));
    else if (r.spike)
      out << fmt::format("  PASS (spike) {} ({:.1f}s)\n", r.name, secs);
    else
      out << fmt::format("  PASS        {} ({:.1f}s)\n", r.name, secs);
  }
  const Tally t = tally(suite);
  out << fmt::format("\n=== Test Summary: {} ===\n", runner);
  out << fmt::format("Total tests:  {}\n", t.total);
  out << fmt::format("Passed:       {}\n", t.passed);
  out << fmt::format("Failed:       {}\n", t.failed);
  if (t.skipped != 0)
    out << fmt::format("Skipped:      {}\n", t.skipped);
  out << fmt::format("Perf spikes:  {}\n", t.spikes);
  out << fmt::format("Total time:   {:.2f}s\n", suite.total_seconds);
  return suite;
}

void print_final_report(std::ostream& out, const std::vector<SuiteResult>& suites) {
  out << "\n" << k_equals_rule << "\n=== Final Results ===\n" << k_equals_rule << "\n";
  for (const auto& suite : suites) {
    out << fmt::format("\n  [{}] {} configs:\n", suite.runner, suite.results.size());
    for (const auto& r : suite.results) {
      const double secs = r.validate_seconds + r.full_seconds;
      if (!r.passed && r.skipped)
        out << fmt::format("    SKIP          {:<40} -- {}\n", r.name, *r.skipped);
      else if (!r.passed)
        out << fmt::format("    FAIL          {:<40} -- {}\n", r.name,
                           r.error.value_or("unknown error"));
      else if (r.spike)
        out << fmt::format("    PASS (spike)  {:<40} {:.1f}s\n", r.name, secs);
      else
        out << fmt::format("    PASS          {:<40} {:.1f}s\n", r.name, secs);
    }
  }
  out << "\n" << k_dash_rule << "\n=== Summary ===\n";
  // Sums the per-suite tallies, seconds included, for the TOTAL line.
  Tally all;
  for (const auto& suite : suites) {
    const Tally t = tally(suite);
    print_summary_line(out, suite.runner, t);
    all.total += t.total;
    all.passed += t.passed;
    all.failed += t.failed;
    all.spikes += t.spikes;
    all.skipped += t.skipped;
    all.seconds += t.seconds;
  }
  if (suites.size() > 1) {
    out << k_dash_rule << "\n";
    print_summary_line(out, "TOTAL", all);
  }
  out << k_equals_rule << "\n";
}

int32_t run_harness(const std::vector<std::string>& args, const HarnessHost& host,
                    std::ostream& out) {
  // Help is scanned for before parsing, so "--mode -h" prints help even though "-h" would
  // otherwise be taken as the mode's value.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      out << harness_help_text();
      return 0;
    }
  }
  const HarnessOptions opts = parse_harness_args(args);
  const RunnerCommand cmd = choose_runner_command(host);
  out << "Using runner command: " << fmt::format("{}", fmt::join(cmd, " ")) << "\n";

  RunnerSuites suites;
  std::vector<std::string> skipped;
  // Matching "all" is case-insensitive and ignores surrounding space, so " ALL " also discovers.
  // Exit 2 also follows when every runner found was skipped for lack of configurations.
  if (shared::ascii_lower(shared::trim_white_space(opts.runners)) == "all") {
    const std::string base = opts.config_dir.value_or(host.installed_examples_dir.string());
    DiscoveredSuites found = discover_all_runner_configs(base);
    if (found.suites.empty()) {
      out << "Error: Could not find any runner suites under " << base << "\n";
      return 2;
    }
    suites = std::move(found.suites);
    skipped = std::move(found.skipped);
  } else {
    // With no known executable, exe_dir becomes ".". Its parent is the empty path, so the
    // build-tree candidate becomes the relative "examples/runner/<runner>/test_config_examples".
    fs::path exe_dir = host.exe_path ? host.exe_path->parent_path() : fs::path();
    if (exe_dir.empty())
      exe_dir = ".";
    std::optional<fs::path> config_dir;
    if (opts.config_dir)
      config_dir = *opts.config_dir;
    // One runner without configurations stops the whole run with 2, even when others have some. A
    // name listed twice writes the same key.
    for (const auto& name : split_runner_list(opts.runners)) {
      auto configs = collect_configs(
          resolve_config_dirs_for_runner(name, config_dir, exe_dir, host.installed_examples_dir));
      if (configs.empty()) {
        out << "Error: Could not find configs for runner " << name << "\n";
        return 2;
      }
      suites[name] = std::move(configs);
    }
  }

  // erase returns the next iterator, which keeps the loop valid while emptied runners are removed.
  for (auto it = suites.begin(); it != suites.end();) {
    auto kept = filter_configs_by_suite(it->second, opts.suite);
    if (opts.config_name)
      std::erase_if(kept, [&](const std::string& p) {
        // --config-name compares the exact file name, directories excluded.
        return fs::path(p).filename().string() != *opts.config_name;
      });
    if (kept.empty()) {
      it = suites.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  // Filters that leave nothing are not an error and return 0.
  if (suites.empty()) {
    out << "No runnable configs after applying filters; nothing to do.\n";
    return 0;
  }
  if (opts.list) {
    for (const auto& [runner, configs] : suites) {
      out << fmt::format("Configs for runner {} ({} found):\n", runner, configs.size());
      for (const auto& c : configs)
        out << "- " << c << "\n";
    }
    return 0;
  }

  bool failed = false;
  std::vector<SuiteResult> results;
  // Runners run in the map's byte order, each with its own output directory under output_dir.
  for (const auto& [runner, configs] : suites) {
    const std::string runner_out = (fs::path(opts.output_dir) / runner).string();
    std::error_code ec;
    fs::create_directories(runner_out, ec);  // a child that cannot write reports it itself
    // The mode is compared case-sensitively. An unknown mode is reported once per runner and fails
    // the run.
    if (opts.mode == "validate") {
      failed |= run_validate_only_suite(out, cmd, runner, configs, runner_out);
    } else if (opts.mode == "all") {
      SuiteResult suite = run_all_mode_suite(out, cmd, runner, configs, runner_out);
      // A skipped configuration does not fail the run.
      for (const auto& r : suite.results)
        failed |= !r.passed && !r.skipped;
      results.push_back(std::move(suite));
    } else {
      out << "Error: unknown mode '" << opts.mode << "' (expected validate|all)\n";
      failed = true;
    }
    out.flush();
  }
  if (!skipped.empty())
    out << "Skipped runners with no configs: " << fmt::format("{}", fmt::join(skipped, ", "))
        << "\n";
  // Only "all" mode adds results, so validate mode prints no final report.
  if (!results.empty())
    print_final_report(out, results);
  out.flush();
  return failed ? 1 : 0;
}

int32_t main(const std::vector<std::string>& args, const shared::EnvMap& env, std::ostream& out) {
  HarnessHost host;
  std::error_code ec;
  // /proc/self/exe names the running executable on Linux. Where it cannot be read, exe_path stays
  // empty and choose_runner_command falls back to PATH.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty())
    host.exe_path = std::move(exe);
  if (const auto it = env.find("PATH"); it != env.end())
    host.path_var = it->second;
  return run_harness(args, host, out);
}

}  // namespace tarnwell::runner_impl::test_runner
