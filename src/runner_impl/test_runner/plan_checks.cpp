/*
 * Checks a tool's child process from the outside: it pulls the command plan and the run-log path
 * out of captured output, reads env values from a YAML config, and checks the plan and the files
 * on disk against them. check_plan_invariants looks up five variables through
 * env_value_from_config, and each lookup reads and parses the file again. It then collects every
 * mismatch it finds. check_trace_artifacts stops at its first failure: it locates the run log,
 * finds the trace data file beside it, and validates the trace metadata.
 */
#include "runner_impl/test_runner/plan_checks.hpp"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "runner_impl/trace_manifest.hpp"
#include "shared/fs.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/yaml.hpp"
#include "shared/yaml_coerce.hpp"

namespace tarnwell::runner_impl::test_runner {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A trailing newline yields a final empty piece, and empty text yields one empty line: "a\n" gives
// {"a", ""}. Carriage returns stay in the pieces.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::optional<json> parse_json(std::string_view text) {
  // The non-throwing parse turns malformed text or trailing garbage into a discarded value, so
  // callers see nullopt instead of an exception.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

// The member reached by following object keys; nullptr when any step is missing or not an object.
const json* member_at(const json& root, std::initializer_list<const char*> keys) {
  const json* node = &root;
  for (const char* key : keys) {
    if (!node->is_object())
      return nullptr;
    const auto it = node->find(key);
    if (it == node->end())
      return nullptr;
    node = &*it;
  }
  return node;
}

// A missing path or a non-array gives an empty vector, and non-string elements are skipped
// silently, so a malformed plan reads as an argv without those flags.
std::vector<std::string> string_elements(const json& root,
                                         std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  const json* arr = member_at(root, keys);
  if (arr == nullptr || !arr->is_array())
    return out;
  for (const auto& e : *arr)
    if (e.is_string())
      out.push_back(e.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

bool any_starts_with(const std::vector<std::string>& items, std::string_view prefix) {
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& s) { return s.starts_with(prefix); });
}

}  // namespace

// Lines "PLAN_JSON_BEGIN", "{", "}", "PLAN_JSON_END" give the body "{\n}". Marker lines are
// compared after trimming, and an END with no open BEGIN is ignored.
std::optional<json> extract_plan_json(std::string_view output) {
  const auto lines = split_lines(output);
  std::optional<std::size_t> open;
  std::optional<std::string> candidate;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view trimmed = shared::trim_white_space(lines[i]);
    if (trimmed == "PLAN_JSON_BEGIN") {
      // A second BEGIN before an END restarts the block, so only the lines after the latest BEGIN
      // are collected.
      open = i;
    } else if (trimmed == "PLAN_JSON_END" && open) {
      std::string body;
      for (std::size_t j = *open + 1; j < i; ++j) {
        if (j > *open + 1)
          body += '\n';
        body += lines[j];
      }
      const std::string_view block = shared::trim_white_space(body);
      // An empty block keeps any earlier candidate instead of clearing it.
      if (!block.empty())
        candidate = std::string(block);
      open.reset();
    }
  }
  if (candidate)
    return parse_json(*candidate);
  // The fallback runs only when no non-empty block was found. A bare line such as "42" or "true"
  // also parses as JSON and is returned.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view trimmed = shared::trim_white_space(*it);
    if (trimmed.empty())
      continue;
    if (auto value = parse_json(trimmed))
      return value;
  }
  return std::nullopt;
}

// Only spec.containers[0].env is searched. Any YAML exception inside the walk also gives nullopt.
std::optional<std::string> env_value_from_config(const fs::path& config, std::string_view name) {
  const auto text = shared::read_file(config);
  if (!text)
    return std::nullopt;
  const auto doc = shared::yaml::parse_document(*text);
  if (!doc)
    return std::nullopt;
  try {
    const YAML::Node& root = *doc;
    if (!root.IsMap())
      return std::nullopt;
    const YAML::Node spec = root["spec"];
    if (!spec || !spec.IsMap())
      return std::nullopt;
    const YAML::Node containers = spec["containers"];
    if (!containers || !containers.IsSequence() || containers.size() == 0)
      return std::nullopt;
    const YAML::Node first = containers[0];
    if (!first.IsMap())
      return std::nullopt;
    const YAML::Node env = first["env"];
    if (!env || !env.IsSequence())
      return std::nullopt;
    for (const auto& item : env) {
      if (!item.IsMap())
        continue;
      const auto item_name = shared::yaml::as_string(item["name"]);
      if (!item_name || *item_name != name)
        continue;
      const YAML::Node value = item["value"];
      // An entry with the right name but no "value" key ends the search with nothing, and later
      // entries of the same name are not looked at.
      if (!value)
        return std::nullopt;
      // The value is converted to text and then trimmed.
      return std::string(shared::trim_white_space(shared::value_to_string(value)));
    }
  } catch (const YAML::Exception&) {
    // A document of an unexpected shape reads as "not there".
  }
  return std::nullopt;
}

std::optional<std::string> extract_log_file_path(std::string_view output) {
  // The marker must begin the line, because leading spaces are not trimmed. A trailing '\r' is
  // dropped first so CRLF output still matches.
  constexpr std::string_view k_marker = "Storing log files at ";
  for (std::string_view line : split_lines(output)) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.starts_with(k_marker))
      return std::string(shared::trim_white_space(line.substr(k_marker.size())));
  }
  return std::nullopt;
}

bool is_truthy(std::string_view text) {
  const std::string v = shared::ascii_lower(shared::trim_white_space(text));
  // Only the four listed words count: "on" or "2" are false.
  return v == "true" || v == "yes" || v == "y" || v == "1";
}

std::vector<std::string> check_plan_invariants(const json& plan, const fs::path& config) {
  // A missing config or variable becomes "", or "off" and "os" below. These defaults make the
  // hint, NOLOADS and call-graph checks inactive.
  const std::string hint = env_value_from_config(config, "SET_HINT_TRACE").value_or("");
  const std::string module = shared::ascii_lower(
      shared::trim_white_space(env_value_from_config(config, "MEASUREMENT_MODULE").value_or("")));
  const std::string noloads = env_value_from_config(config, "NOLOADS").value_or("");
  const std::string callgraph = env_value_from_config(config, "PERF_CALLGRAPH").value_or("off");
  const std::string trace_mode = env_value_from_config(config, "TRACE_MODE").value_or("os");

  std::string runner_name;
  if (const json* r = member_at(plan, {"runner_name"}); r != nullptr && r->is_string())
    runner_name = r->get<std::string>();
  const auto tool_argv = string_elements(plan, {"argv", "tool_argv"});
  const auto final_argv = string_elements(plan, {"argv", "final_argv"});
  const auto prefix_argv = string_elements(plan, {"argv", "prefix_argv"});
  const json* hint_path = member_at(plan, {"trace", "artifact_paths", "hint"});
  const json* hist = member_at(plan, {"trace", "historical_enabled"});
  const bool historical = hist != nullptr && hist->is_boolean() && hist->get<bool>();

  std::vector<std::string> failures;
  const bool hint_on = is_truthy(hint);
  if (hint_on && (hint_path == nullptr || hint_path->is_null()))
    failures.emplace_back(
        "INVARIANT: SET_HINT_TRACE=y but trace.artifact_paths.hint is null in plan JSON");
  // The timerlat trace flag is required only when the plan's runner is rteval and the module is
  // timerlat. The flag is matched by prefix, so any file name passes.
  if (hint_on && runner_name == "rteval" && module == "timerlat" &&
      !any_starts_with(final_argv, "--timerlat-trace="))
    failures.emplace_back(
        "INVARIANT: SET_HINT_TRACE=y + MEASUREMENT_MODULE=timerlat but final_argv missing "
        "--timerlat-trace=<file>");
  // NOLOADS is enforced only for rteval plans; other runners ignore it.
  const bool noloads_on = is_truthy(noloads) && runner_name == "rteval";
  if (noloads_on && !contains(tool_argv, "--noload"))
    failures.emplace_back("INVARIANT: NOLOADS=y but tool_argv missing --noload");
  if (noloads_on && contains(tool_argv, "--loads-cpulist"))
    failures.emplace_back("INVARIANT: NOLOADS=y but tool_argv contains --loads-cpulist");
  const std::string callgraph_lower = shared::ascii_lower(callgraph);
  // With historical_enabled true, PERF_CALLGRAPH=dwarf and TRACE_MODE=user, both checks below must
  // find "--call-graph" and "dwarf" as whole prefix_argv elements. A combined "--call-graph=dwarf"
  // fails both checks.
  const bool wants_callgraph = historical && callgraph_lower != "off" && !callgraph_lower.empty() &&
                               shared::ascii_lower(trace_mode).find("user") != std::string::npos;
  if (wants_callgraph && !contains(prefix_argv, "--call-graph"))
    failures.push_back(
        fmt::format("INVARIANT: PERF_CALLGRAPH={} + TRACE_MODE={} but prefix_argv missing "
                    "--call-graph",
                    callgraph, trace_mode));
  // This compares against the value as configured, not lowercased, so "DWARF" in the config needs
  // "DWARF" in argv.
  if (wants_callgraph && !contains(prefix_argv, callgraph))
    failures.push_back(
        fmt::format("INVARIANT: PERF_CALLGRAPH={} but value not found in prefix_argv", callgraph));
  return failures;
}

// The checks run in order: log path, trace data, metadata presence, readability, parse, schema,
// then mode. Only the first failure is returned.
std::optional<std::string> check_trace_artifacts(std::string_view output, std::string_view runner) {
  const auto log_path = extract_log_file_path(output);
  if (!log_path)
    return "Unable to locate run log path in output (missing 'Storing log files at ...')";
  const fs::path log(*log_path);
  // A path that is empty or only a root has no parent directory.
  if (log.empty() || !log.has_relative_path())
    return fmt::format("Invalid log file path: {}", *log_path);
  const fs::path analysis = log.parent_path() / "analysis";

  // For runner "perf_sched" the primary name is "historical-trace-perf-sched.data" and the
  // alternative is "historical-trace-perf_sched.data". Without underscores both names are the
  // same.
  std::string hyphenated(runner);
  std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
  const fs::path primary = analysis / fmt::format("historical-trace-{}.data", hyphenated);
  const fs::path alternative = analysis / fmt::format("historical-trace-{}.data", runner);
  std::error_code ec;
  // With an error_code, a stat failure counts as "does not exist" instead of throwing. The same ec
  // is reused by later calls.
  if (!fs::exists(primary, ec) && !fs::exists(alternative, ec))
    return fmt::format("Missing historical trace artifact: {} (also checked {})", primary.string(),
                       alternative.string());

  const fs::path manifest_path = analysis / "trace-metadata.json";
  if (!fs::exists(manifest_path, ec))
    return fmt::format("Missing trace metadata: {}", manifest_path.string());
  const auto text = shared::read_file(manifest_path);
  if (!text)
    return fmt::format("Failed to read trace metadata: {}", text.error());
  json manifest;
  try {
    // This uses the throwing parse so the parser's message can be put in the failure text.
    manifest = json::parse(*text);
  } catch (const json::exception& e) {
    return fmt::format("Failed to parse trace metadata: {}", e.what());
  }
  // The schema check runs before the mode check, so a manifest that is both invalid and not "run"
  // reports only the schema error.
  if (auto error = validate_trace_metadata(manifest))
    return fmt::format("Failed to validate trace metadata: {}", *error);
  const json* mode = member_at(manifest, {"mode"});
  if (mode == nullptr || !mode->is_string() || mode->get<std::string>() != "run")
    return fmt::format("Trace metadata mode is not 'run': {}",
                       mode == nullptr ? std::string("null") : shared::to_compact_json(*mode));
  return std::nullopt;
}

std::optional<std::string> validate_trace_metadata(const json& manifest) {
  // Turns the validator's error-or-success result into an optional text.
  auto verdict = validate_manifest(manifest);
  if (!verdict)
    return verdict.error();
  return std::nullopt;
}

}  // namespace tarnwell::runner_impl::test_runner
