#pragma once

// Small number and line readers the latency parsers share.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwell::runner_impl::latency {

// A whole decimal number filling `text` exactly (a leading '-' allowed), or none.
inline std::optional<int64_t> parse_int(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  return v;
}

// A finite decimal number filling `text` exactly, or none.
inline std::optional<double> parse_double(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

// The words of `text` split at blanks and tabs.
inline std::vector<std::string_view> blank_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos)
      break;
    std::size_t end = text.find_first_of(" \t\r", start);
    if (end == std::string_view::npos)
      end = text.size();
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

// Calls `visit(line, number)` for every line of `text` (numbered from 1; a last line without '\n'
// too) until one returns an error, which is returned; else the number of lines read.
template <typename Visit>
auto for_each_line(std::string_view text, Visit&& visit) -> std::expected<
    std::size_t, typename std::invoke_result_t<Visit&, std::string_view, std::size_t>::error_type> {
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (auto ok = visit(text.substr(pos, end - pos), ++number); !ok)
      return std::unexpected(ok.error());
    pos = end + 1;
  }
  return number;
}

}  // namespace tarnwell::runner_impl::latency
