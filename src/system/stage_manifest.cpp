#include "system/stage_manifest.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/assign.hpp"
#include "shared/json.hpp"

namespace tarnwell::system {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A manifest is an object of pod objects: two levels. Anything much deeper is hostile, and the
// bound keeps the tree small before it is built.
constexpr std::size_t k_max_depth = 16;

ordered_json nullable(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// First pass over the text without building a tree: syntax (with the reader's line and column),
// trailing text, nesting depth, and keys repeated within one object, which the tree would
// silently collapse.
class CheckingSax {
 public:
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    m_keys.emplace_back();
    m_is_object.push_back(true);
    return check_depth();
  }
  bool end_object() {
    m_keys.pop_back();
    m_is_object.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    m_is_object.push_back(false);
    return check_depth();
  }
  bool end_array() {
    m_is_object.pop_back();
    return true;
  }
  bool key(std::string& name) {
    if (!m_keys.back().insert(name).second) {
      error = fmt::format("duplicate field `{}`", name);
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "parse error ..."
    if (auto pos = error.find("] "); error.starts_with("[json.") && pos != std::string::npos)
      error.erase(0, pos + 2);
    return false;
  }

 private:
  bool check_depth() {
    if (m_is_object.size() > k_max_depth) {
      error = fmt::format("nesting deeper than {} levels", k_max_depth);
      return false;
    }
    return true;
  }
  std::vector<std::set<std::string>> m_keys;
  std::vector<bool> m_is_object;
};

std::string_view type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string wrong_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_word(value), expected);
}

// Typed member reads of one object; absent members are handled by the caller's defaults.
class Members {
 public:
  explicit Members(const json& object) : m_object(object) {}

  const json* find(const char* key) const {
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(const char* key, bool required,
                                               std::string fallback = "") const {
    const json* value = find(key);
    if (value == nullptr) {
      if (required)
        return std::unexpected(fmt::format("missing field `{}`", key));
      return fallback;
    }
    if (!value->is_string())
      return std::unexpected(wrong_type(*value, "a string"));
    return value->get<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> nullable_text(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null())
      return std::optional<std::string>{};
    if (!value->is_string())
      return std::unexpected(wrong_type(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
  }

  std::expected<std::optional<uint64_t>, std::string> nullable_unsigned(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null())
      return std::optional<uint64_t>{};
    if (value->is_number_unsigned())
      return std::optional<uint64_t>(value->get<uint64_t>());
    if (value->is_number_integer())
      return std::unexpected(
          fmt::format("invalid value: integer `{}`, expected u64", value->get<int64_t>()));
    return std::unexpected(wrong_type(*value, "u64"));
  }

 private:
  const json& m_object;
};

std::expected<StagedPodEntry, std::string> read_pod(const json& value) {
  if (!value.is_object())
    return std::unexpected(wrong_type(value, "struct StagedPodEntry"));
  const Members m(value);
  StagedPodEntry pod;
  TW_ASSIGN(pod.pod_name, m.text("pod_name", true));
  TW_ASSIGN(pod.pod_yaml_relpath, m.text("pod_yaml_relpath", true));
  TW_ASSIGN(pod.config_relpath, m.text("config_relpath", true));
  TW_ASSIGN(pod.runner_name, m.text("runner_name", true));
  TW_ASSIGN(pod.image, m.text("image", true));
  TW_ASSIGN(pod.role, m.nullable_text("role"));
  TW_ASSIGN(pod.workload_name, m.nullable_text("workload_name"));
  TW_ASSIGN(pod.replica_index, m.nullable_unsigned("replica_index"));
  TW_ASSIGN(pod.load_cpus, m.text("load_cpus", false));
  TW_ASSIGN(pod.measurement_cpus, m.text("measurement_cpus", false));
  return pod;
}

std::expected<StageManifest, std::string> read_manifest(const json& root) {
  if (!root.is_object())
    return std::unexpected(wrong_type(root, "struct StageManifest"));
  const Members m(root);
  StageManifest manifest;
  if (const json* version = m.find("stage_version")) {
    if (!version->is_number_integer() || !version->is_number_unsigned() ||
        version->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(
          version->is_number_integer()
              ? fmt::format("invalid value: integer `{}`, expected u32", version->dump())
              : wrong_type(*version, "u32"));
    }
    manifest.stage_version = static_cast<uint32_t>(version->get<uint64_t>());
  }
  TW_ASSIGN(manifest.profile_name, m.text("profile_name", true));
  TW_ASSIGN(manifest.profile_relpath, m.text("profile_relpath", false));
  TW_ASSIGN(manifest.system_config_relpath, m.text("system_config_relpath", false));
  TW_ASSIGN(manifest.stage_root, m.text("stage_root", true));
  TW_ASSIGN(manifest.stage_name, m.text("stage_name", true));
  TW_ASSIGN(manifest.stage_path, m.text("stage_path", true));
  TW_ASSIGN(manifest.container_base_dir, m.text("container_base_dir", true));
  TW_ASSIGN(manifest.profile_backend, m.nullable_text("profile_backend"));
  const json* pods = m.find("pods");
  if (pods == nullptr)
    return std::unexpected("missing field `pods`");
  if (!pods->is_array())
    return std::unexpected(wrong_type(*pods, "a sequence"));
  manifest.pods.reserve(pods->size());
  for (const auto& item : *pods) {
    auto pod = read_pod(item);
    if (!pod)
      return std::unexpected(pod.error());
    manifest.pods.push_back(std::move(*pod));
  }
  TW_ASSIGN(manifest.profile_path, m.text("profile_path", false));
  return manifest;
}

}  // namespace

std::string serialize_stage_manifest(const StageManifest& manifest) {
  ordered_json pods = ordered_json::array();
  for (const auto& pod : manifest.pods) {
    ordered_json entry;
    entry["pod_name"] = pod.pod_name;
    entry["pod_yaml_relpath"] = pod.pod_yaml_relpath;
    entry["config_relpath"] = pod.config_relpath;
    entry["runner_name"] = pod.runner_name;
    entry["image"] = pod.image;
    entry["role"] = nullable(pod.role);
    entry["workload_name"] = nullable(pod.workload_name);
    entry["replica_index"] =
        pod.replica_index ? ordered_json(*pod.replica_index) : ordered_json(nullptr);
    entry["load_cpus"] = pod.load_cpus;
    entry["measurement_cpus"] = pod.measurement_cpus;
    pods.push_back(std::move(entry));
  }
  ordered_json doc;
  doc["stage_version"] = manifest.stage_version;
  doc["profile_name"] = manifest.profile_name;
  doc["profile_relpath"] = manifest.profile_relpath;
  doc["system_config_relpath"] = manifest.system_config_relpath;
  doc["stage_root"] = manifest.stage_root;
  doc["stage_name"] = manifest.stage_name;
  doc["stage_path"] = manifest.stage_path;
  doc["container_base_dir"] = manifest.container_base_dir;
  doc["profile_backend"] = nullable(manifest.profile_backend);
  doc["pods"] = std::move(pods);
  doc["profile_path"] = manifest.profile_path;
  return shared::to_pretty_json(doc);
}

std::expected<StageManifest, std::string> parse_stage_manifest(std::string_view text) {
  try {
    CheckingSax checker;
    if (!json::sax_parse(text, &checker, json::input_format_t::json, true))
      return std::unexpected(checker.error.empty() ? "invalid JSON" : checker.error);
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded())
      return std::unexpected("invalid JSON");
    return read_manifest(root);
  } catch (const std::exception& e) {
    // The checks above leave nothing for the library to throw about; memory exhaustion aside.
    return std::unexpected(fmt::format("invalid JSON: {}", e.what()));
  }
}

}  // namespace tarnwell::system
