#include "shared/yaml_coerce.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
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

// Python-like repr of a string: single quotes, backslash escapes, always one line.
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '\'';
  return out;
}

std::string render(const YAML::Node& node, std::size_t depth);

std::string render_untagged(const YAML::Node& node, std::size_t depth) {
  // A self-referencing alias would never end; the reader refuses such documents, but callers may
  // build nodes by hand.
  if (depth > 64)
    return "...";
  if (node.IsSequence()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : node) {
      if (!first)
        out += ", ";
      first = false;
      out += render(item, depth + 1);
    }
    return out + "]";
  }
  if (node.IsMap()) {
    std::string out = "{";
    bool first = true;
    for (const auto& entry : node) {
      if (!first)
        out += ", ";
      first = false;
      out += render(entry.first, depth + 1);
      out += ": ";
      out += render(entry.second, depth + 1);
    }
    return out + "}";
  }
  return quoted(node.IsScalar() ? node.Scalar() : "");
}

// Diagnostic rendering of any node inside a collection: strings quoted, others as their text.
std::string render(const YAML::Node& node, std::size_t depth) {
  switch (y::kind_of(node)) {
    case y::Kind::String:
      return quoted(node.Scalar());
    case y::Kind::Sequence:
    case y::Kind::Mapping:
      return render_untagged(node, depth);
    case y::Kind::Tagged:
      return node.Tag() + " " + render_untagged(node, depth);
    default:
      return value_to_string(node);
  }
}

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
  return render(node, 0);
}

}  // namespace tarnwell::shared
