#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::shared {

// POSIX-shell word splitting without running a shell: blanks separate words; single quotes,
// double quotes (with \" \\ \$ \` and \newline escapes inside) and backslash escapes are honoured.
// No expansion of any kind. Errors: "unterminated single quote", "unterminated double quote",
// "trailing backslash" (exact texts are this module's; callers wrap them).
std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text);

// Quotes one word for a POSIX shell; returned as is when it needs no quoting, "''" when empty.
std::string quote_shell_word(std::string_view word);

// quote_shell_word of each word, joined with single blanks.
std::string join_shell_words(const std::vector<std::string>& words);

}  // namespace tarnwell::shared
