#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// True when `text` holds stress-ng's cyclic stressor report ("cyclic: sched ..." and its
// percentiles).
bool looks_like_stress_ng_cyclic(std::string_view text);

// Reads the last cyclic report in stress-ng's output (a run log may hold other lines): one
// "thread" series. stress-ng reports only its first instance and not the CPU it ran on: the
// series gets `cpu` when the caller knows it, else 0 with a warning. With --cyclic-dist the
// histogram rows are the buckets, the samples beyond its shown buckets the overflow; without it
// the percentiles are stress-ng's own. A "--cyclic-samples needed to be N" note means only the
// first samples were kept: a warning, the maximum becomes a lower bound and the percentiles lower
// bounds from the kept samples. Never throws.
std::expected<LatencyRecord, ParseError> parse_stress_ng_cyclic(
    std::string_view text, std::optional<int32_t> cpu = std::nullopt);

}  // namespace tarnwell::runner_impl::latency
