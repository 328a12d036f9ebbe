/*
 * Writes the trace-metadata.json manifest of a run, checks manifests against an embedded JSON
 * schema, and requires that an enabled trace produced its historical artifact.
 * write_trace_metadata_explicit reads the loosely typed trace-info map and the environment into
 * ManifestInputs. build_trace_manifest_payload turns those inputs into a JSON document stamped by
 * the injected Clock and SystemProbe. validate_manifest walks a document with a small validator
 * that understands only type, enum, required, additionalProperties, properties and items. The
 * trace-info map is read leniently: absent or wrongly typed entries become empty, false or null
 * rather than errors.
 */
#include "runner_impl/trace_manifest.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "runner_impl/perf_tool.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/json.hpp"
#include "shared/sha256.hpp"

namespace tarnwell::runner_impl {
namespace {

// Only the keywords validate_node reads take effect here; "$schema" and "title" are ignored. Every
// object forbids unknown keys, so a field added to the payload must also be added here, or
// validating the written manifest fails.
constexpr std::string_view k_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "title": "trace-metadata manifest",
  "type": "object",
  "additionalProperties": false,
  "required": ["schema_version", "mode", "timestamp_utc"],
  "properties": {
    "schema_version": {"type": "integer"},
    "mode": {"type": "string", "enum": ["show", "validate", "run"]},
    "timestamp_utc": {"type": "string"},
    "requested": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "events_override_raw": {"type": "string"},
        "perf_callgraph": {"type": "string"},
        "perf_probes_raw": {"type": "string"},
        "perf_user_event_requested": {"type": "string"},
        "trace_addons": {"type": "array", "items": {"type": "string"}},
        "trace_mode": {"type": "string"},
        "trace_profile": {"type": ["string", "null"]},
        "trace_strict": {"type": "boolean"},
        "trace_tier": {"type": ["string", "null"]}
      }
    },
    "resolved": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "best_effort_tracepoints_requested": {"type": "array", "items": {"type": "string"}},
        "final_perf_event_list": {"type": "array", "items": {"type": "string"}},
        "final_tracepoints_enabled": {"type": "array", "items": {"type": "string"}},
        "required_tracepoints": {"type": "array", "items": {"type": "string"}},
        "trace_cpus": {"type": "string"}
      }
    },
    "dropped": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "missing_best_effort": {
          "type": "array",
          "items": {
            "type": "object",
            "additionalProperties": false,
            "required": ["event", "reason"],
            "properties": {
              "event": {"type": "string"},
              "reason": {"type": "string"}
            }
          }
        },
        "missing_required": {
          "type": "array",
          "items": {
            "type": "object",
            "additionalProperties": false,
            "required": ["event", "reason"],
            "properties": {
              "event": {"type": "string"},
              "reason": {"type": "string"}
            }
          }
        }
      }
    },
    "artifacts": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "historical_artifact_path": {"type": ["string", "null"]},
        "trace_metadata_path": {"type": ["string", "null"]}
      }
    },
    "environment": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "perf_version": {"type": "string"},
        "trace_mode": {"type": "string"},
        "uname_r": {"type": "string"}
      }
    },
    "command": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "full_command_argv": {"type": "array", "items": {"type": "string"}},
        "perf_prefix_argv": {"type": "array", "items": {"type": "string"}}
      }
    },
    "hashes": {
      "type": "object",
      "additionalProperties": false,
      "properties": {
        "resolved_event_list_sha256": {"type": "string"}
      }
    },
    "ok": {"type": "boolean"},
    "exit_code": {"type": "integer"},
    "errors": {
      "type": "array",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["code", "message"],
        "properties": {
          "code": {"type": "string"},
          "message": {"type": "string"}
        }
      }
    }
  }
})json";

// Type names for validation messages. Every number, whether integer or floating, and any remaining
// kind is reported as "int".
const char* kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "NoneType";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "str";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::object:
      return "dict";
    default:
      return "int";  // every number
  }
}

// Matches one schema type name. "integer" accepts signed and unsigned integers but not floating
// numbers, and a name outside the six handled ones, such as "number", never matches.
bool type_name_ok(const nlohmann::json& value, const nlohmann::json& name) {
  if (!name.is_string())
    return false;
  const auto& n = name.get_ref<const std::string&>();
  if (n == "string")
    return value.is_string();
  if (n == "boolean")
    return value.is_boolean();
  if (n == "null")
    return value.is_null();
  if (n == "array")
    return value.is_array();
  if (n == "object")
    return value.is_object();
  if (n == "integer")
    return value.is_number_integer();
  return false;
}

// True when the node's "type" is `name` or a list holding only `name`.
bool node_type_is(const nlohmann::json& schema, std::string_view name) {
  // Example: a "type" of ["string", "null"] is not "string", so such nodes get neither object nor
  // array checks; an empty list also gives false.
  const auto it = schema.find("type");
  if (it == schema.end())
    return false;
  if (it->is_string())
    return it->get_ref<const std::string&>() == name;
  if (it->is_array() && !it->empty()) {
    for (const auto& t : *it)
      if (!t.is_string() || t.get_ref<const std::string&>() != name)
        return false;
    return true;
  }
  return false;
}

// A missing key or a non-array yields an empty array, and non-string items are skipped without
// error, e.g. ["a", 1, "b"] gives ["a", "b"].
nlohmann::json string_list(const TraceInfoMap& map, const std::string& key) {
  nlohmann::json out = nlohmann::json::array();
  const auto it = map.find(key);
  if (it != map.end() && it->second.is_array())
    for (const auto& v : it->second)
      if (v.is_string())
        out.push_back(v);
  return out;
}

std::vector<std::string> string_vector(const TraceInfoMap& map, const std::string& key) {
  // The conversion cannot fail, because string_list keeps strings only.
  return string_list(map, key).get<std::vector<std::string>>();
}

// An entry that is present but not a string counts as absent.
std::optional<std::string> optional_string(const TraceInfoMap& map, const std::string& key) {
  const auto it = map.find(key);
  if (it != map.end() && it->second.is_string())
    return it->second.get<std::string>();
  return std::nullopt;
}

bool is_enabled(const TraceInfoMap& map) {
  const auto it = map.find("enabled");
  // Only JSON true enables the trace; the string "true" or a number does not.
  return it != map.end() && it->second.is_boolean() && it->second.get<bool>();
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  // Absence becomes JSON null, which the schema allows for trace_profile, trace_tier and
  // historical_artifact_path.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json dropped_entries(const std::vector<std::string>& names) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& name : names)
    out.push_back({{"event", name}, {"reason", "missing_tracepoint"}});
  return out;
}

}  // namespace

// Negative times are clamped to the epoch, so -5 gives "1970-01-01T00:00:00Z"; 86399 gives
// "1970-01-01T23:59:59Z".
std::string format_utc_rfc3339_z(int64_t seconds_since_epoch) {
  const std::time_t t = static_cast<std::time_t>(seconds_since_epoch < 0 ? 0 : seconds_since_epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RealClock::utc_now_rfc3339_z() const {
  // Flooring drops fractions of a second, so 12.9 s after the epoch formats as second 12.
  const auto now = m_host.wall_now().time_since_epoch();
  return format_utc_rfc3339_z(std::chrono::floor<std::chrono::seconds>(now).count());
}

std::string RealSystemProbe::uname_r() const {
  return m_host.kernel_release();
}

std::string RealSystemProbe::perf_version() const {
  return perf_version_text("perf", m_host);
}

// Events are joined with a line feed between them and none at the end, so ["a", "b"] hashes the
// text "a\nb" and an empty list hashes the empty text; reordering the list changes the hash.
std::string resolved_event_list_sha256(const std::vector<std::string>& events) {
  std::string joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0)
      joined += '\n';
    joined += events[i];
  }
  return shared::sha256_hex(joined);
}

nlohmann::json build_trace_manifest_payload(const Clock& clock, const SystemProbe& system,
                                            const ManifestInputs& in) {
  // Only names containing a colon count as enabled tracepoints, so userspace events without one
  // appear in final_perf_event_list but not in final_tracepoints_enabled.
  nlohmann::json enabled = nlohmann::json::array();
  for (const auto& name : in.enabled_tracepoints)
    if (name.find(':') != std::string::npos)
      enabled.push_back(name);

  nlohmann::json environment = {{"perf_version", system.perf_version()},
                                {"trace_mode", in.trace_mode},
                                {"uname_r", system.uname_r()}};
  // Extra entries are written after the built-in ones and replace them on equal keys.
  if (in.extra_environment)
    for (const auto& [key, value] : *in.extra_environment)
      environment[key] = value;

  nlohmann::json doc = nlohmann::json::object();
  // The defaults keep these sections present even when the caller supplies none.
  doc["artifacts"] = in.artifacts.value_or(nlohmann::json::object());
  doc["command"] =
      in.command.value_or(nlohmann::json{{"full_command_argv", nlohmann::json::array()},
                                         {"perf_prefix_argv", nlohmann::json::array()}});
  doc["dropped"] = {{"missing_best_effort", dropped_entries(in.missing_best_effort)},
                    {"missing_required", dropped_entries(in.missing_required)}};
  doc["environment"] = environment;
  doc["hashes"] = {{"resolved_event_list_sha256", resolved_event_list_sha256(in.final_events)}};
  // The schema accepts only show, validate or run here.
  doc["mode"] = in.mode;
  doc["requested"] = {{"events_override_raw", in.events_override_raw},
                      {"perf_callgraph", in.callgraph},
                      {"perf_probes_raw", in.probes},
                      {"perf_user_event_requested", in.user_event},
                      {"trace_addons", in.addons},
                      {"trace_mode", in.trace_mode},
                      {"trace_profile", optional_json(in.profile)},
                      {"trace_strict", in.strict},
                      {"trace_tier", optional_json(in.tier)}};
  doc["resolved"] = {{"best_effort_tracepoints_requested", in.best_effort},
                     {"final_perf_event_list", in.final_events},
                     {"final_tracepoints_enabled", enabled},
                     {"required_tracepoints", in.required},
                     {"trace_cpus", in.trace_cpus}};
  // The schema requires this key, mode and timestamp_utc; every other section may be absent.
  doc["schema_version"] = 1;
  doc["timestamp_utc"] = clock.utc_now_rfc3339_z();
  return doc;
}

std::expected<void, std::string> write_trace_metadata_explicit(
    const std::string& analysis_dir, const shared::EnvMap& env, const TraceInfoMap& trace_info,
    const std::vector<std::string>& final_argv, const Clock& clock, const SystemProbe& system) {
  // A disabled or absent trace writes nothing and succeeds.
  if (!is_enabled(trace_info))
    return {};
  std::error_code ec;
  // The error_code overload reports failure instead of throwing; a directory that already exists
  // is not an error.
  std::filesystem::create_directories(analysis_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("Failed to create analysis dir: {}", ec.message()));
  const std::string manifest_path =
      (std::filesystem::path(analysis_dir) / "trace-metadata.json").string();

  ManifestInputs in;
  in.mode = "run";
  // Mode, user event, call graph and probes come from the environment, with the same defaults
  // parse_cli_and_env uses; everything else comes from the trace-info map.
  in.trace_mode = shared::env_or(env, "TRACE_MODE", "os");
  in.profile = optional_string(trace_info, "trace_profile");
  in.tier = optional_string(trace_info, "trace_tier");
  in.addons = string_vector(trace_info, "trace_addons");
  const auto strict = trace_info.find("trace_strict");
  in.strict =
      strict != trace_info.end() && strict->second.is_boolean() && strict->second.get<bool>();
  in.events_override_raw = optional_string(trace_info, "events_override_raw").value_or("");
  in.user_event = shared::env_or(env, "PERF_USER_EVENT", "");
  in.callgraph = shared::env_or(env, "PERF_CALLGRAPH", "off");
  in.probes = shared::env_or(env, "PERF_PROBES", "");
  in.required = string_vector(trace_info, "tracepoints_required");
  in.best_effort = string_vector(trace_info, "tracepoints_best_effort");
  in.enabled_tracepoints = string_vector(trace_info, "events");
  // A run records its enabled events as the final list, so the hash covers them, while the colon
  // filter may still leave final_tracepoints_enabled shorter.
  in.final_events = in.enabled_tracepoints;
  in.trace_cpus = optional_string(trace_info, "trace_cpus").value_or("");
  in.missing_required = string_vector(trace_info, "tracepoints_missing_required");
  // The map's "tracepoints_dropped" list fills missing_best_effort.
  in.missing_best_effort = string_vector(trace_info, "tracepoints_dropped");
  in.artifacts = nlohmann::json{
      {"historical_artifact_path", optional_json(optional_string(trace_info, "artifact_path"))},
      {"trace_metadata_path", manifest_path}};
  in.command = nlohmann::json{{"full_command_argv", final_argv},
                              {"perf_prefix_argv", string_list(trace_info, "prefix")}};

  std::string text;
  // JSON exceptions raised while building or serialising the payload become an error result
  // instead of propagating.
  try {
    // A trailing line feed ends the file.
    text = shared::to_pretty_json(build_trace_manifest_payload(clock, system, in)) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize manifest: {}", e.what()));
  }
  const auto written = shared::write_file_atomic(manifest_path, text);
  if (!written)
    return std::unexpected(fmt::format("Failed to write manifest: {}", written.error()));
  return {};
}

std::string_view trace_manifest_schema_text() {
  return k_schema_text;
}

const nlohmann::json& trace_manifest_schema() {
  // Parsed once, on first use, under the language's thread-safe static initialisation; the parse
  // throws if the text is not valid JSON.
  static const nlohmann::json schema = nlohmann::json::parse(k_schema_text);
  return schema;
}

// A list of type names passes when any one of them matches, so an empty list never passes.
bool type_ok(const nlohmann::json& value, const nlohmann::json& type) {
  if (type.is_array()) {
    for (const auto& t : type)
      if (type_name_ok(value, t))
        return true;
    return false;
  }
  return type_name_ok(value, type);
}

std::expected<void, std::string> validate_node(const nlohmann::json& value,
                                               const nlohmann::json& schema,
                                               const std::string& path) {
  // A schema node that is not an object constrains nothing.
  if (!schema.is_object())
    return {};
  // Checks run in the order type, enum, object rules, array rules, and the first failure is
  // returned, so one call reports at most one problem.
  if (const auto type = schema.find("type"); type != schema.end() && !type_ok(value, *type))
    return std::unexpected(fmt::format("{}: expected type {}, got {}", path,
                                       shared::to_compact_json(*type), kind_name(value)));
  // Enum values compare by JSON equality, so the string "run" matches but a number never matches a
  // string.
  if (const auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
    bool found = false;
    for (const auto& a : *allowed)
      if (a == value)
        found = true;
    if (!found)
      return std::unexpected(fmt::format("{}: value '{}' not in enum {}", path,
                                         shared::to_compact_json(value),
                                         shared::to_compact_json(*allowed)));
  }
  if (node_type_is(schema, "object")) {
    if (!value.is_object())
      return std::unexpected(fmt::format("{}: expected object, got {}", path, kind_name(value)));
    if (const auto required = schema.find("required");
        required != schema.end() && required->is_array())
      for (const auto& key : *required)
        if (key.is_string() && !value.contains(key.get_ref<const std::string&>()))
          return std::unexpected(fmt::format("{}: missing required key '{}'", path,
                                             key.get_ref<const std::string&>()));
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // Unknown keys are rejected only when the node also lists properties; additionalProperties
    // false on its own has no effect.
    if (const auto additional = schema.find("additionalProperties");
        additional != schema.end() && *additional == false && has_properties)
      for (const auto& [key, _] : value.items())
        if (!properties->contains(key))
          return std::unexpected(fmt::format("{}: unknown key '{}'", path, key));
    // Members are visited in the sorted key order of nlohmann's default object, and each nested
    // path extends the parent's, e.g. "manifest.requested.trace_strict". Members absent from the
    // value are skipped, since presence is the job of required.
    if (has_properties)
      for (const auto& [key, sub_schema] : properties->items())
        if (const auto member = value.find(key); member != value.end())
          if (auto r = validate_node(*member, sub_schema, fmt::format("{}.{}", path, key)); !r)
            return r;
  }
  if (node_type_is(schema, "array")) {
    if (!value.is_array())
      return std::unexpected(fmt::format("{}: expected array, got {}", path, kind_name(value)));
    // Items carry their index in the path, e.g. "manifest.dropped.missing_required[0].event";
    // without an items schema any element is accepted.
    if (const auto items = schema.find("items"); items != schema.end())
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto r = validate_node(value[i], *items, fmt::format("{}[{}]", path, i)); !r)
          return r;
  }
  return {};
}

std::expected<void, std::string> validate_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object())
    return std::unexpected(std::string("manifest: expected object at root"));
  return validate_node(manifest, trace_manifest_schema(), "manifest");
}

std::expected<void, std::string> enforce_historical_artifact_explicit(
    const shared::EnvMap& env, const shared::MessageSink& log, const TraceInfoMap& trace_info,
    const ArtifactBaseline* baseline) {
  // Nothing is enforced for a disabled trace or a plan-only run.
  if (!is_enabled(trace_info))
    return {};
  if (shared::env_flag(env, "PLAN_ONLY"))
    return {};
  const std::string path = optional_string(trace_info, "artifact_path").value_or("");
  std::error_code ec;
  // A filesystem error while checking counts as the artifact not existing, and an empty path
  // always fails.
  if (!path.empty() && std::filesystem::exists(path, ec)) {
    // Without a baseline any existing file is accepted.
    if (baseline == nullptr || baseline->is_fresh(path))
      return {};
    // A stale artifact is logged as a warning and then also fails with the missing-artifact error
    // below.
    log(stale_artifact_warning(path));
  }
  const std::string message = fmt::format("Historical artifact missing at {}", path);
  // The message is logged with an ERROR prefix and returned without it.
  log("ERROR: " + message);
  return std::unexpected(message);
}

}  // namespace tarnwell::runner_impl
