/*
 * Byte-level helpers for UTF-8 and ASCII text. decode_utf8_char is the strict decoder behind
 * first_invalid_utf8, is_valid_utf8 and utf8_code_points. decode_utf8_lossy instead checks each
 * sequence itself, bounding the second byte's range. trim_white_space builds on a White_Space
 * matcher that tests the end of the text by trying suffix lengths. The other functions change
 * case, split, escape for XML and parse bounded decimal numbers.
 */
#include "shared/text.hpp"

#include <cstdint>

namespace tarnwell::shared {

namespace {

// Length of the White_Space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty())
    return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20)
    return 1;
  if (c0 == 0xC2) {
    if (s.size() < 2)
      return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3)
    return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  const auto c2 = static_cast<unsigned char>(s[2]);
  if (c0 == 0xE1)
    return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
  if (c0 == 0xE2 && c1 == 0x80)                 // U+2000..200A, U+2028, U+2029, U+202F
    return ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;
  if (c0 == 0xE2 && c1 == 0x81)
    return c2 == 0x9F ? 3 : 0;  // U+205F
  if (c0 == 0xE3)
    return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Every White_Space character is 1 to 3 bytes long, so trying those suffix lengths is enough.
std::size_t trailing_space_len(std::string_view s) {
  // Example: for "x\xC2\xA0", n=1 tests "\xA0" and fails, while n=2 matches two bytes, so two
  // bytes are trimmed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_len(s.substr(s.size() - n)) == n)
      return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space_len(text))
    text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text))
    text.remove_suffix(n);
  return text;
}

// Needs pos < s.size(). It returns the sequence length and sets cp, or returns 0 for a bad lead
// byte, a truncated or broken sequence, an overlong form, a surrogate or a value past U+10FFFF.
// Example: C3 A9 gives 2, with cp = (0x03 << 6) | 0x29 = 0xE9.
std::size_t decode_utf8_char(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[pos + k]);
    if ((cc & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Writes 1 to 4 bytes, chosen by the size of the code point, with no range check; U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode_utf8_char(text, i, cp);
    if (len == 0)
      return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  return !first_invalid_utf8(text).has_value();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr char k_replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (which rules out overlong forms,
    // surrogates and values past U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0)
        lo = 0xA0;
      if (c == 0xED)
        hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0)
        lo = 0x90;
      if (c == 0xF4)
        hi = 0x8F;
    }
    // A byte that cannot start a sequence (a stray continuation byte, C0, C1, or F5 and above)
    // becomes one U+FFFD on its own.
    if (len == 0) {
      out += k_replacement;
      ++i;
      continue;
    }
    // Count the valid continuation bytes; a short or broken sequence becomes one U+FFFD.
    std::size_t good = 1;
    while (good < len && i + good < bytes.size()) {
      const auto cc = static_cast<unsigned char>(bytes[i + good]);
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (cc < min || cc > max)
        break;
      ++good;
    }
    if (good == len)
      out.append(bytes.substr(i, len));
    else
      out += k_replacement;
    // Only the bytes that fit are skipped, so the byte that broke a sequence is read again as a
    // possible start: E2 82 41 gives one U+FFFD, then 'A'.
    i += good;
  }
  return out;
}

// Trims each piece and drops the ones left empty: " a ,, b " split on ',' gives "a" and "b".
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  while (true) {
    const auto at = text.find(separator);
    const auto piece = trim_white_space(text.substr(0, at));
    if (!piece.empty())
      pieces.emplace_back(piece);
    if (at == std::string_view::npos)
      return pieces;
    text.remove_prefix(at + 1);
  }
}

namespace {

// `text` with the ASCII letters first..first+25 moved to `to`..; other bytes kept.
std::string shift_ascii_letters(std::string_view text, char first, char to) {
  // Only the 26 ASCII letters change; bytes of multi-byte UTF-8 characters are all 0x80 or above
  // and stay as they are.
  std::string out(text);
  for (char& c : out)
    if (c >= first && c < first + 26)
      c = static_cast<char>(c - first + to);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  return shift_ascii_letters(text, 'A', 'a');
}

std::string ascii_upper(std::string_view text) {
  return shift_ascii_letters(text, 'a', 'A');
}

std::vector<char32_t> utf8_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8_char(text, pos, cp);
    // decode_utf8_char never returns a surrogate, so these values cannot be mistaken for decoded
    // characters.
    if (len == 0) {
      cp = 0xDC00 + static_cast<uint8_t>(text[pos]);  // stands for the stray byte
      len = 1;
    }
    out.push_back(cp);
    pos += len;
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // The cast keeps bytes 0x80 and above, which are negative as signed char, from being taken
      // for control characters.
      default:
        // Control characters are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += '?';
        else
          out += c;
    }
  }
  return out;
}

// Accepts 1 to max_digits digits with no sign or blanks, and leading zeros ("007" gives 7).
// max_digits is capped at 18 because eighteen nines fit in int64_t, so the loop cannot overflow.
std::optional<int64_t> whole_number(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits || max_digits > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t value = 0;
  for (const char c : text)
    value = value * 10 + (c - '0');
  return value;
}

}  // namespace tarnwell::shared
