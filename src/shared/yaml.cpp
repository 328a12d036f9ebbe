/*
 * Loads YAML text through yaml-cpp under size, depth, node-count and duplicate-key checks,
 * classifies nodes by the YAML 1.2 core schema, reads typed scalars from them, and converts nodes
 * into the ordered Value tree. parse_document and parse_all_documents both go through
 * load_checked. load_checked first runs an event-only pass that bounds the document count, then
 * builds the nodes, then walks each document with a fresh Checker. kind_of is the single
 * classifier: the as_* readers, to_value and the pattern matchers behind resolve_plain all depend
 * on it.
 */
#include "shared/yaml.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

namespace tarnwell::shared::yaml {

namespace {

// kind_of strips this prefix from full tags so it can compare the rest with "seq", "map", "str",
// "null", "bool", "int" and "float".
constexpr std::string_view k_core_prefix = "tag:yaml.org,2002:";

bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c))
      return false;
  }
  return true;
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view strip_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-'))
    s.remove_prefix(1);
  return s;
}

bool is_core_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// The 0o/0x prefixes are tested before any sign is stripped, so "-0x1F" is not an Int. A bare "0x"
// (size 2) falls through to the decimal test, fails it, and is not an Int either. "+12" becomes
// "12", which is all digits, so it is an Int.
bool is_core_int(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
    return all_of(s.substr(2), is_octal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    return all_of(s.substr(2), is_hex);
  s = strip_sign(s);
  return !s.empty() && all_of(s, is_digit);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?  and the .inf/.nan spellings.
bool is_core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  s = strip_sign(s);
  if (s == ".inf" || s == ".Inf" || s == ".INF")
    return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0)
      return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    const std::size_t exp_start = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    if (i == exp_start)
      return false;
  }
  return i == s.size();
}

// The base prefix and the sign are exclusive, matching is_core_int. The digits are read into an
// unsigned magnitude and range-checked afterwards. For "-9223372036854775808" the magnitude equals
// k_max + 1, so the result is int64 min directly, because negating the magnitude as int64 would
// overflow. Any leftover character or an empty digit string gives nullopt.
std::optional<int64_t> parse_int_text(std::string_view s) {
  int base = 10;
  bool negative = false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  constexpr uint64_t k_max = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > k_max + 1)
      return std::nullopt;
    return magnitude == k_max + 1 ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > k_max)
    return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// from_chars does not accept a leading '+', so it is removed, while '-' is passed through. The
// .inf spellings are matched on the unsigned body so that "-.inf" keeps its sign.
std::optional<double> parse_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return std::numeric_limits<double>::quiet_NaN();
  const bool negative = !s.empty() && s.front() == '-';
  const std::string_view body = strip_sign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves value untouched on this error, so the result is set here. A '-' right after
  // the exponent letter means underflow: "1e-400" gives 0.0 and "1e400" gives infinity, both
  // carrying the sign.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small a zero, as strtod would give.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -value : value;
  }
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return value;
}

// One Checker walks one document recursively. Its counters accumulate over the whole walk, so a
// node reached through several aliases is counted and its scalar bytes added each time. The
// size-limit errors carry no position, and the depth error carries the position of the first node
// that is too deep.
struct Checker {
  const ParseLimits& limits;
  std::size_t nodes = 0;
  std::size_t scalar_bytes = 0;

  std::optional<ParseError> check(const YAML::Node& node, std::size_t depth) {
    if (depth > limits.max_depth) {
      auto [line, column] = position_of(node);
      return ParseError{
          fmt::format("YAML document nested too deeply (limit {} levels)", limits.max_depth), line,
          column};
    }
    // The count covers keys, values and collections alike, checked before the node's type is
    // looked at.
    if (++nodes > limits.max_nodes)
      return ParseError{fmt::format("YAML document too large after alias expansion (more "
                                    "than {} nodes)",
                                    limits.max_nodes),
                        -1, -1};
    if (node.IsScalar()) {
      scalar_bytes += node.Scalar().size();
      if (scalar_bytes > limits.max_expanded_bytes)
        return ParseError{fmt::format("YAML document too large after alias expansion (more "
                                      "than {} bytes of values)",
                                      limits.max_expanded_bytes),
                          -1, -1};
    } else if (node.IsSequence()) {
      for (const auto& item : node) {
        if (auto err = check(item, depth + 1))
          return err;
      }
    } else if (node.IsMap()) {
      // A new set for each mapping: keys are compared only within one mapping, and only scalar
      // keys, by their exact text, so "1" and "01" are different keys.
      std::set<std::string> seen;
      for (const auto& entry : node) {
        if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) {
          auto [line, column] = position_of(entry.first);
          return ParseError{fmt::format("duplicate field `{}`", entry.first.Scalar()), line,
                            column};
        }
        if (auto err = check(entry.first, depth + 1))
          return err;
        if (auto err = check(entry.second, depth + 1))
          return err;
      }
    }
    return std::nullopt;
  }
};

// Receives parser events and keeps none: used only to count the documents of a stream.
class DiscardEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// yaml-cpp 0.7 never finishes some malformed streams: a stray ',' at the top level (",a" or
// "[a]\n,") makes it report empty documents forever, so loading them would eat all memory. Every
// real document after the first needs a "---" line, so a stream cannot hold more than a third of
// its size in documents; the events are counted up to that bound before anything is built.
std::optional<ParseError> check_document_count(const std::string& text) {
  // The bound adds 2 to a third of the byte size, so short streams still get room. A 30-byte text
  // may report up to 12 documents before it is rejected.
  const std::size_t bound = text.size() / 3 + 2;
  std::istringstream in(text);
  YAML::Parser parser(in);
  DiscardEvents sink;
  std::size_t documents = 0;
  // Parser exceptions raised here are not caught locally; they reach the try block in
  // load_checked, which turns them into a ParseError.
  while (parser.HandleNextDocument(sink)) {
    if (++documents > bound) {
      return ParseError{
          "invalid YAML: stray content that no document can hold (e.g. a ',' "
          "outside a flow collection)",
          -1, -1};
    }
  }
  return std::nullopt;
}

// The raw byte limit is applied before any parsing. Document counting runs before LoadAll so that
// an endless stream is never materialised. A fresh Checker per document means the node and byte
// limits apply to each document separately, not to the stream as a whole.
std::expected<std::vector<YAML::Node>, ParseError> load_checked(std::string_view text,
                                                                const ParseLimits& limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(ParseError{
        fmt::format("YAML document too large ({} bytes, limit {})", text.size(), limits.max_bytes),
        -1, -1});
  std::vector<YAML::Node> docs;
  try {
    const std::string owned(text);
    if (auto err = check_document_count(owned))
      return std::unexpected(std::move(*err));
    docs = YAML::LoadAll(owned);
  } catch (const YAML::Exception& e) {
    ParseError err{e.what(), -1, -1};
    // yaml-cpp marks are 0-based; errors without a mark, and non-yaml-cpp exceptions, keep -1 for
    // line and column.
    if (!e.mark.is_null()) {
      err.line = e.mark.line + 1;
      err.column = e.mark.column + 1;
    }
    return std::unexpected(std::move(err));
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), -1, -1});
  }
  for (const auto& doc : docs) {
    Checker checker{limits};
    if (auto err = checker.check(doc, 0))
      return std::unexpected(std::move(*err));
  }
  return docs;
}

}  // namespace

std::expected<YAML::Node, ParseError> parse_document(std::string_view text,
                                                     const ParseLimits& limits) {
  auto docs = load_checked(text, limits);
  if (!docs)
    return std::unexpected(std::move(docs.error()));
  // An empty or comment-only text yields zero documents and is reported as a null node.
  if (docs->empty())
    return YAML::Node(YAML::NodeType::Null);
  // The whole stream is loaded and checked before the count is tested, so a later document's error
  // is reported instead of this message.
  if (docs->size() > 1)
    return std::unexpected(
        ParseError{fmt::format("expected a single YAML document, found {}", docs->size()), -1, -1});
  return std::move(docs->front());
}

std::expected<std::vector<YAML::Node>, ParseError> parse_all_documents(std::string_view text,
                                                                       const ParseLimits& limits) {
  return load_checked(text, limits);
}

// The order matters: the empty text must resolve as Null before anything else, and Int must come
// before Float, since "12" satisfies both patterns.
Kind resolve_plain(std::string_view text) {
  if (is_core_null(text))
    return Kind::Null;
  if (is_core_bool(text))
    return Kind::Bool;
  if (is_core_int(text))
    return Kind::Int;
  if (is_core_float(text))
    return Kind::Float;
  return Kind::String;
}

Kind kind_of(const YAML::Node& node) {
  // A missing member of a const node is "invalid" in yaml-cpp and throws on every other query.
  if (!node.IsDefined())
    return Kind::Null;
  // "?" marks an untagged scalar whose type comes from its text; "!" is treated as a forced
  // string, which is how quoted scalars become String.
  const std::string& tag = node.Tag();
  const bool untagged = tag.empty() || tag == "?" || tag == "!";
  const std::string_view core = std::string_view(tag).starts_with(k_core_prefix)
                                    ? std::string_view(tag).substr(k_core_prefix.size())
                                    : std::string_view();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Kind::Null;
    case YAML::NodeType::Sequence:
      return untagged || core == "seq" ? Kind::Sequence : Kind::Tagged;
    case YAML::NodeType::Map:
      return untagged || core == "map" ? Kind::Mapping : Kind::Tagged;
    case YAML::NodeType::Scalar:
      break;
  }
  // Only scalars reach here. A core tag is honoured only when the text fits it: "!!int abc" is
  // Tagged, while "!!float 3" resolves as Int and is returned as Float.
  if (tag == "?")
    return resolve_plain(node.Scalar());
  if (tag == "!" || core == "str")
    return Kind::String;
  const Kind resolved = resolve_plain(node.Scalar());
  if (core == "null" && resolved == Kind::Null)
    return Kind::Null;
  if (core == "bool" && resolved == Kind::Bool)
    return Kind::Bool;
  if (core == "int" && resolved == Kind::Int)
    return Kind::Int;
  if (core == "float" && (resolved == Kind::Float || resolved == Kind::Int))
    return Kind::Float;
  return Kind::Tagged;
}

std::optional<bool> as_bool(const YAML::Node& node) {
  if (kind_of(node) != Kind::Bool)
    return std::nullopt;
  // After the kind check the text is one of the six bool spellings, so the first letter alone
  // decides the value.
  const char c = node.Scalar().front();
  return c == 't' || c == 'T';
}

std::optional<int64_t> as_int(const YAML::Node& node) {
  if (kind_of(node) != Kind::Int)
    return std::nullopt;
  // This can still be nullopt for an Int-kind scalar whose value does not fit in 64 bits.
  return parse_int_text(node.Scalar());
}

std::optional<double> as_float(const YAML::Node& node) {
  const Kind kind = kind_of(node);
  // A decimal such as "99999999999999999999" fails parse_int_text and is reread as the double
  // 1e20. A hex or octal scalar that is too wide fails both parsers and gives nullopt.
  if (kind == Kind::Int) {
    if (auto i = parse_int_text(node.Scalar()))
      return static_cast<double>(*i);
    // Integers past 64 bits still have a (rounded) float value.
    return parse_float_text(node.Scalar());
  }
  if (kind != Kind::Float)
    return std::nullopt;
  return parse_float_text(node.Scalar());
}

std::optional<std::string> as_string(const YAML::Node& node) {
  if (kind_of(node) != Kind::String)
    return std::nullopt;
  return node.Scalar();
}

std::pair<int, int> position_of(const YAML::Node& node) {
  if (!node.IsDefined())
    return {-1, -1};
  const YAML::Mark mark = node.Mark();
  if (mark.is_null())
    return {-1, -1};
  // The mark is converted from 0-based to 1-based, as the ParseError fields expect.
  return {mark.line + 1, mark.column + 1};
}

Value* Value::find(std::string_view key) {
  // The const overload does the search. *this is non-const here, so casting the result back
  // removes no real constness.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// A linear scan in insertion order that returns the first entry whose key text is equal.
const Value* Value::find(std::string_view key) const {
  const Mapping* m = as_mapping();
  if (m == nullptr)
    return nullptr;
  for (const auto& [k, v] : *m) {
    if (k == key)
      return &v;
  }
  return nullptr;
}

namespace {

// Null or undefined keys become the empty string. Complex keys are emitted in flow style, for
// example "[a, b]".
std::string key_text(const YAML::Node& key) {
  if (key.IsScalar())
    return key.Scalar();
  if (key.IsNull() || !key.IsDefined())
    return "";
  // Complex keys are rare; their flow rendering keeps them distinguishable.
  YAML::Emitter out;
  out << YAML::Flow << key;
  return out.c_str();
}

}  // namespace

// Collections are converted by node type, so tags on them are ignored. Scalars go through kind_of.
// Tagged and String scalars keep their text, and Int falls back to double when it is too wide for
// 64 bits.
Value to_value(const YAML::Node& node) {
  if (!node.IsDefined())
    return Value();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Sequence: {
      Sequence seq;
      // Reserving node.size() avoids reallocation while the items are appended in source order.
      seq.reserve(node.size());
      for (const auto& item : node)
        seq.push_back(to_value(item));
      return Value(std::move(seq));
    }
    case YAML::NodeType::Map: {
      Mapping map;
      map.reserve(node.size());
      for (const auto& entry : node)
        map.emplace_back(key_text(entry.first), to_value(entry.second));
      return Value(std::move(map));
    }
    case YAML::NodeType::Scalar:
      break;
  }
  switch (kind_of(node)) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(*as_bool(node));
    case Kind::Int:
      if (auto i = as_int(node))
        return Value(*i);
      if (auto f = as_float(node))
        return Value(*f);
      break;  // a hexadecimal or octal integer past 64 bits keeps its text
    case Kind::Float:
      if (auto f = as_float(node))
        return Value(*f);
      break;
    default:
      break;
  }
  return Value(node.Scalar());
}

}  // namespace tarnwell::shared::yaml
