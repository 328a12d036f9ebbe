#include "shared/yaml_coerce.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shared/yaml.hpp"

namespace tarnwell::shared {

namespace {

namespace y = tarnwell::shared::yaml;

// Shortest digits that read back as the same double, positional, no exponent, no ".0".
std::string float_text(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v < 0 ? "-inf" : "inf";
  // Large enough for the longest fixed form (denormals: about 330 characters).
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc())
    return fmt::format("{}", v);
  return std::string(buf, ptr);
}

// Exact decimal digits of a hexadecimal or octal digit string of any length. Past a few thousand
// digits (far beyond any real setting) the quadratic conversion is not attempted: nullopt.
std::optional<std::string> radix_digits_to_decimal(std::string_view digits, unsigned radix) {
  constexpr std::size_t k_max_digits = 4096;
  constexpr uint32_t k_limb_base = 1'000'000'000;
  if (digits.empty() || digits.size() > k_max_digits)
    return std::nullopt;
  std::vector<uint32_t> limbs{0};  // little-endian, base 10^9
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (d >= radix)
      return std::nullopt;
    uint64_t carry = d;
    for (uint32_t& limb : limbs) {
      const uint64_t v = uint64_t{limb} * radix + carry;
      limb = static_cast<uint32_t>(v % k_limb_base);
      carry = v / k_limb_base;
    }
    if (carry != 0)
      limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out = fmt::format("{}", limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;)
    out += fmt::format("{:09}", limbs[i]);
  return out;
}

// An integer scalar that does not fit in 64 bits keeps its exact value in decimal digits.
std::string wide_int_text(const YAML::Node& node) {
  std::string_view s = node.Scalar();
  std::string sign;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-')
      sign = "-";
    s.remove_prefix(1);
  }
  if (s.starts_with("0x") || s.starts_with("0o")) {
    auto decimal = radix_digits_to_decimal(s.substr(2), s[1] == 'x' ? 16 : 8);
    return decimal ? sign + *decimal : std::string(node.Scalar());
  }
  while (s.size() > 1 && s.front() == '0')
    s.remove_prefix(1);
  return sign + std::string(s);
}

// The one-line diagnostic rendering of collections and tagged nodes. Aliases can repeat a large
// scalar many times over, so the text stops growing at a fixed size and then ends in "...".
class Renderer {
 public:
  static constexpr std::size_t k_max_bytes = 64 * 1024;

  std::string finish() && {
    if (truncated_)
      out_ += "...";
    return std::move(out_);
  }

  void node(const YAML::Node& n, std::size_t depth) {
    if (full())
      return;
    switch (y::kind_of(n)) {
      case y::Kind::String:
        quoted(n.Scalar());
        return;
      case y::Kind::Sequence:
      case y::Kind::Mapping:
        untagged(n, depth);
        return;
      case y::Kind::Tagged:
        put(n.Tag());
        put(" ");
        untagged(n, depth);
        return;
      default:
        put(value_to_string(n));
    }
  }

  void untagged(const YAML::Node& n, std::size_t depth) {
    // A self-referencing alias would never end; the reader refuses such documents, but callers
    // may build nodes by hand.
    if (depth > 64) {
      put("...");
      return;
    }
    if (n.IsSequence()) {
      put("[");
      bool first = true;
      for (const auto& item : n) {
        if (full())
          return;
        if (!first)
          put(", ");
        first = false;
        node(item, depth + 1);
      }
      put("]");
      return;
    }
    if (n.IsMap()) {
      put("{");
      bool first = true;
      for (const auto& entry : n) {
        if (full())
          return;
        if (!first)
          put(", ");
        first = false;
        node(entry.first, depth + 1);
        put(": ");
        node(entry.second, depth + 1);
      }
      put("}");
      return;
    }
    quoted(n.IsScalar() ? n.Scalar() : "");
  }

 private:
  bool full() const { return truncated_; }

  void put(std::string_view text) {
    if (truncated_)
      return;
    if (out_.size() + text.size() > k_max_bytes) {
      out_.append(text.substr(0, k_max_bytes - out_.size()));
      truncated_ = true;
      return;
    }
    out_.append(text);
  }

  // Python-like repr of a string: single quotes, backslash escapes, always one line.
  void quoted(std::string_view s) {
    put("'");
    for (char c : s) {
      if (truncated_)
        return;
      switch (c) {
        case '\\':
          put("\\\\");
          break;
        case '\'':
          put("\\'");
          break;
        case '\n':
          put("\\n");
          break;
        case '\r':
          put("\\r");
          break;
        case '\t':
          put("\\t");
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            put(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
          else
            put(std::string_view(&c, 1));
      }
    }
    put("'");
  }

  std::string out_;
  bool truncated_ = false;
};

}  // namespace

std::string value_to_string(const YAML::Node& node) {
  switch (y::kind_of(node)) {
    case y::Kind::Null:
      return "None";
    case y::Kind::Bool:
      return *y::as_bool(node) ? "True" : "False";
    case y::Kind::Int:
      if (auto i = y::as_int(node))
        return fmt::format("{}", *i);
      return wide_int_text(node);
    case y::Kind::Float:
      if (auto f = y::as_float(node))
        return float_text(*f);
      return node.Scalar();
    case y::Kind::String:
      return node.Scalar();
    case y::Kind::Sequence:
    case y::Kind::Mapping:
    case y::Kind::Tagged:
      break;
  }
  Renderer renderer;
  renderer.node(node, 0);
  return std::move(renderer).finish();
}

}  // namespace tarnwell::shared
