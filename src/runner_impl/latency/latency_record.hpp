#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwell::runner_impl::latency {

// One histogram bucket: samples whose latency lies in [lower_ns, lower_ns + bucket width).
struct Bucket {
  int64_t lower_ns = 0;
  uint64_t count = 0;
};

// A latency histogram as the tool kept it: sparse buckets sorted by lower edge, and the samples
// the tool only counted because they reached its limit (`overflow_from_ns`).
struct Histogram {
  int64_t bucket_width_ns = 1000;
  std::vector<Bucket> buckets;
  uint64_t overflow = 0;
  std::optional<int64_t> overflow_from_ns;  // the histogram limit; none when the tool has none

  uint64_t bucket_total() const;
};

// How far a percentile can be trusted.
enum class Bound { Exact, Lower, None };

struct Percentile {
  std::string name;  // "p50", "p90", "p99", "p99.9", "p99.99"
  std::optional<int64_t> value_ns;
  Bound bound = Bound::None;
  std::string reason;  // empty for an exact value
};

// The measurements of one (cpu, context); cpu -1 is the "all" series of a context.
struct Series {
  int32_t cpu = -1;
  std::string context = "thread";  // thread, irq, user, loop
  uint64_t count = 0;              // histogram buckets + overflow
  std::optional<int64_t> min_ns;
  std::optional<int64_t> max_ns;
  std::optional<double> avg_ns;
  bool max_exact = false;  // the tool reported the maximum itself
  Histogram histogram;
  std::vector<Percentile> percentiles;  // filled by summarize()
  std::optional<uint64_t> threshold_exceedances;
  bool exceedances_exact = true;
  // Samples the tool measured but kept no record of (stress-ng keeps only the first
  // --cyclic-samples): the percentiles of the whole run are then lower bounds from the kept ones.
  uint64_t unrecorded = 0;
  // Percentiles the tool computed itself ({per 10000, ns}), used only when there is no histogram.
  std::vector<std::pair<uint32_t, int64_t>> reported;
};

// What a run measured and how.
struct LatencyRecord {
  std::string tool = "cyclictest";
  std::string version;
  std::string command_line;
  std::string source_unit = "us";  // the unit the tool wrote its figures in
  std::optional<int64_t> interval_us;
  std::string duration;
  std::string kernel;
  std::string clocksource;
  std::string virtualization;
  std::string plan_fingerprint;
  std::optional<int64_t> threshold_us;
  std::vector<std::string> warnings;  // inconsistencies found in the input
  std::vector<Series> series;         // per CPU, then the "all" series, after summarize()
};

// The samples needed for the sample maximum to bound quantile `q_per_10000` / 10000 with 95%
// confidence: ceil(ln 0.05 / ln q) (p99: 299, p99.9: 2995, p99.99: 29956).
uint64_t required_samples(uint32_t q_per_10000);

// Nearest-rank percentile of `q_per_10000` over the histogram, with the sufficiency and overflow
// rules: too few samples gives Bound::None, a rank among the overflows Bound::Lower at the limit.
Percentile percentile(const Histogram& histogram, uint64_t count, uint32_t q_per_10000,
                      std::string name);

// The percentile of one series: percentile() over its histogram; with unrecorded samples the
// value of the kept sample that the whole run's rank must lie at or above (a lower bound); without
// a histogram the tool's own figure.
Percentile series_percentile(const Series& series, uint32_t q_per_10000, std::string name);

// Computes every series' percentiles and exceedances and appends one "all" series per context
// (buckets summed; requires equal bucket widths, else no "all" series and a warning).
void summarize(LatencyRecord& record);

// The latency.json document (fixed member order, integer nanoseconds).
nlohmann::ordered_json to_json(const LatencyRecord& record);

// Reads a latency.json document back (the fields the reports use). Error: a message.
std::expected<LatencyRecord, std::string> from_json(const nlohmann::json& doc);

// The embedded JSON Schema of latency.json and its parsed form (built once on first use).
std::string_view latency_schema_text();
const nlohmann::json& latency_schema();

// Checks a document against the embedded schema; the error is the first failure found.
std::expected<void, std::string> validate_latency_document(const nlohmann::json& doc);

// "1170us" (whole microseconds, rounded down) or "1.5us" below 10us.
std::string format_us(int64_t ns);

// "INFO: latency cpu1 thread: n=5996 p50=28us p99=105us p99.9=1170us max=3066us overflow=0".
std::string info_line(const Series& series);

const char* bound_name(Bound bound);
std::string series_label(const Series& series);  // "cpu1" or "all"

}  // namespace tarnwell::runner_impl::latency
