/*
 * Builds the command plan from resolved parts, checks it, fingerprints it and renders it as JSON
 * or as text lines. build_command_plan_from_parts joins the recording prefix, the tool argv and
 * the hint arguments into final_argv. validate_command_plan_from_parts collects every issue it
 * finds and always sets a fingerprint, which is the SHA-256 of a hand-written canonical JSON text
 * of runner name, config source and final_argv. plan_to_json_value and plan_text_lines read the
 * finished plan, including its validation result, and print_plan picks one of them by the
 * PLAN_JSON flag.
 */
#include "runner_impl/plans.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/env.hpp"
#include "shared/json.hpp"
#include "shared/sha256.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Decodes the code point at s[i] and advances i. A byte that does not start a well-formed
// sequence (overlong, surrogate, truncated, out of range) decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  // A length of 0 from decode_utf8_char marks a byte that does not start a well-formed sequence.
  const std::size_t len = shared::decode_utf8_char(s, i, cp);
  i += len == 0 ? 1 : len;
  return len == 0 ? k_replacement : cp;
}

// Controls, format characters, separators, surrogates, private use and non-characters: the code
// points that the text notation writes as \u{...} rather than as themselves.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
    return false;
  if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
      cp == 0x180E)
    return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F))
    return false;
  // This range covers the surrogates and the private use area of the Basic Multilingual Plane.
  if ((cp >= 0xD800 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB))
    return false;
  // The mask catches the last two code points of every plane, such as U+FFFE or U+1FFFF; from
  // U+F0000 on are the supplementary private use planes.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000)
    return false;
  return true;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_printable(cp))
          shared::append_utf8(out, cp);
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string debug_list(const std::vector<int32_t>& items) {
  // Integers are joined with ", " unquoted: {0, 2} gives "[0, 2]".
  return fmt::format("[{}]", fmt::join(items, ", "));
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(*value)) : std::string("None");
}

// Entries appear in the map's own iteration order, each value as Some("...") or None.
std::string debug_map(const ArtifactPaths& paths) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : paths) {
    if (!first)
      out += ", ";
    first = false;
    out += debug_quote(key) + ": " + debug_optional(value);
  }
  return out + "}";
}

bool has_empty(const std::vector<std::string>& argv) {
  for (const auto& a : argv)
    if (a.empty())
      return true;
  return false;
}

ValidationIssue issue(std::string code, std::string message, std::vector<std::string> env_keys) {
  // Issues made here never carry a hint.
  return {std::move(code), std::move(message), std::nullopt, std::move(env_keys)};
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json issue_json(const ValidationIssue& i) {
  nlohmann::json o = nlohmann::json::object();
  o["code"] = i.code;
  // Missing env keys become JSON null, so the "env_keys" key is always present.
  o["env_keys"] = i.env_keys ? nlohmann::json(*i.env_keys) : nlohmann::json(nullptr);
  o["hint"] = optional_json(i.hint);
  o["message"] = i.message;
  return o;
}

nlohmann::json issues_json(const std::vector<ValidationIssue>& issues) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& i : issues)
    a.push_back(issue_json(i));
  return a;
}

}  // namespace

CommandPlan build_command_plan_from_parts(
    std::string_view runner_name, std::string_view config_source,
    const std::vector<std::string>& tool_argv, const std::vector<std::string>& hint_args,
    const HistoricalConf& historical, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus, const std::optional<std::string>& hint_trace_path,
    std::string_view analysis_dir) {
  CommandPlan plan;
  plan.runner_name = std::string(runner_name);
  plan.config_source = std::string(config_source);
  // The prefix is taken only when historical tracing is on; otherwise final_argv starts with the
  // tool.
  if (historical.enabled)
    plan.prefix_argv = historical.prefix;
  plan.tool_argv = tool_argv;
  // final_argv is prefix, then tool argv, then hint arguments, in that order.
  plan.final_argv = plan.prefix_argv;
  plan.final_argv.insert(plan.final_argv.end(), tool_argv.begin(), tool_argv.end());
  plan.final_argv.insert(plan.final_argv.end(), hint_args.begin(), hint_args.end());
  plan.load_cpus = load_cpus;
  plan.measurement_cpus = measurement_cpus;
  plan.events = historical.events;
  plan.trace_cpus = historical.trace_cpus.value_or("");
  if (historical.enabled)
    plan.historical_backend = historical.backend;
  plan.historical_enabled = historical.enabled;
  // The historical path is null when tracing is off, even if the configuration holds one.
  plan.artifact_paths["historical"] =
      historical.enabled ? historical.artifact_path : std::optional<std::string>{};
  plan.artifact_paths["hint"] = hint_trace_path;
  // Joined as a path so a trailing separator on the directory does not double up.
  plan.artifact_paths["metadata"] =
      (std::filesystem::path(analysis_dir) / "trace-metadata.json").string();
  return plan;
}

ValidationResult validate_command_plan_from_parts(const CommandPlan& plan) {
  ValidationResult result;
  auto& errors = result.errors;
  // Checks do not stop at the first error; every issue found is added.
  if (plan.tool_argv.empty() || has_empty(plan.tool_argv))
    errors.push_back(
        issue("E_EMPTY_TOOL_ARGV", "Tool argv is empty or contains empty tokens", {"tool_argv"}));
  if (plan.final_argv.empty() || has_empty(plan.final_argv))
    errors.push_back(issue("E_EMPTY_FINAL_ARGV", "Final argv is empty or contains empty tokens",
                           {"final_argv"}));
  // Reports one issue per empty prefix token, so two empty tokens give two identical issues.
  for (const auto& token : plan.prefix_argv)
    if (token.empty())
      errors.push_back(
          issue("E_EMPTY_PREFIX_ARGV", "Prefix argv contains empty tokens", {"prefix_argv"}));
  // Each negative CPU in either list gives its own issue naming both environment keys.
  for (const auto* cpus : {&plan.load_cpus, &plan.measurement_cpus})
    for (int32_t cpu : *cpus)
      if (cpu < 0)
        errors.push_back(issue("E_INVALID_CPU", fmt::format("CPU value invalid: {}", cpu),
                               {"LOAD_CPUS", "MEASUREMENT_CPUS"}));
  if (plan.historical_enabled) {
    // A missing backend compares unequal to "perf" and is shown as "None".
    if (plan.historical_backend != "perf")
      errors.push_back(issue(
          "E_INVALID_HIST_BACKEND",
          fmt::format("Unknown historical backend: {}", plan.historical_backend.value_or("None")),
          {"SET_HIST_TRACE"}));
    const auto it = plan.artifact_paths.find("historical");
    if (it == plan.artifact_paths.end() || !it->second || it->second->empty())
      errors.push_back(issue("E_MISSING_HIST_ARTIFACT_PATH", "Historical artifact path missing",
                             {"SET_HIST_TRACE"}));
    if (plan.events.empty())
      errors.push_back(issue("E_MISSING_HIST_EVENTS",
                             "Historical tracing enabled but no events resolved",
                             {"EVENTS", "TRACE_PROFILE"}));
  }
  // The fingerprint is computed and supported set whether or not errors were found.
  result.fingerprint = compute_fingerprint(plan.runner_name, plan.config_source, plan.final_argv);
  result.supported = true;
  return result;
}

std::string canonical_json_escape_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'\b':
        out += "\\b";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      default:
        // 0x7F is not above 0x7F, so DEL passes through as a raw byte.
        if (cp < 0x20 || (cp > 0x7F && cp <= 0xFFFF)) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else if (cp > 0xFFFF) {
          const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string fingerprint_basis(std::string_view runner_name, std::string_view config_source,
                              const std::vector<std::string>& final_argv) {
  // Keys are written in alphabetical order with fixed ", " and ": " separators; any change to this
  // text changes every fingerprint.
  std::string out = "{";
  out += canonical_json_escape_string("config_source");
  out += ": ";
  out += canonical_json_escape_string(config_source);
  out += ", ";
  out += canonical_json_escape_string("final_argv");
  out += ": [";
  for (std::size_t i = 0; i < final_argv.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += canonical_json_escape_string(final_argv[i]);
  }
  out += "], ";
  out += canonical_json_escape_string("runner_name");
  out += ": ";
  out += canonical_json_escape_string(runner_name);
  out += "}";
  return out;
}

std::string compute_fingerprint(std::string_view runner_name, std::string_view config_source,
                                const std::vector<std::string>& final_argv) {
  return shared::sha256_hex(fingerprint_basis(runner_name, config_source, final_argv));
}

nlohmann::json plan_to_json_value(const CommandPlan& plan) {
  nlohmann::json argv = nlohmann::json::object();
  argv["final_argv"] = plan.final_argv;
  argv["prefix_argv"] = plan.prefix_argv;
  argv["tool_argv"] = plan.tool_argv;

  nlohmann::json cpus = nlohmann::json::object();
  cpus["load_cpus"] = plan.load_cpus;
  cpus["measurement_cpus"] = plan.measurement_cpus;
  if (!plan.cpu_source.empty())
    cpus["source"] = plan.cpu_source;

  nlohmann::json paths = nlohmann::json::object();
  // All three path keys are always written, null when a path is absent from the plan.
  for (const char* key : {"hint", "historical", "metadata"}) {
    const auto it = plan.artifact_paths.find(key);
    paths[key] =
        it != plan.artifact_paths.end() ? optional_json(it->second) : nlohmann::json(nullptr);
  }
  nlohmann::json trace = nlohmann::json::object();
  trace["artifact_paths"] = paths;
  trace["events"] = plan.events;
  trace["historical_backend"] = optional_json(plan.historical_backend);
  trace["historical_enabled"] = plan.historical_enabled;
  trace["trace_cpus"] = plan.trace_cpus;

  nlohmann::json validation = nlohmann::json::object();
  validation["errors"] = issues_json(plan.validation_result.errors);
  validation["fingerprint"] = plan.validation_result.fingerprint;
  validation["supported"] = plan.validation_result.supported;
  validation["warnings"] = issues_json(plan.validation_result.warnings);

  nlohmann::json root = nlohmann::json::object();
  root["argv"] = argv;
  root["config_source"] = plan.config_source;
  root["cpu_partition"] = cpus;
  root["runner_name"] = plan.runner_name;
  root["trace"] = trace;
  root["validation_result"] = validation;
  return root;
}

std::string render_plan_json_body(const CommandPlan& plan) {
  return shared::to_pretty_json(plan_to_json_value(plan));
}

std::vector<std::string> plan_text_lines(const CommandPlan& plan) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("PLAN runner={} config={}", plan.runner_name, plan.config_source));
  lines.push_back(fmt::format("  prefix_argv: {}", debug_list(plan.prefix_argv)));
  lines.push_back(fmt::format("  tool_argv: {}", debug_list(plan.tool_argv)));
  lines.push_back(fmt::format("  final_argv: {}", debug_list(plan.final_argv)));
  lines.push_back(fmt::format("  load_cpus: {}", debug_list(plan.load_cpus)));
  lines.push_back(fmt::format("  measurement_cpus: {}", debug_list(plan.measurement_cpus)));
  // The CPU source appears only when set, both here and in the JSON.
  if (!plan.cpu_source.empty())
    lines.push_back(fmt::format("  cpu_source: {}", plan.cpu_source));
  // Backend, events and artifact paths are listed only when historical tracing is on.
  if (plan.historical_enabled) {
    lines.push_back(
        fmt::format("  historical_backend: {}", debug_optional(plan.historical_backend)));
    lines.push_back(fmt::format("  historical_events: {}", debug_list(plan.events)));
    lines.push_back(fmt::format("  artifact_paths: {}", debug_map(plan.artifact_paths)));
  }
  lines.push_back(fmt::format("  fingerprint: {}", plan.validation_result.fingerprint));
  return lines;
}

void print_plan(const CommandPlan& plan, const shared::EnvMap& env, const PlanLogFn& log,
                const RawOutputFn& raw_stdout) {
  // With PLAN_JSON set, the whole JSON goes to raw standard output between marker lines and
  // nothing goes to the log.
  if (shared::env_flag(env, "PLAN_JSON")) {
    raw_stdout("PLAN_JSON_BEGIN\n" + render_plan_json_body(plan) + "\nPLAN_JSON_END\n");
    return;
  }
  for (const auto& line : plan_text_lines(plan))
    log(line);
}

std::string cpus_to_arg(const std::vector<int32_t>& cpus) {
  // {2, 3} gives "2,3"; an empty list gives an empty string.
  return fmt::format("{}", fmt::join(cpus, ","));
}

}  // namespace tarnwell::runner_impl
