/*
 * Parses and formats CPU id lists in the list notation ("0-3,8"), and reads the calling thread's
 * affinity mask. parse_cpu_list splits the text on commas and checks each piece with parse_id
 * against k_max_cpu_id. It gathers the pieces as ranges, then sorts and merges them into an
 * ascending, duplicate-free CpuSet. format_cpu_range works the other way, collapsing consecutive
 * runs into ranges. first_reversed_range runs parse_cpu_list on the whole text first, then on each
 * piece alone.
 */
#include "shared/cpu.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::shared {

namespace {

// Decimal 32-bit signed integer with at most one leading '+'.
std::optional<int32_t> parse_id(std::string_view s) {
  // Only '+' is stripped: a '-' fails the digit check, so a negative id never parses.
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int32_t value = 0;
  // Digits beyond the int32 range (such as "99999999999") make from_chars fail with
  // result_out_of_range, which gives nullopt.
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
  // Pieces are kept as ranges and merged at the end, so the work is bounded by the number of
  // pieces and the (at most k_max_cpu_id + 1) ids produced, however often ranges repeat.
  std::vector<std::pair<int32_t, int32_t>> ranges;
  auto add = [&ranges](int32_t first, int32_t last) {
    // A reversed range such as "3-1" adds nothing and is not an error.
    if (first <= last)
      ranges.emplace_back(first, last);
  };
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    // Empty pieces are skipped ("0,,2", a trailing comma, blank text), so an empty text parses to
    // an empty set.
    if (!piece.empty()) {
      const auto hyphen = piece.find('-');
      if (hyphen == std::string_view::npos) {
        const auto id = parse_id(piece);
        if (!id)
          return std::unexpected(invalid_token(piece));
        if (*id > k_max_cpu_id)
          return std::unexpected(too_large(*id));
        add(*id, *id);
      } else {
        // A second hyphen ("1-2-3") is InvalidRange. "-1" or "1-" reach parse_id with an empty
        // side and become InvalidToken.
        if (piece.find('-', hyphen + 1) != std::string_view::npos)
          return std::unexpected(
              CpuParseError{CpuParseError::Kind::InvalidRange, std::string(piece), 0});
        const auto start = parse_id(trim_white_space(piece.substr(0, hyphen)));
        const auto end = parse_id(trim_white_space(piece.substr(hyphen + 1)));
        if (!start || !end)
          return std::unexpected(invalid_token(piece));
        if (*start > k_max_cpu_id)
          return std::unexpected(too_large(*start));
        if (*end > k_max_cpu_id)
          return std::unexpected(too_large(*end));
        add(*start, *end);
      }
    }
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  std::sort(ranges.begin(), ranges.end());
  CpuSet ids;
  int64_t next = 0;  // first id not yet emitted
  for (const auto& [first, last] : ranges) {
    // Starting at max(first, next) skips ids already emitted. Ranges (0,3) and (2,5) give 0..3,
    // then 4..5.
    for (int64_t id = std::max<int64_t>(first, next); id <= last; ++id)
      ids.push_back(static_cast<int32_t>(id));
    next = std::max<int64_t>(next, int64_t{last} + 1);
  }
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
    // A run of one id prints alone: ids {5,1,2,3,3} sort and de-duplicate to 1,2,3,5 and format as
    // "1-3,5".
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

std::optional<std::string> first_reversed_range(std::string_view text) {
  if (!parse_cpu_list(text))
    return std::nullopt;
  // The whole text already parsed, so a hyphenated piece that yields no CPUs on its own can only
  // be a reversed range such as "3-1".
  for (std::string_view piece : split_trimmed(text, ',')) {
    if (piece.find('-') != std::string_view::npos) {
      auto cpus = parse_cpu_list(piece);
      if (cpus && cpus->empty())
        return std::string(piece);
    }
  }
  return std::nullopt;
}

std::expected<CpuSet, std::string> allowed_cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks about the calling thread.
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return std::unexpected(errno_text(errno));
  CpuSet cpus;
  // Scanning 0..CPU_SETSIZE-1 in order yields the ids in ascending order.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set))
      cpus.push_back(cpu);
  return cpus;
}

}  // namespace tarnwell::shared
