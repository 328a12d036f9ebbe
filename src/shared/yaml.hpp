#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarnwell::shared::yaml {

// ---- Reading -------------------------------------------------------------------------------

// Limits that keep hostile documents from exhausting memory or the stack.
struct ParseLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::size_t max_depth = 256;
  // Nodes visited when walking the tree with aliases expanded (guards "billion laughs").
  std::size_t max_nodes = 1'000'000;
  // Scalar bytes visited with aliases expanded: an alias can repeat one large value many times.
  std::size_t max_expanded_bytes = 64 * 1024 * 1024;
};

struct ParseError {
  std::string message;  // the parser's text, e.g. "yaml-cpp: error at line 3, column 1: ..."
  int line = -1;        // 1-based, -1 when unknown
  int column = -1;      // 1-based, -1 when unknown
};

// Parses exactly one document (an empty text is a null document). Rejects documents over the
// limits and mapping keys that appear twice in one mapping: the message then is
// "duplicate field `{key}`" with line/column of the second occurrence.
std::expected<YAML::Node, ParseError> parse_document(std::string_view text,
                                                     const ParseLimits& limits = {});

// Parses a stream of documents ("---" separated), with the same checks per document.
std::expected<std::vector<YAML::Node>, ParseError> parse_all_documents(
    std::string_view text, const ParseLimits& limits = {});

// YAML 1.2 core-schema type of a node. A quoted scalar is always String; a node with an explicit
// tag other than the core ones is Tagged.
enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };
Kind kind_of(const YAML::Node& node);

// The core-schema type of an untagged plain scalar's text: Null, Bool, Int, Float or String.
Kind resolve_plain(std::string_view text);

// Typed reads of plain scalars under the core schema; nullopt when the node is not of that type.
std::optional<bool> as_bool(const YAML::Node& node);
std::optional<int64_t> as_int(const YAML::Node& node);  // decimal, 0x, 0o, optional sign
// Float scalars (incl. .inf/-.inf/.nan), and Int scalars converted, since an integer is a valid
// number wherever a float is wanted.
std::optional<double> as_float(const YAML::Node& node);
// The text of a String scalar; nullopt for anything else.
std::optional<std::string> as_string(const YAML::Node& node);

// 1-based line and column of a node in its source, when known.
std::pair<int, int> position_of(const YAML::Node& node);

// ---- A small ordered value tree, for writing and for round-tripping generic documents --------

struct Value;
using Sequence = std::vector<Value>;
using Mapping = std::vector<std::pair<std::string, Value>>;  // insertion order kept

struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, Sequence, Mapping> data;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(int v) : data(int64_t{v}) {}
  Value(int64_t v) : data(v) {}
  Value(double v) : data(v) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(Sequence s) : data(std::move(s)) {}
  Value(Mapping m) : data(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  Mapping* as_mapping() { return std::get_if<Mapping>(&data); }
  const Mapping* as_mapping() const { return std::get_if<Mapping>(&data); }
  Sequence* as_sequence() { return std::get_if<Sequence>(&data); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&data); }
  // Member lookup in a mapping; nullptr when absent or not a mapping.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool operator==(const Value&) const = default;
};

// Converts a parsed node to a Value by the core schema (tags are looked through; non-string
// mapping keys keep their source text).
Value to_value(const YAML::Node& node);

// ---- Writing -------------------------------------------------------------------------------

// True when `s` written plain reads back as the same string in every common reader: not
// null/bool/int/float under the YAML 1.2 core schema, nor a boolean, number, timestamp, merge key
// (<<) or value key (=) to YAML 1.1 readers such as PyYAML and go-yaml v2 (podman, Kubernetes
// tooling), and free of indicator or structure characters that would change its meaning.
bool plain_is_safe(std::string_view s);

// The scalar as it appears in block style: plain when safe, otherwise single-quoted, or
// double-quoted with escapes when it holds control characters or line breaks.
std::string format_scalar(std::string_view s);

// Block-style document: mappings indented by two, sequence items ("- ") at their parent key's
// indentation, empty collections as {} and [], ending with a line break. No "---" prefix.
std::string emit_block(const Value& value);

}  // namespace tarnwell::shared::yaml
