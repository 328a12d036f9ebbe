#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::runner_impl {

// The options a runner run accepts after the runner has been chosen.
struct ToolArgs {
  std::optional<std::string> config;       // --config <PATH>
  std::optional<std::string> config_name;  // --config-name <NAME>
  std::optional<std::string> config_path;  // --config-path <PATH>
  std::optional<std::string> output_dir;   // --output-dir <DIR>
  bool no_validation = false;              // --no-validation
  bool relaxed_validation = false;         // --relaxed-validation
  bool plan = false;                       // --plan, and also --validate-only
  bool validate_only = false;              // --validate-only
  bool plan_json = false;                  // --plan-json
  bool penv = false;                       // --penv
  bool help = false;                       // -h, --help

  bool operator==(const ToolArgs&) const = default;
};

// Parses the runner's arguments. Exact, case-sensitive matches only; a value option takes the next
// argument whatever it is; a value option with nothing after it clears its field. Never fails:
// anything unrecognised is ignored.
ToolArgs parse_tool_args(const std::vector<std::string>& args);

// The arguments parse_tool_args ignores (positional words, unknown options), in their order.
std::vector<std::string> remaining_tool_args(const std::vector<std::string>& args);

// The warnings a run prints before anything else about arguments the parser passes over: one
// line naming every ignored argument after the first word (the runner word), one line for a
// value option given last without its value, and one line for each value option whose value is
// itself one of these options ("--output-dir --plan"). Empty when nothing was passed over.
std::vector<std::string> tool_args_warnings(const std::vector<std::string>& args);

// True when `arg` is an option that takes the next argument as its value.
bool is_tool_value_option(std::string_view arg);

// The per-runner help text, every line ending in a line feed.
std::string help_text_for_tool(std::string_view runner_name);

// Writes help_text_for_tool(runner_name) to `out` (standard output in the command layer).
void print_help_for_tool(std::string_view runner_name, std::ostream& out);

}  // namespace tarnwell::runner_impl
