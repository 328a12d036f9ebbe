#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::runner_impl {

// `text` without leading and trailing Unicode White_Space characters (shared::trim_white_space).
std::string_view trim_whitespace(std::string_view text);

// Copy with ASCII letters folded; other bytes are kept as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence counts as
// one code point of its own, so every input decodes.
std::vector<char32_t> utf8_code_points(std::string_view text);

}  // namespace tarnwell::runner_impl
