/*
 * Turns parsed yaml-cpp nodes into typed values, reporting each failure as one text that names the
 * key path and, where known, the source line and column. at, fail, kind_word and wrong_type build
 * those texts. Fields looks up the keys of one mapping and carries its path, so readers such as
 * read_i32 or read_text_map get a node plus the path of its value through path_of or child_path.
 * Every reader returns Read<T> and passes up the first error it meets unchanged, so a document is
 * reported one fault at a time.
 */
#include "shared/yaml_fields.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace tarnwell::shared::yaml {

std::string at(const YAML::Node& node) {
  auto [line, column] = position_of(node);
  if (line < 1)
    return "";
  return fmt::format(" at line {}, column {}", line, column);
}

ReadError fail(std::string_view path, const YAML::Node& node, std::string_view what) {
  if (path.empty())
    return fmt::format("{}{}", what, at(node));
  return fmt::format("{}: {}{}", path, what, at(node));
}

std::string_view kind_word(const YAML::Node& node) {
  switch (kind_of(node)) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Int:
      return "integer";
    case Kind::Float:
      return "floating point number";
    case Kind::String:
      return "string";
    case Kind::Sequence:
      return "sequence";
    case Kind::Mapping:
      return "mapping";
    case Kind::Tagged:
      return "tagged value";
  }
  // Reached only for a Kind value outside the enumerators listed above.
  return "value";
}

ReadError wrong_type(std::string_view path, const YAML::Node& node, std::string_view expected) {
  return fail(path, node, fmt::format("invalid type: {}, expected {}", kind_word(node), expected));
}

std::string child_path(std::string_view parent, std::string_view key) {
  if (parent.empty())
    return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

Read<Fields> Fields::open(const YAML::Node& node, std::string path) {
  if (!node.IsMap())
    return std::unexpected(wrong_type(path, node, "a mapping"));
  return Fields(node, std::move(path));
}

std::optional<YAML::Node> Fields::optional(std::string_view key) const {
  YAML::Node value = lookup(key);
  // An explicit null such as key: ~ counts as absent here, while required returns it for the
  // reader to reject.
  if (!value.IsDefined() || value.IsNull())
    return std::nullopt;
  return value;
}

Read<YAML::Node> Fields::required(std::string_view key) const {
  YAML::Node value = lookup(key);
  if (!value.IsDefined())
    return std::unexpected(fail(m_path, m_node, fmt::format("missing field `{}`", key)));
  return value;
}

YAML::Node Fields::lookup(std::string_view key) const {
  // Linear scan in document order: with duplicate keys the first one wins, and keys that are not
  // strings are skipped rather than rejected.
  for (const auto& item : m_node) {
    auto name = as_string(item.first);
    if (name && *name == key)
      return item.second;
  }
  // An Undefined node, not a null one, so optional and required can tell an absent key from an
  // explicit null.
  return YAML::Node(YAML::NodeType::Undefined);
}

Read<std::string> read_text(const YAML::Node& node, std::string_view path) {
  auto text = as_string(node);
  if (!text)
    return std::unexpected(wrong_type(path, node, "a string"));
  return *text;
}

namespace {

// An integer scalar beyond the signed 64-bit range is still an integer: its value is wrong, not
// its type.
ReadError out_of_range(std::string_view path, const YAML::Node& node, std::string_view expected) {
  return fail(path, node,
              fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), expected));
}

}  // namespace

std::optional<uint64_t> parse_unsigned_text(std::string_view text) {
  int base = 10;
  // Prefixes are lower-case only and need at least one character after them, and a '+' is dropped
  // only for decimal. "0x1F" reads in base 16 as 31 and "+7" as 7, while "-1" fails because
  // from_chars on an unsigned type accepts no sign.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Overflow sets ec, so "18446744073709551616" gives nullopt while one less is the largest value;
  // trailing text or no digits at all also fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

Read<int32_t> read_i32(const YAML::Node& node, std::string_view path) {
  auto value = as_int(node);
  // as_int failing on a scalar of kind Int means the value lies beyond int64, which is a range
  // error, not a type error.
  if (!value && kind_of(node) == Kind::Int)
    return std::unexpected(out_of_range(path, node, "a signed 32-bit integer"));
  if (!value)
    return std::unexpected(wrong_type(path, node, "a signed 32-bit integer"));
  // Example: 3000000000 fits int64 but not int32, so it fails here with its own value in the
  // message.
  if (*value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(
        fail(path, node,
             fmt::format("invalid value: integer `{}`, expected a signed 32-bit integer", *value)));
  }
  return static_cast<int32_t>(*value);
}

Read<uint64_t> read_u64(const YAML::Node& node, std::string_view path) {
  auto value = as_int(node);
  if (!value && kind_of(node) == Kind::Int) {
    // Above the signed 64-bit range but possibly still a valid unsigned value.
    if (auto big = parse_unsigned_text(node.Scalar()))
      return *big;
    // Any integer text that parse_unsigned_text rejects lands here, such as one above 2^64 - 1 or
    // a negative one.
    return std::unexpected(out_of_range(path, node, "an unsigned integer"));
  }
  if (!value)
    return std::unexpected(wrong_type(path, node, "an unsigned integer"));
  // A negative value within int64, such as -5, has the right kind but the wrong value.
  if (*value < 0) {
    return std::unexpected(
        fail(path, node,
             fmt::format("invalid value: integer `{}`, expected an unsigned integer", *value)));
  }
  return static_cast<uint64_t>(*value);
}

Read<bool> read_bool(const YAML::Node& node, std::string_view path) {
  auto value = as_bool(node);
  if (!value)
    return std::unexpected(wrong_type(path, node, "a boolean"));
  return *value;
}

Read<std::vector<std::string>> read_text_list(const YAML::Node& node, std::string_view path) {
  if (!node.IsSequence())
    return std::unexpected(wrong_type(path, node, "a sequence of strings"));
  std::vector<std::string> out;
  std::size_t index = 0;
  for (const auto& item : node) {
    // Each item gets an indexed path such as args[2], and the first item that is not a string ends
    // the read.
    auto text = read_text(item, fmt::format("{}[{}]", path, index++));
    if (!text)
      return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Read<std::map<std::string, std::string>> read_text_map(const YAML::Node& node,
                                                       std::string_view path) {
  std::map<std::string, std::string> out;
  auto done = for_each_entry(node, path,
                             [&](const std::string& key, const YAML::Node& value,
                                 const std::string& value_path) -> Read<void> {
                               auto text = read_text(value, value_path);
                               if (!text)
                                 return std::unexpected(text.error());
                               // std::map orders the result by key rather than by document order,
                               // and emplace keeps the first value if a key repeats.
                               out.emplace(key, std::move(*text));
                               return {};
                             });
  if (!done)
    return std::unexpected(done.error());
  return out;
}

std::string reader_error_text(const ParseError& error) {
  // A message that already contains the word line is taken to carry its own position, so nothing
  // is appended. An unknown position (line below 1) adds nothing either.
  if (error.line < 1 || error.message.find("line") != std::string::npos)
    return error.message;
  return fmt::format("{} at line {}, column {}", error.message, error.line, error.column);
}

}  // namespace tarnwell::shared::yaml
