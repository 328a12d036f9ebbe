#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// The historical-tracing decision of a run. Disabled: everything empty and `enabled` false.
struct HistoricalConf {
  std::vector<std::string> prefix;  // wrapper argv placed before the tool, ending in "--"
  std::vector<std::string> events;
  std::optional<std::string> backend;
  std::optional<std::string> artifact_path;
  std::optional<std::string> trace_cpus;
  bool enabled = false;
  bool operator==(const HistoricalConf&) const = default;
};

// One finding of plan validation.
struct ValidationIssue {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<std::vector<std::string>> env_keys;
  bool operator==(const ValidationIssue&) const = default;
};

// What validation found, and the plan's fingerprint (empty until validated).
struct ValidationResult {
  std::vector<ValidationIssue> errors;
  std::vector<ValidationIssue> warnings;
  std::string fingerprint;
  bool supported = true;
  bool operator==(const ValidationResult&) const = default;
};

// Keys "hint", "historical" and "metadata" (always present); absent paths are nullopt.
using ArtifactPaths = std::map<std::string, std::optional<std::string>>;

// Everything a run will execute and why. Built once; only `validation_result` is set afterwards.
struct CommandPlan {
  std::string runner_name;
  std::string config_source;
  std::vector<std::string> prefix_argv;
  std::vector<std::string> tool_argv;
  std::vector<std::string> final_argv;
  std::vector<int32_t> load_cpus;
  std::vector<int32_t> measurement_cpus;
  std::vector<std::string> events;
  std::string trace_cpus;
  ValidationResult validation_result;
  std::optional<std::string> historical_backend;
  ArtifactPaths artifact_paths;
  bool historical_enabled = false;
  // Where the CPUs came from when the partition was read from the process (AFFINITY); empty
  // otherwise, and then neither the text nor the JSON mentions it. Not part of the fingerprint.
  std::string cpu_source;
  bool operator==(const CommandPlan&) const = default;
};

// A run's log function: one message per call, no trailing line feed.
using PlanLogFn = std::function<void(std::string_view)>;
// Writes bytes to standard output as they are.
using RawOutputFn = std::function<void(std::string_view)>;

// Assembles the plan: final_argv is the tracing prefix (when enabled), the tool argv, then the
// hint arguments; "metadata" is `analysis_dir`/trace-metadata.json.
CommandPlan build_command_plan_from_parts(
    std::string_view runner_name, std::string_view config_source,
    const std::vector<std::string>& tool_argv, const std::vector<std::string>& hint_args,
    const HistoricalConf& historical, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus, const std::optional<std::string>& hint_trace_path,
    std::string_view analysis_dir);

// Checks the plan (errors only, in a fixed order) and computes its fingerprint. The caller stores
// the result into the plan.
ValidationResult validate_command_plan_from_parts(const CommandPlan& plan);

// The canonical text the fingerprint is taken over: sorted keys, ", " and ": " separators, every
// key and value escaped by canonical_json_escape_string.
std::string fingerprint_basis(std::string_view runner_name, std::string_view config_source,
                              const std::vector<std::string>& final_argv);

// SHA-256 of fingerprint_basis as 64 lower-case hexadecimal digits.
std::string compute_fingerprint(std::string_view runner_name, std::string_view config_source,
                                const std::vector<std::string>& final_argv);

// A quoted JSON string literal in pure ASCII: short escapes for \b \t \n \f \r " \, \u escapes for
// other controls and everything above U+007F (surrogate pairs above U+FFFF). Invalid UTF-8 bytes
// are read as U+FFFD.
std::string canonical_json_escape_string(std::string_view text);

// The plan as a JSON object (keys sorted).
nlohmann::json plan_to_json_value(const CommandPlan& plan);

// plan_to_json_value pretty-printed with two-space indentation, non-ASCII raw, no final line feed.
std::string render_plan_json_body(const CommandPlan& plan);

// The plan's text lines (without line feeds), as print_plan logs them.
std::vector<std::string> plan_text_lines(const CommandPlan& plan);

// Prints the plan: with PLAN_JSON exactly "y" the JSON body between PLAN_JSON_BEGIN and
// PLAN_JSON_END lines goes to `raw_stdout` only (never to the log); otherwise the text lines go to
// `log`.
void print_plan(const CommandPlan& plan, const shared::EnvMap& env, const PlanLogFn& log,
                const RawOutputFn& raw_stdout);

// CPU ids in decimal joined by "," in the given order, without ranges; "" for none.
std::string cpus_to_arg(const std::vector<int32_t>& cpus);

}  // namespace tarnwell::runner_impl
