#pragma once

#include <expected>
#include <string_view>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// True when `text` looks like oslat's --json output (rt-tests' layout, with oslat's per-thread
// "freq" or an oslat command line).
bool looks_like_oslat_json(std::string_view text);

// True when `text` looks like oslat's summary on standard output.
bool looks_like_oslat_text(std::string_view text);

// oslat labels each 1us bucket by its upper edge ("001 (us)" holds [0, 1us)) and folds every
// longer latency into its last bucket "(including overflows)": that bucket is the overflow, from
// its lower edge. One "loop" series per CPU; the maximum is oslat's own. Never throws.
std::expected<LatencyRecord, ParseError> parse_oslat_json(std::string_view text);

// The same from oslat's text summary (-q, or the last redrawn block; -z's "..." rows skipped).
std::expected<LatencyRecord, ParseError> parse_oslat_text(std::string_view text);

}  // namespace tarnwell::runner_impl::latency
