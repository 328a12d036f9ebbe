#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::shared {

// CPU ids 0..k_max_cpu_id inclusive are accepted.
inline constexpr int32_t k_max_cpu_id = 65536;

// Sorted ascending, free of duplicates when produced by the functions below.
using CpuSet = std::vector<int32_t>;

struct CpuParseError {
  enum class Kind { InvalidToken, InvalidRange, CpuIdTooLarge };
  Kind kind = Kind::InvalidToken;
  std::string token;  // the trimmed offending piece (InvalidToken, InvalidRange)
  int32_t id = 0;     // the offending id (CpuIdTooLarge)

  // "Invalid CPU token: {}", "Invalid CPU range: {}" or "CPU id {} exceeds maximum ({})".
  std::string display() const;
  bool operator==(const CpuParseError&) const = default;
};

// Parses the list notation (0-3,8,10-11). The first error ends parsing.
std::expected<CpuSet, CpuParseError> parse_cpu_list(std::string_view text);

// The first range of the list whose end is below its start ("3-1", trimmed), which
// parse_cpu_list reads as no CPUs; nothing when there is none or the text does not parse.
std::optional<std::string> first_reversed_range(std::string_view text);

// Formats ids in any order, duplicates allowed, as the list notation; empty input gives "".
std::string format_cpu_range(std::span<const int32_t> ids);

// Sorted, de-duplicated union of two id sequences.
CpuSet union_cpus(std::span<const int32_t> a, std::span<const int32_t> b);

// The CPUs this process may run on (sched_getaffinity of the calling thread), ascending. Error:
// the system's text.
std::expected<CpuSet, std::string> allowed_cpus_of_this_thread();

}  // namespace tarnwell::shared
