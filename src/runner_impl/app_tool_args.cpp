#include "runner_impl/app_tool_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwell::runner_impl {

namespace {

// Where a value option stores its value; nullptr when `arg` is not a value option.
std::optional<std::string>* value_slot(ToolArgs& t, std::string_view arg) {
  if (arg == "--config")
    return &t.config;
  if (arg == "--config-name")
    return &t.config_name;
  if (arg == "--config-path")
    return &t.config_path;
  if (arg == "--output-dir")
    return &t.output_dir;
  return nullptr;
}

// Sets the flag named by `arg`; false when `arg` is not a flag option.
bool set_flag(ToolArgs& t, std::string_view arg) {
  if (arg == "--no-validation") {
    t.no_validation = true;
  } else if (arg == "--relaxed-validation") {
    t.relaxed_validation = true;
  } else if (arg == "--plan") {
    t.plan = true;
  } else if (arg == "--validate-only") {
    t.plan = true;
    t.validate_only = true;
  } else if (arg == "--plan-json") {
    t.plan_json = true;
  } else if (arg == "--penv") {
    t.penv = true;
  } else if (arg == "-h" || arg == "--help") {
    t.help = true;
  } else {
    return false;
  }
  return true;
}

// One walk shared by both entry points so they can never disagree about what was consumed.
ToolArgs walk(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  ToolArgs t;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (set_flag(t, arg))
      continue;
    if (auto* slot = value_slot(t, arg)) {
      if (i + 1 >= args.size()) {
        slot->reset();
        break;
      }
      *slot = args[++i];
      continue;
    }
    if (rest != nullptr)
      rest->push_back(arg);
  }
  return t;
}

}  // namespace

ToolArgs parse_tool_args(const std::vector<std::string>& args) {
  return walk(args, nullptr);
}

std::vector<std::string> remaining_tool_args(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  walk(args, &rest);
  return rest;
}

bool is_tool_value_option(std::string_view arg) {
  ToolArgs scratch;
  return value_slot(scratch, arg) != nullptr;
}

std::vector<std::string> tool_args_warnings(const std::vector<std::string>& args) {
  std::vector<std::string> warnings;
  if (args.empty())
    return warnings;
  // A first word that does not start with '-' is the runner word: passed over by design.
  const bool first_is_runner = !args[0].starts_with('-');
  const std::vector<std::string> rest(args.begin() + (first_is_runner ? 1 : 0), args.end());
  std::vector<std::string> ignored;
  for (const auto& arg : remaining_tool_args(rest))
    ignored.push_back(fmt::format("'{}'", arg));
  if (!ignored.empty()) {
    warnings.push_back(fmt::format("WARNING: Ignoring unrecognized runner argument(s): {}",
                                   fmt::join(ignored, ", ")));
  }
  // The walk stops at a value option with nothing after it; only the last argument can be one.
  // A value that is itself one of these options is taken as the value, but was likely meant as
  // the option ("--output-dir --plan" runs the tool).
  std::size_t i = 0;
  while (i < rest.size()) {
    if (is_tool_value_option(rest[i])) {
      ToolArgs scratch;
      if (i + 1 == rest.size()) {
        warnings.push_back(fmt::format(
            "WARNING: Option '{0}' has no value (last argument); {0} is left unset", rest[i]));
      } else if (set_flag(scratch, rest[i + 1]) || is_tool_value_option(rest[i + 1])) {
        warnings.push_back(
            fmt::format("WARNING: Option '{0}' takes '{1}' as its value, so {1} is not applied; "
                        "give {0} a value first if {1} was meant as an option",
                        rest[i], rest[i + 1]));
      }
      i += 2;
    } else {
      ++i;
    }
  }
  return warnings;
}

std::string help_text_for_tool(std::string_view runner_name) {
  return fmt::format(
      "Run {0} with configuration\n"
      "\n"
      "Usage: runner {0} [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  --config <PATH>            Path to configuration file\n"
      "  --config-name <NAME>       Name of configuration file (without .yaml extension)\n"
      "  --config-path <PATH>       Path to directory containing configuration files\n"
      "  --plan                     Build and validate the command plan, then exit\n"
      "  --validate-only            Alias for --plan (build/validate plan only, no execution)\n"
      "  --plan-json                Emit the command plan as JSON when using "
      "--plan/--validate-only\n"
      "  --no-validation            Skip command plan validation (NOT recommended)\n"
      "  --relaxed-validation       Do not fail on validation errors (warnings only)\n"
      "  --output-dir <DIR>         Base directory for runner outputs (overrides "
      "BASE_RUN_DIR)\n"
      "  --penv                     Allow process env to override runner env (opt-in)\n"
      "  -h, --help                 Show this help message and exit\n",
      runner_name);
}

void print_help_for_tool(std::string_view runner_name, std::ostream& out) {
  out << help_text_for_tool(runner_name);
  out.flush();
}

}  // namespace tarnwell::runner_impl
