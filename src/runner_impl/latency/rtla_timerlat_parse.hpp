#pragma once

#include <expected>
#include <string_view>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// True when `text` looks like `rtla timerlat hist` output (its "Index IRQ-nnn/Thr-nnn" header).
bool looks_like_rtla_timerlat_hist(std::string_view text);

// Reads `rtla timerlat hist` output: one series per column, the context from its prefix (IRQ- irq,
// Thr- thread, Usr- user) and the CPU from its number; the unit from "# Time unit is ..."
// (microseconds when the header is off, with a warning). Buckets are taken one unit wide (rtla's
// -b is not in the output; the lower edges, and so the percentiles, stay right); "over:" is the
// overflow from just above the highest bucket shown (a lower bound of rtla's -E limit). "count:"
// must equal the buckets plus "over:"; "-" marks a column without samples. The "ALL:" block of
// newer versions is checked against the columns. Never throws.
std::expected<LatencyRecord, ParseError> parse_rtla_timerlat_hist(std::string_view text);

}  // namespace tarnwell::runner_impl::latency
