#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::shared {

// `text` without leading and trailing Unicode White_Space characters (UTF-8 encoded): ASCII
// blanks and line breaks, NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
std::string_view trim_white_space(std::string_view text);

// Decodes the UTF-8 character that starts at s[pos] into `cp` and returns its length in bytes, or
// 0 when the bytes there are not well-formed UTF-8 (overlong, surrogate, truncated, past U+10FFFF).
std::size_t decode_utf8_char(std::string_view s, std::size_t pos, char32_t& cp);

// Appends the UTF-8 encoding of `cp` (which must be a valid code point).
void append_utf8(std::string& out, char32_t cp);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Byte offset of the first byte that does not start a well-formed UTF-8 character; nullopt when
// `text` is well-formed.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (as Rust's
// from_utf8_lossy and the WHATWG decoder do).
std::string decode_utf8_lossy(std::string_view bytes);

// Copy with ASCII letters folded; other bytes are kept as they are.
std::string ascii_lower(std::string_view text);

// Text for an XML attribute or element (SVG, JUnit): & < > " ' escaped, control characters that
// XML 1.0 does not allow (all below 0x20 but tab, newline, carriage return) replaced by '?'.
std::string xml_escape(std::string_view text);
std::string ascii_upper(std::string_view text);

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence counts as
// one code point of its own, so every input decodes.
std::vector<char32_t> utf8_code_points(std::string_view text);

// The pieces of `text` between `separator`s, each trimmed (trim_white_space), empty pieces
// dropped, in order.
std::vector<std::string> split_trimmed(std::string_view text, char separator);

// A setting's whole number: plain decimal digits only (no sign, space or unit), at most
// `max_digits` of them so it always fits; none otherwise.
std::optional<int64_t> whole_number(std::string_view text, std::size_t max_digits = 9);

}  // namespace tarnwell::shared
