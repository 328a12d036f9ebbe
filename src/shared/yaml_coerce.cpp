#include "shared/yaml_coerce.hpp"

#include <charconv>
#include <cmath>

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

// An integer scalar that does not fit in 64 bits: decimal ones keep their digits, others go
// through their float value.
std::string wide_int_text(const YAML::Node& node) {
  std::string_view s = node.Scalar();
  if (s.starts_with("0x") || s.starts_with("0o")) {
    auto f = y::as_float(node);
    return f ? float_text(*f) : std::string(s);
  }
  std::string sign;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-')
      sign = "-";
    s.remove_prefix(1);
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
