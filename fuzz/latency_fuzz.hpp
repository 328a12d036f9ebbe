#pragma once

// What every latency parser's fuzz target checks: an input either fails with a message, or gives
// a record whose series hold what their histograms say and whose latency.json passes the schema.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::fuzz {

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void check_latency(const std::expected<runner_impl::latency::LatencyRecord,
                                              runner_impl::latency::ParseError>& parsed) {
  using namespace runner_impl::latency;
  if (!parsed) {
    check(!parsed.error().message.empty());
    return;
  }
  LatencyRecord record = *parsed;
  summarize(record);
  for (const Series& s : record.series) {
    // A tool's own series: its count is what its histogram holds (or the tool's figure when it
    // kept no histogram).
    if (s.cpu >= 0 && (!s.histogram.buckets.empty() || s.histogram.overflow > 0))
      check(s.histogram.bucket_total() + s.histogram.overflow == s.count);
    for (const auto& p : s.percentiles)
      check(p.bound == Bound::None || p.value_ns.has_value());
    if (s.min_ns && s.max_ns)
      check(*s.min_ns <= *s.max_ns || s.cpu < 0);
  }
  const auto doc = nlohmann::json::parse(to_json(record).dump(), nullptr, false);
  check(!doc.is_discarded() && validate_latency_document(doc).has_value());
}

}  // namespace tarnwell::fuzz
