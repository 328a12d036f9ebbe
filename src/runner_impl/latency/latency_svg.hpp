#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// The record as an SVG picture: one panel per per-CPU series (small multiples, two columns), each
// a histogram with a linear latency axis and a logarithmic count axis (empty buckets are gaps),
// the overflow as a separate labelled bar, markers for p99, p99.9, max and the threshold, and a
// legend with n and max. Text labels throughout, so it reads when printed.
std::string latency_svg(const LatencyRecord& record);

// Several records in one picture, each titled (its source) and stacked top to bottom; one record
// gives the same picture as above unless `title_one` asks for its title too.
std::string latency_svg(const std::vector<std::pair<std::string, const LatencyRecord*>>& sources,
                        bool title_one = false);

}  // namespace tarnwell::runner_impl::latency
