/*
 * Small text helpers: trimming that delegates to the shared Unicode trim, case folding that
 * touches only ASCII letters, and a UTF-8 decoder that never fails, because it turns each stray
 * byte into a code point of its own.
 */
#include "runner_impl/config_text.hpp"

#include <cstdint>

#include "shared/text.hpp"

namespace tarnwell::runner_impl {

std::string_view trim_whitespace(std::string_view text) {
  return shared::trim_white_space(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<char32_t> utf8_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = shared::decode_utf8_char(text, pos, cp);
    if (len == 0) {
      // Example: a lone 0x80 byte becomes 0xDC80 and decoding resumes at the next byte, so every
      // stray byte yields one value in 0xDC00 to 0xDCFF.
      cp = 0xDC00 + static_cast<uint8_t>(text[pos]);  // stands for the stray byte
      len = 1;
    }
    out.push_back(cp);
    pos += len;
  }
  return out;
}

}  // namespace tarnwell::runner_impl
