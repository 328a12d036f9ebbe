#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::runner_impl::test_runner {

// The command plan a child printed: the last non-empty block between "PLAN_JSON_BEGIN" and
// "PLAN_JSON_END" lines, or, without any block, the last line that parses as JSON. A block that
// does not parse gives nothing (no fallback to single lines).
std::optional<nlohmann::json> extract_plan_json(std::string_view output);

// The value of variable `name` in the first container's env list (spec.containers[0].env) of a
// configuration file, as text and trimmed. Absent when the file cannot be read or parsed or the
// variable is not there.
std::optional<std::string> env_value_from_config(const std::filesystem::path& config,
                                                 std::string_view name);

// The run log named by the first "Storing log files at {}" line of a child's output.
std::optional<std::string> extract_log_file_path(std::string_view output);

// True for "true", "yes", "y" and "1", after trimming, in any case.
bool is_truthy(std::string_view text);

// Checks a validate-only plan against what the configuration asked for (hint tracing, NOLOADS,
// call graph). Returns the failure texts, in check order; empty when the plan is consistent.
std::vector<std::string> check_plan_invariants(const nlohmann::json& plan,
                                               const std::filesystem::path& config);

// Checks what a historically traced full run left behind: the trace data file and a valid
// "run"-mode trace-metadata.json in the analysis directory beside the run log named in `output`.
// Returns the first failure text, or nothing when all is in place.
std::optional<std::string> check_trace_artifacts(std::string_view output, std::string_view runner);

// The manifest schema check; nothing when valid, else the validator's first error text.
std::optional<std::string> validate_trace_metadata(const nlohmann::json& manifest);

}  // namespace tarnwell::runner_impl::test_runner
