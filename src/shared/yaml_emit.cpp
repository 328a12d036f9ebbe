// Block-style YAML writer over the ordered Value tree. Quoting is decided here rather than by
// yaml-cpp's emitter, which writes strings such as true, 8 or 0x10 plain so that they read back
// as other types.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "shared/yaml.hpp"

namespace tarnwell::shared::yaml {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Strings that YAML 1.1 readers (PyYAML, go-yaml v2 behind Kubernetes tooling and podman) type
// as booleans or numbers although the core schema reads them as strings. Writing them quoted
// costs nothing and keeps files portable: an env value y must stay the string "y".
bool yaml11_non_string(std::string_view s) {
  static constexpr std::string_view k_words[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                 "N",  "no",  "No",  "NO",  "on",  "On",
                                                 "ON", "off", "Off", "OFF"};
  for (auto w : k_words) {
    if (s == w)
      return true;
  }
  if (!s.empty() && (s.front() == '+' || s.front() == '-'))
    s.remove_prefix(1);
  if (s.empty())
    return false;
  auto all = [](std::string_view t, auto pred) {
    for (char c : t) {
      if (!pred(c))
        return false;
    }
    return true;
  };
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x')) {
    const bool binary = s[1] == 'b';
    return all(s.substr(2), [binary](char c) {
      return c == '_' || c == '0' || c == '1' ||
             (!binary && (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
  }
  // Integers with '_' separators, sexagesimal 1:30, floats like 1_000.5 or 1.e5.
  std::size_t i = 0;
  bool digits = false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_' || s[i] == ':')) {
    digits = digits || is_digit(s[i]);
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) {
      digits = digits || is_digit(s[i]);
      ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-'))
        ++j;
      const std::size_t exp_start = j;
      while (j < s.size() && is_digit(s[j]))
        ++j;
      if (j > exp_start)
        i = j;
    }
  }
  return digits && i == s.size() && (is_digit(s[0]) || s[0] == '.');
}

// A date YYYY-M-D, alone or followed by a time after 't', 'T' or blanks: a timestamp to YAML 1.1
// readers (PyYAML wants two-digit months and days, go-yaml v2, behind podman, takes one or two).
// Matched loosely on purpose: quoting a text no reader would take for a time costs nothing.
bool looks_like_timestamp(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < s.size() && n < max && is_digit(s[i])) {
      ++i;
      ++n;
    }
    return n >= min;
  };
  auto dash = [&] { return i < s.size() && s[i++] == '-'; };
  if (!digits(4, 4) || !dash() || !digits(1, 2) || !dash() || !digits(1, 2))
    return false;
  if (i == s.size())
    return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
  } else {
    return false;
  }
  return i < s.size() && is_digit(s[i]);
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What go-yaml v2 reads as a number: a text starting with a digit or a sign that, with every '_'
// removed, is a Go integer literal (0x, 0X, 0b, 0B, 0o, 0O or decimal, optionally signed) or a
// decimal float. So 0X1F, 0_x1 and -_1 are numbers there, though not in YAML 1.2.
bool go_yaml_number(std::string_view s) {
  if (s.empty() || !(is_digit(s[0]) || s[0] == '+' || s[0] == '-'))
    return false;
  std::string stripped;
  for (char c : s) {
    if (c != '_')
      stripped += c;
  }
  std::string_view t = stripped;
  if (!t.empty() && (t[0] == '+' || t[0] == '-'))
    t.remove_prefix(1);
  auto all = [](std::string_view u, auto pred) {
    if (u.empty())
      return false;
    for (char c : u) {
      if (!pred(c))
        return false;
    }
    return true;
  };
  if (t.size() > 2 && t[0] == '0') {
    switch (t[1]) {
      case 'x':
      case 'X':
        return all(t.substr(2), is_hex_digit);
      case 'b':
      case 'B':
        return all(t.substr(2), [](char c) { return c == '0' || c == '1'; });
      case 'o':
      case 'O':
        return all(t.substr(2), [](char c) { return c >= '0' && c <= '7'; });
      default:
        break;
    }
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent [eE][-+]?[0-9]+.
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i]))
      ++i;
    return i - start;
  };
  if (!t.empty() && t[0] == '.') {
    ++i;
    if (run() == 0)
      return false;
  } else {
    if (run() == 0)
      return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      run();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
      ++i;
    if (run() == 0)
      return false;
  }
  return i == t.size();
}

// Plain texts that some widespread reader returns as something other than the same string,
// beyond what the YAML 1.2 core schema already types: YAML 1.1 booleans and numbers, timestamps,
// the merge key << and the value key =, and go-yaml v2's looser numbers.
bool other_readers_non_string(std::string_view s) {
  return s == "<<" || s == "=" || yaml11_non_string(s) || looks_like_timestamp(s) ||
         go_yaml_number(s);
}

// Characters that YAML cannot hold raw in a plain or single-quoted scalar.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

bool needs_double_quotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = shared::decode_utf8_char(s, i, cp);
    if (len == 0 || needs_escape(cp))
      return true;
    i += len;
  }
  return false;
}

// Bytes that are not UTF-8 cannot be written in YAML at all; they become U+FFFD.
std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = shared::decode_utf8_char(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      default:
        break;
    }
    if (needs_escape(cp))
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    else
      shared::append_utf8(out, cp);
  }
  out += '"';
  return out;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string format_double(double v) {
  if (std::isnan(v))
    return ".nan";
  if (std::isinf(v))
    return v < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? ptr : buf);
  // Keep it a float when read back: 1 would be an integer.
  if (text.find_first_of(".e") == std::string::npos)
    text += ".0";
  return text;
}

std::string scalar_text(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return format_double(d); }
    std::string operator()(const std::string& s) const { return format_scalar(s); }
    std::string operator()(const Sequence&) const { return "[]"; }
    std::string operator()(const Mapping&) const { return "{}"; }
  };
  return std::visit(Visitor{}, v.data);
}

bool is_nonempty_mapping(const Value& v) {
  const Mapping* m = v.as_mapping();
  return m != nullptr && !m->empty();
}
bool is_nonempty_sequence(const Value& v) {
  const Sequence* s = v.as_sequence();
  return s != nullptr && !s->empty();
}

void emit_sequence(const Sequence& seq, std::size_t indent, bool inline_first, std::string& out);

// Writes a mapping's entries at `indent`; with `inline_first` the first entry continues the
// current line (after a sequence dash).
void emit_mapping(const Mapping& map, std::size_t indent, bool inline_first, std::string& out) {
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!(first && inline_first))
      out.append(indent, ' ');
    first = false;
    out += format_scalar(key);
    out += ':';
    if (is_nonempty_mapping(value)) {
      out += '\n';
      emit_mapping(*value.as_mapping(), indent + 2, false, out);
    } else if (is_nonempty_sequence(value)) {
      // Sequence items sit at their key's indentation.
      out += '\n';
      emit_sequence(*value.as_sequence(), indent, false, out);
    } else {
      out += ' ';
      out += scalar_text(value);
      out += '\n';
    }
  }
}

void emit_sequence(const Sequence& seq, std::size_t indent, bool inline_first, std::string& out) {
  bool first = true;
  for (const auto& item : seq) {
    if (!(first && inline_first))
      out.append(indent, ' ');
    first = false;
    out += "- ";
    if (is_nonempty_mapping(item)) {
      emit_mapping(*item.as_mapping(), indent + 2, true, out);
    } else if (is_nonempty_sequence(item)) {
      emit_sequence(*item.as_sequence(), indent + 2, true, out);
    } else {
      out += scalar_text(item);
      out += '\n';
    }
  }
}

}  // namespace

bool plain_is_safe(std::string_view s) {
  if (s.empty() || resolve_plain(s) != Kind::String || other_readers_non_string(s))
    return false;
  if (needs_double_quotes(s))
    return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':')
    return false;
  // Indicators cannot start a plain scalar, except - ? : followed by a non-blank.
  switch (s.front()) {
    case '-':
    case '?':
    case ':':
      if (s.size() == 1 || s[1] == ' ')
        return false;
      break;
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    default:
      break;
  }
  // Document markers at the start of a line.
  if ((s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 || s[3] == ' '))
    return false;
  return s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos;
}

std::string format_scalar(std::string_view s) {
  if (plain_is_safe(s))
    return std::string(s);
  if (needs_double_quotes(s))
    return double_quoted(s);
  return single_quoted(s);
}

std::string emit_block(const Value& value) {
  std::string out;
  if (is_nonempty_mapping(value)) {
    emit_mapping(*value.as_mapping(), 0, false, out);
  } else if (is_nonempty_sequence(value)) {
    emit_sequence(*value.as_sequence(), 0, false, out);
  } else {
    out += scalar_text(value);
    out += '\n';
  }
  return out;
}

}  // namespace tarnwell::shared::yaml
