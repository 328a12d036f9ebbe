#pragma once

// Typed reading of parsed YAML documents with key paths and source positions in every error, e.g.
// "spec.workloads[0]: missing field `role` at line 9, column 7". Used by every document reader
// that maps YAML onto a struct (profiles, runtime configurations, runner configuration files).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "shared/assign.hpp"
#include "shared/yaml.hpp"

namespace tarnwell::shared::yaml {

using ReadError = std::string;
template <typename T>
using Read = std::expected<T, ReadError>;

// " at line {}, column {}" for a node with a known position, else "".
std::string at(const YAML::Node& node);

// "{path}: {what}{at}", or "{what}{at}" at the root.
ReadError fail(std::string_view path, const YAML::Node& node, std::string_view what);

// "null", "boolean", "integer", ... as the type word of an error.
std::string_view kind_word(const YAML::Node& node);

// "invalid type: {kind}, expected {expected}" at `path`.
ReadError wrong_type(std::string_view path, const YAML::Node& node, std::string_view expected);

// "{parent}.{key}", or `key` at the root.
std::string child_path(std::string_view parent, std::string_view key);

// A mapping whose fields are looked up by name; unknown keys are never looked at.
class Fields {
 public:
  // Error when `node` is not a mapping.
  static Read<Fields> open(const YAML::Node& node, std::string path);

  const std::string& path() const { return m_path; }

  // The value of `key`, or nullopt when absent. A null value counts as absent for optional keys.
  std::optional<YAML::Node> optional(std::string_view key) const;

  // The value of `key` (null included); "missing field `{key}`" when absent.
  Read<YAML::Node> required(std::string_view key) const;

  std::string path_of(std::string_view key) const { return child_path(m_path, key); }

 private:
  Fields(const YAML::Node& node, std::string path) : m_node(node), m_path(std::move(path)) {}
  YAML::Node lookup(std::string_view key) const;

  YAML::Node m_node;
  std::string m_path;
};

// Scalar readers: a value of the wrong type (or out of range) is an error naming `path`.
Read<std::string> read_text(const YAML::Node& node, std::string_view path);
Read<int32_t> read_i32(const YAML::Node& node, std::string_view path);
Read<uint64_t> read_u64(const YAML::Node& node, std::string_view path);
Read<bool> read_bool(const YAML::Node& node, std::string_view path);
Read<std::vector<std::string>> read_text_list(const YAML::Node& node, std::string_view path);
// A mapping of string keys to string values, sorted by key.
Read<std::map<std::string, std::string>> read_text_map(const YAML::Node& node,
                                                       std::string_view path);

// The text of a non-negative integer scalar (decimal with an optional '+', 0o or 0x) as an
// unsigned 64-bit value; nullopt beyond that range.
std::optional<uint64_t> parse_unsigned_text(std::string_view text);

// Calls `on_entry(key, value, value_path)` for each entry of a mapping in document order; keys
// must be strings. The first error ends the walk.
template <typename F>
Read<void> for_each_entry(const YAML::Node& node, std::string_view path, F&& on_entry) {
  if (!node.IsMap())
    return std::unexpected(wrong_type(path, node, "a mapping"));
  for (const auto& item : node) {
    auto key = as_string(item.first);
    if (!key)
      return std::unexpected(wrong_type(path, item.first, "a string key"));
    Read<void> done = on_entry(*key, item.second, child_path(path, *key));
    if (!done)
      return done;
  }
  return {};
}

// Reads an optional key with `reader`; absent (or null) gives nullopt.
template <typename T, typename Reader>
Read<std::optional<T>> read_optional(const Fields& fields, std::string_view key, Reader reader) {
  auto node = fields.optional(key);
  if (!node)
    return std::optional<T>{};
  auto value = reader(*node, fields.path_of(key));
  if (!value)
    return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// Reads a required key with `reader`; absent gives "missing field `{key}`".
template <typename T, typename Reader>
Read<T> read_required(const Fields& fields, std::string_view key, Reader reader) {
  auto node = fields.required(key);
  if (!node)
    return std::unexpected(node.error());
  return reader(*node, fields.path_of(key));
}

// The reader's error as one text: the message, with the position appended when the message does
// not already name a line.
std::string reader_error_text(const ParseError& error);

}  // namespace tarnwell::shared::yaml
