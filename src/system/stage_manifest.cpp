#include "system/stage_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/assign.hpp"
#include "shared/fs.hpp"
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

// One step of a path into the document: a member name, or an index into an array.
struct Step {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
  bool operator==(const Step&) const = default;
};
using Path = std::vector<Step>;

Path append(Path path, Step step) {
  path.push_back(std::move(step));
  return path;
}

// A reading error and the place it names: the member at `path` (its key, or for an array element
// the element itself), or with `at_end` the closing brace of the object at `path` (a member it
// lacks).
struct Fault {
  std::string message;
  Path path;
  bool at_end = false;
};

std::unexpected<Fault> fault(std::string message, Path path, bool at_end = false) {
  return std::unexpected(Fault{std::move(message), std::move(path), at_end});
}

// Input for the JSON reader that counts the bytes it hands out, so a SAX event can tell where
// in the text it happened.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : m_at(at), m_consumed(consumed) {}
  reference operator*() const { return *m_at; }
  CountingIterator& operator++() {
    ++m_at;
    ++*m_consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return m_at == o.m_at; }

 private:
  const char* m_at;
  std::size_t* m_consumed;
};

// Where each SAX event's token starts. Between two events the reader passes only white space,
// ',' and ':'; after a number it has read one byte ahead.
class TokenPlaces {
 public:
  explicit TokenPlaces(std::string_view text) : m_text(text) {}
  std::size_t* counter() { return &m_consumed; }

  // The offset of the token the reader has just read.
  std::size_t start(bool is_number = false) {
    std::size_t at = m_previous_end;
    while (at < m_text.size() && (m_text[at] == ' ' || m_text[at] == '\t' || m_text[at] == '\n' ||
                                  m_text[at] == '\r' || m_text[at] == ',' || m_text[at] == ':'))
      ++at;
    m_previous_end = is_number && m_consumed > 0 ? m_consumed - 1 : m_consumed;
    return at;
  }

  // "line L column C" (both from 1; columns count bytes) of an offset.
  std::string describe(std::size_t offset) const {
    offset = std::min(offset, m_text.size());
    const std::string_view before = m_text.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t newline = before.rfind('\n');
    const std::size_t column = offset - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
    return fmt::format("line {} column {}", line, column);
  }

 private:
  std::string_view m_text;
  std::size_t m_consumed = 0;
  std::size_t m_previous_end = 0;
};

bool sax_parse_counted(std::string_view text, TokenPlaces& places, auto* sax) {
  return json::sax_parse(CountingIterator(text.data(), places.counter()),
                         CountingIterator(text.data() + text.size(), places.counter()), sax,
                         json::input_format_t::json, true);
}

// First pass over the text without building a tree: syntax (with the reader's line and column),
// trailing text, nesting depth, and keys repeated within one object, which the tree would
// silently collapse (named with the repeated key's line and column).
class CheckingSax {
 public:
  explicit CheckingSax(TokenPlaces& places) : m_places(places) {}
  std::string error;

  bool null() { return token(); }
  bool boolean(bool) { return token(); }
  bool number_integer(json::number_integer_t) { return token(true); }
  bool number_unsigned(json::number_unsigned_t) { return token(true); }
  bool number_float(json::number_float_t, const std::string&) { return token(true); }
  bool string(std::string&) { return token(); }
  bool binary(json::binary_t&) { return token(); }
  bool start_object(std::size_t) {
    token();
    m_keys.emplace_back();
    m_is_object.push_back(true);
    return check_depth();
  }
  bool end_object() {
    token();
    m_keys.pop_back();
    m_is_object.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    token();
    m_is_object.push_back(false);
    return check_depth();
  }
  bool end_array() {
    token();
    m_is_object.pop_back();
    return true;
  }
  bool key(std::string& name) {
    const std::size_t at = m_places.start();
    if (!m_keys.back().insert(name).second) {
      error = fmt::format("duplicate field `{}` at {}", name, m_places.describe(at));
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
  bool token(bool is_number = false) {
    m_places.start(is_number);
    return true;
  }
  bool check_depth() {
    if (m_is_object.size() > k_max_depth) {
      error = fmt::format("nesting deeper than {} levels", k_max_depth);
      return false;
    }
    return true;
  }
  TokenPlaces& m_places;
  std::vector<std::set<std::string>> m_keys;
  std::vector<bool> m_is_object;
};

// Second pass, run only for a fault: finds the offset of the place the fault names.
class LocatingSax {
 public:
  LocatingSax(TokenPlaces& places, const Fault& target) : m_places(places), m_target(target) {}
  std::optional<std::size_t> found;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(true); }
  bool number_unsigned(json::number_unsigned_t) { return value(true); }
  bool number_float(json::number_float_t, const std::string&) { return value(true); }
  bool string(std::string&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    const std::size_t at = m_places.start();
    m_frames.back().key = name;
    return !hit(!m_target.at_end && m_target.path == member_path(), at);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool is_object = false;
    std::string key;
    std::size_t next_index = 0;
  };

  // The path of the container on top (without its current member) and of that member.
  Path container_path() const {
    Path path;
    for (std::size_t i = 0; i + 1 < m_frames.size(); ++i)
      path.push_back(step_of(m_frames[i]));
    return path;
  }
  Path member_path() const { return append(container_path(), step_of(m_frames.back())); }
  static Step step_of(const Frame& f) {
    return f.is_object ? Step{f.key} : Step{"", f.next_index - 1, true};
  }

  bool hit(bool matches, std::size_t at) {
    if (matches && !found)
      found = at;
    return found.has_value();
  }
  // A value in an array is found by its own place; a member by its key (see key()).
  bool value(bool is_number = false) {
    const std::size_t at = m_places.start(is_number);
    if (m_frames.empty())  // the document itself
      return !hit(!m_target.at_end && m_target.path.empty(), at);
    if (m_frames.back().is_object)
      return true;
    ++m_frames.back().next_index;
    return !hit(!m_target.at_end && m_target.path == member_path(), at);
  }
  bool open(bool is_object) {
    if (!value())
      return false;
    m_frames.push_back(Frame{is_object, "", 0});
    return true;
  }
  bool close() {
    const std::size_t at = m_places.start();
    const bool closes_target =
        m_target.at_end && m_frames.back().is_object && m_target.path == container_path();
    m_frames.pop_back();
    return !hit(closes_target, at);
  }

  TokenPlaces& m_places;
  const Fault& m_target;
  std::vector<Frame> m_frames;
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

// Typed member reads of the object at `path`; absent members are handled by the caller's
// defaults.
class Members {
 public:
  Members(const json& object, Path path) : m_object(object), m_path(std::move(path)) {}

  const json* find(const char* key) const {
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
  }
  Path at(const char* key) const { return append(m_path, Step{key}); }

  std::expected<std::string, Fault> text(const char* key, bool required,
                                         std::string fallback = "") const {
    const json* value = find(key);
    if (value == nullptr) {
      if (required)
        return fault(fmt::format("missing field `{}`", key), m_path, true);
      return fallback;
    }
    if (!value->is_string())
      return fault(wrong_type(*value, "a string"), at(key));
    return value->get<std::string>();
  }

  std::expected<std::optional<std::string>, Fault> nullable_text(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null())
      return std::optional<std::string>{};
    if (!value->is_string())
      return fault(wrong_type(*value, "a string"), at(key));
    return std::optional<std::string>(value->get<std::string>());
  }

  std::expected<std::optional<uint64_t>, Fault> nullable_unsigned(const char* key) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null())
      return std::optional<uint64_t>{};
    if (value->is_number_unsigned())
      return std::optional<uint64_t>(value->get<uint64_t>());
    if (value->is_number_integer())
      return fault(fmt::format("invalid value: integer `{}`, expected u64", value->get<int64_t>()),
                   at(key));
    return fault(wrong_type(*value, "u64"), at(key));
  }

 private:
  const json& m_object;
  Path m_path;
};

// What a staged pod may hold beyond its types: the members that become paths stay inside the
// stage, and none that reaches podman's command line can be read as an option.
std::optional<Fault> check_pod(const StagedPodEntry& pod, std::size_t i) {
  auto at = [&](const char* key) { return Path{Step{"pods"}, Step{"", i, true}, Step{key}}; };
  for (const auto& [key, value] : {std::pair{"config_relpath", &pod.config_relpath},
                                   std::pair{"pod_yaml_relpath", &pod.pod_yaml_relpath}}) {
    if (!shared::is_safe_relative_path(*value) || value->starts_with('-')) {
      return Fault{
          fmt::format("pods[{}].{} '{}' must be a relative path inside the stage directory", i, key,
                      *value),
          at(key)};
    }
  }
  for (const auto& [key, value] :
       {std::pair{"pod_name", &pod.pod_name}, std::pair{"runner_name", &pod.runner_name},
        std::pair{"image", &pod.image}}) {
    if (value->starts_with('-')) {
      return Fault{fmt::format("pods[{}].{} '{}' must not begin with '-' (podman would read it as "
                               "an option)",
                               i, key, *value),
                   at(key)};
    }
  }
  // The runner names the host directory "{runner}-runner" and a "-v" mount target.
  if (!shared::is_safe_path_component(pod.runner_name) ||
      pod.runner_name.find(':') != std::string::npos) {
    return Fault{fmt::format("pods[{}].runner_name '{}' must be a plain name (no '/' or ':', not "
                             "'.' or '..')",
                             i, pod.runner_name),
                 at("runner_name")};
  }
  return std::nullopt;
}

std::expected<StagedPodEntry, Fault> read_pod(const json& value, std::size_t i) {
  const Path path{Step{"pods"}, Step{"", i, true}};
  if (!value.is_object())
    return fault(wrong_type(value, "struct StagedPodEntry"), path);
  const Members m(value, path);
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
  if (auto bad = check_pod(pod, i))
    return std::unexpected(std::move(*bad));
  return pod;
}

std::expected<StageManifest, Fault> read_manifest(const json& root) {
  if (!root.is_object())
    return fault(wrong_type(root, "struct StageManifest"), {});
  const Members m(root, {});
  StageManifest manifest;
  if (const json* version = m.find("stage_version")) {
    if (!version->is_number_integer() || !version->is_number_unsigned() ||
        version->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return fault(version->is_number_integer()
                       ? fmt::format("invalid value: integer `{}`, expected u32", version->dump())
                       : wrong_type(*version, "u32"),
                   m.at("stage_version"));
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
    return fault("missing field `pods`", {}, true);
  if (!pods->is_array())
    return fault(wrong_type(*pods, "a sequence"), m.at("pods"));
  manifest.pods.reserve(pods->size());
  for (std::size_t i = 0; i < pods->size(); ++i) {
    auto pod = read_pod((*pods)[i], i);
    if (!pod)
      return std::unexpected(std::move(pod.error()));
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
    TokenPlaces places(text);
    CheckingSax checker(places);
    if (!sax_parse_counted(text, places, &checker))
      return std::unexpected(checker.error.empty() ? "invalid JSON" : checker.error);
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded())
      return std::unexpected("invalid JSON");
    auto manifest = read_manifest(root);
    if (manifest)
      return std::move(*manifest);
    // The tree keeps no positions: read the text once more to find the place the fault names.
    TokenPlaces again(text);
    LocatingSax locator(again, manifest.error());
    sax_parse_counted(text, again, &locator);
    if (!locator.found)
      return std::unexpected(std::move(manifest.error().message));
    return std::unexpected(
        fmt::format("{} at {}", manifest.error().message, again.describe(*locator.found)));
  } catch (const std::exception& e) {
    // The checks above leave nothing for the library to throw about; memory exhaustion aside.
    return std::unexpected(fmt::format("invalid JSON: {}", e.what()));
  }
}

std::expected<void, std::string> check_staged_pods(const StageManifest& manifest) {
  for (std::size_t i = 0; i < manifest.pods.size(); ++i) {
    if (auto bad = check_pod(manifest.pods[i], i))
      return std::unexpected(std::move(bad->message));
  }
  return {};
}

}  // namespace tarnwell::system
