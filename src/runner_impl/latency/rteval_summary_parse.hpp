#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// rteval reports are small; anything larger is refused unread.
inline constexpr std::size_t k_max_xml_bytes = 64u << 20;
// Elements nested deeper than this are refused before the document is parsed.
inline constexpr std::size_t k_max_xml_depth = 64;

// True when `text` looks like an rteval summary.xml that holds measurements.
bool looks_like_rteval_summary(std::string_view text);

// Reads rteval's summary.xml: /rteval/Measurements/{cyclictest|timerlat} (older versions:
// /rteval/Measurements/Profile/...), one thread series per core[@id] from its statistics
// (samples, minimum, maximum, mean; unit="us" or "ns") and histogram (bucket[@index] in the unit,
// [@value] the count); the samples the buckets do not hold are the overflow from nbuckets. A core
// without statistics (rteval drops them when the maximum exceeds the histogram) gives no series
// and a warning. The document is read without a DOCTYPE or entity expansion, its size and depth
// bounded first. Never throws.
std::expected<LatencyRecord, ParseError> parse_rteval_summary(std::string_view text);

// Depth of the deepest element nesting in XML text (comments, CDATA, declarations and
// processing instructions skipped), stopping early once `limit` is exceeded.
std::size_t xml_depth(std::string_view text, std::size_t limit);

}  // namespace tarnwell::runner_impl::latency
