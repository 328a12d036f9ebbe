#include "shared/cpu.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace tarnwell::shared {

namespace {

// Length of the UTF-8 encoded Unicode White_Space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty())
    return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20)
    return 1;
  if (s.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(s[1]);
    return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3)
    return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  const auto c2 = static_cast<unsigned char>(s[2]);
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80)  // U+1680
    return 3;
  if (c0 == 0xE2 && c1 == 0x80 &&
      (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))  // U+2000..200A, 2028, 2029, 202F
    return c2 >= 0x80 ? 3 : 0;
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F)  // U+205F
    return 3;
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80)  // U+3000
    return 3;
  return 0;
}

// Length of the White_Space character that ends `s`, or 0. Every White_Space character is 1 to 3
// bytes long, so trying those three suffix lengths is enough.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_len(s.substr(s.size() - n)) == n)
      return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space_len(s))
    s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s))
    s.remove_suffix(n);
  return s;
}

// Decimal 32-bit signed integer with at most one leading '+'.
std::optional<int32_t> parse_id(std::string_view s) {
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return value;
}

CpuParseError invalid_token(std::string_view piece) {
  return {CpuParseError::Kind::InvalidToken, std::string(piece), 0};
}

CpuParseError too_large(int32_t id) {
  return {CpuParseError::Kind::CpuIdTooLarge, {}, id};
}

}  // namespace

std::string CpuParseError::display() const {
  switch (kind) {
    case Kind::InvalidToken:
      return fmt::format("Invalid CPU token: {}", token);
    case Kind::InvalidRange:
      return fmt::format("Invalid CPU range: {}", token);
    case Kind::CpuIdTooLarge:
      break;
  }
  return fmt::format("CPU id {} exceeds maximum ({})", id, k_max_cpu_id);
}

std::expected<CpuSet, CpuParseError> parse_cpu_list(std::string_view text) {
  CpuSet ids;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto hyphen = piece.find('-');
      if (hyphen == std::string_view::npos) {
        const auto id = parse_id(piece);
        if (!id)
          return std::unexpected(invalid_token(piece));
        if (*id > k_max_cpu_id)
          return std::unexpected(too_large(*id));
        ids.push_back(*id);
      } else {
        if (piece.find('-', hyphen + 1) != std::string_view::npos)
          return std::unexpected(
              CpuParseError{CpuParseError::Kind::InvalidRange, std::string(piece), 0});
        const auto start = parse_id(trim(piece.substr(0, hyphen)));
        const auto end = parse_id(trim(piece.substr(hyphen + 1)));
        if (!start || !end)
          return std::unexpected(invalid_token(piece));
        if (*start > k_max_cpu_id)
          return std::unexpected(too_large(*start));
        if (*end > k_max_cpu_id)
          return std::unexpected(too_large(*end));
        for (int32_t id = *start; id <= *end; ++id)
          ids.push_back(id);
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string format_cpu_range(std::span<const int32_t> ids) {
  CpuSet sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  std::size_t i = 0;
  while (i < sorted.size()) {
    std::size_t j = i;
    // int64 so a run reaching INT32_MAX cannot overflow.
    while (j + 1 < sorted.size() && int64_t{sorted[j + 1]} == int64_t{sorted[j]} + 1)
      ++j;
    if (!out.empty())
      out += ',';
    if (j == i)
      out += fmt::format("{}", sorted[i]);
    else
      out += fmt::format("{}-{}", sorted[i], sorted[j]);
    i = j + 1;
  }
  return out;
}

CpuSet union_cpus(std::span<const int32_t> a, std::span<const int32_t> b) {
  CpuSet all(a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace tarnwell::shared
