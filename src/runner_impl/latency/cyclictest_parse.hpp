#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// Inputs larger than this are refused rather than read.
inline constexpr std::size_t k_max_input_bytes = 512u << 20;
// JSON nested deeper than this is refused before it is parsed.
inline constexpr std::size_t k_max_json_depth = 32;

// Why an input could not be read: the message names the place ("line 12: ...").
struct ParseError {
  std::string message;
};

// True when `text` looks like cyclictest's --json output (an object with "thread" and
// "num_threads" or cyclictest's "cmdline:" key).
bool looks_like_cyclictest_json(std::string_view text);

// True when `text` looks like cyclictest's histogram text (-h/-H, on standard output or
// --histfile).
bool looks_like_cyclictest_histogram(std::string_view text);

// Reads cyclictest's --json document: one thread series per CPU (threads sharing a CPU are
// summed), overflow = cycles - sum(histogram), the histogram limit and unit (-N: ns) from the
// recorded command line. Never throws.
std::expected<LatencyRecord, ParseError> parse_cyclictest_json(std::string_view text);

// Reads cyclictest's histogram text. It names threads, not CPUs: series are numbered by thread,
// unless `cpus` (the -a list, in thread order) is given. `limit` is the -h/-H value in the
// source unit; `nsecs` marks -N. Never throws.
std::expected<LatencyRecord, ParseError> parse_cyclictest_histogram(
    std::string_view text, int64_t limit, bool nsecs, const std::vector<int32_t>& cpus = {});

// An rt-tests --json document as an object, its size and nesting bounded first. Errors: "larger
// than N bytes", "nested deeper than N levels", "line L: not valid JSON" (where a cut or garbled
// document stops making sense), "line 1: not a JSON object". Never throws.
std::expected<nlohmann::json, ParseError> parse_bounded_json_object(std::string_view text);

// The line where JSON text stops being valid JSON, or none when it is valid.
std::optional<std::size_t> json_error_line(std::string_view text);

// Depth of the deepest array/object nesting in JSON text (strings skipped), stopping early once
// `limit` is exceeded.
std::size_t json_depth(std::string_view text, std::size_t limit);

}  // namespace tarnwell::runner_impl::latency
