/*
 * Converts between a shared::EnvMap and the runner configuration YAML, and reads or rewrites such
 * files either by plain path or confined beneath a stage directory. Writing goes from the map to
 * RunnerConfigYaml entries, then to block YAML, then to an atomic file write. Reading goes from
 * file text through a size-, depth- and node-limited parse to a map. The update functions read the
 * map, set LOAD_CPUS and MEASUREMENT_CPUS, and write the whole map back, so a name repeated in the
 * file comes out once. The beneath forms turn parse and serialize strings into Io-kind errors.
 */
#include "system/runner_config_yaml.hpp"

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/yaml.hpp"

namespace tarnwell::system {

namespace yaml = shared::yaml;

namespace {

// A runner configuration holds tens of entries; these bounds only stop hostile files.
constexpr yaml::ParseLimits k_config_limits{
    .max_bytes = 4 * 1024 * 1024,
    .max_depth = 64,
    .max_nodes = 200'000,
};

// A missing key gives "", and so does a present value that yaml::as_string does not turn into a
// string, so a non-string name skips the item and a non-string value reads as empty.
std::string string_or_empty(const YAML::Node& item, std::string_view key) {
  const YAML::Node value = item[std::string(key)];
  if (!value.IsDefined())
    return "";
  return yaml::as_string(value).value_or("");
}

}  // namespace

// One entry per map element, in the map's own iteration order; reserving first avoids regrowing
// the vector.
RunnerConfigYaml runner_config_from_env(const shared::EnvMap& env) {
  RunnerConfigYaml config;
  config.env.reserve(env.size());
  for (const auto& [name, value] : env)
    config.env.push_back(RunnerConfigEnvEntry{name, value});
  return config;
}

// Each entry becomes a {name, value} mapping under a single top-level "env" key; an exception from
// building or emitting is returned as an error string instead of escaping.
std::expected<std::string, std::string> serialize_runner_config(const RunnerConfigYaml& config) {
  yaml::Sequence items;
  items.reserve(config.env.size());
  for (const auto& entry : config.env)
    items.emplace_back(yaml::Mapping{{"name", entry.name}, {"value", entry.value}});
  try {
    return yaml::emit_block(yaml::Value(yaml::Mapping{{"env", std::move(items)}}));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("YAML serialization failed: {}", e.what()));
  }
}

namespace {

// `shown` is used only in messages. Items that are not maps, or whose name is empty, are skipped
// silently rather than failing the file.
std::expected<shared::EnvMap, std::string> parse_runner_config(std::string_view text,
                                                               const std::string& shown) {
  auto root = yaml::parse_document(text, k_config_limits);
  if (!root)
    return std::unexpected(fmt::format("invalid YAML in {}: {}", shown, root.error().message));
  // A root that is a scalar or a list has no "env" member; an Undefined node sends it to the same
  // "missing or invalid" error as a map without the key.
  const YAML::Node env = root->IsMap() ? (*root)["env"] : YAML::Node(YAML::NodeType::Undefined);
  if (!env.IsDefined() || !env.IsSequence())
    return std::unexpected(fmt::format("{}: missing or invalid 'env' list", shown));
  shared::EnvMap out;
  for (const auto& item : env) {
    if (!item.IsMap())
      continue;
    std::string name = string_or_empty(item, "name");
    if (name.empty())
      continue;
    // Assignment, not insertion: with two items named A, the later item's value is the one kept.
    out[std::move(name)] = string_or_empty(item, "value");
  }
  return out;
}

// Parse and serialize failures come back as plain strings; wrapping them as Io lets the beneath
// forms return one error type.
shared::BeneathError io_error(std::string message) {
  return shared::BeneathError{shared::BeneathError::Kind::Io, std::move(message)};
}

// The system's text of an Io error wrapped as "{verb} {path}: {}"; a refused link as it is.
shared::BeneathError with_path(shared::BeneathError error, std::string_view verb,
                               const std::filesystem::path& path) {
  if (error.kind == shared::BeneathError::Kind::Io)
    error.message = fmt::format("{} {}: {}", verb, path.string(), error.message);
  return error;
}

}  // namespace

std::expected<shared::EnvMap, std::string> read_runner_config(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = shared::read_file(path);
  if (!text)
    return std::unexpected(fmt::format("cannot read {}: {}", shown, text.error()));
  return parse_runner_config(*text, shown);
}

std::expected<shared::EnvMap, shared::BeneathError> read_runner_config_beneath(
    const std::filesystem::path& dir, std::string_view relpath) {
  // Joined only for messages: the read itself goes through read_file_beneath with dir and relpath
  // kept apart.
  const std::filesystem::path path = dir / relpath;
  auto text = shared::read_file_beneath(dir, relpath);
  if (!text)
    return std::unexpected(with_path(std::move(text.error()), "cannot read", path));
  auto env = parse_runner_config(*text, path.string());
  // A parse message already names the path, so it is wrapped without with_path.
  if (!env)
    return std::unexpected(io_error(std::move(env.error())));
  return std::move(*env);
}

std::expected<void, shared::BeneathError> write_runner_config_beneath(
    const std::filesystem::path& dir, std::string_view relpath, const shared::EnvMap& env) {
  auto text = serialize_runner_config(runner_config_from_env(env));
  if (!text)
    return std::unexpected(io_error(std::move(text.error())));
  if (auto written = shared::write_file_atomic_beneath(dir, relpath, *text); !written)
    return std::unexpected(with_path(std::move(written.error()), "cannot write", dir / relpath));
  return {};
}

// A read or parse failure returns before anything is written; on success the whole file is
// replaced, not edited in place.
std::expected<void, shared::BeneathError> update_config_cpus_beneath(
    const std::filesystem::path& dir, std::string_view relpath, std::string_view load_cpus,
    std::string_view measurement_cpus) {
  auto env = read_runner_config_beneath(dir, relpath);
  if (!env)
    return std::unexpected(std::move(env.error()));
  (*env)["LOAD_CPUS"] = std::string(load_cpus);
  (*env)["MEASUREMENT_CPUS"] = std::string(measurement_cpus);
  return write_runner_config_beneath(dir, relpath, *env);
}

std::expected<void, std::string> write_runner_config(const std::filesystem::path& path,
                                                     const shared::EnvMap& env) {
  auto text = serialize_runner_config(runner_config_from_env(env));
  if (!text)
    return std::unexpected(text.error());
  if (auto written = shared::write_file_atomic(path, *text); !written)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error()));
  return {};
}

std::expected<void, std::string> update_config_cpus(const std::filesystem::path& path,
                                                    std::string_view load_cpus,
                                                    std::string_view measurement_cpus) {
  auto env = read_runner_config(path);
  if (!env)
    return std::unexpected(env.error());
  (*env)["LOAD_CPUS"] = std::string(load_cpus);
  (*env)["MEASUREMENT_CPUS"] = std::string(measurement_cpus);
  return write_runner_config(path, *env);
}

}  // namespace tarnwell::system
