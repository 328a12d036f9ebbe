#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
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

// A text followed by the padding the JSON parser may read past its end, so that a large document
// is parsed where it was read, without a copy.
class PaddedText {
 public:
  PaddedText() = default;
  explicit PaddedText(std::string_view text);  // copies `text`
  std::string_view view() const { return {m_data.get(), m_size}; }
  std::size_t size() const { return m_size; }

 private:
  friend std::expected<PaddedText, std::string> read_padded_file(const std::filesystem::path&,
                                                                 std::size_t);
  std::unique_ptr<char[]> m_data;  // m_size bytes, then the padding
  std::size_t m_size = 0;
};

// Reads a whole file into a PaddedText, with shared::read_file's limit and error texts ("No such
// file or directory", "file too large (N bytes, limit M)", ...).
std::expected<PaddedText, std::string> read_padded_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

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
// Which reader parse_cyclictest_json uses. Auto: simdjson's on-demand front end in one pass, and
// its DOM for any document the one-pass reader is not sure to read exactly as the DOM reader
// does (a key with an escape, a field named twice, an unexpected type, any error). OnePass and
// Dom are for tests and the fuzz target, which check that the two give the same result; OnePass
// fails with k_not_read_in_one_pass where Auto would fall back.
enum class JsonReader { Auto, OnePass, Dom };
inline constexpr std::string_view k_not_read_in_one_pass = "not read in one pass";

// The same, parsing the text in place.
std::expected<LatencyRecord, ParseError> parse_cyclictest_json(
    const PaddedText& text, JsonReader reader = JsonReader::Auto);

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
