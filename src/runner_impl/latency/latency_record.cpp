/*
 * Builds the per-CPU and merged latency series of a record, derives their percentiles with an
 * exact, lower or missing bound, and converts records to and from a JSON document checked against
 * an embedded schema. from_json validates, reads only per-CPU series and calls summarize.
 * summarize drops merged series, sorts, merges each context's series into one with cpu -1, and
 * recomputes percentiles and threshold counts. Percentiles come from the histogram by nearest rank
 * when every sample was recorded; otherwise they come from the tool's own figures or are lower
 * bounds. to_json and info_line present the results.
 */
#include "runner_impl/latency/latency_record.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "runner_impl/trace_manifest.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// A quantile in hundredths of a percent, so 9990 is 99.9%; it is an integer so that ranks are
// computed without floating point.
struct Quantile {
  uint32_t per_10000;
  const char* name;
};

// Ascending order is relied on by histogram_percentiles, which walks the buckets once across all
// five quantiles.
constexpr std::array<Quantile, 5> k_quantiles = {
    {{5000, "p50"}, {9000, "p90"}, {9900, "p99"}, {9990, "p99.9"}, {9999, "p99.99"}}};

// This is the layout from_json validates against and to_json writes. Every object forbids extra
// keys, so a field added to to_json must be added here as well.
constexpr std::string_view k_schema_text = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://tarnwell.invalid/schemas/latency-1.json",
  "title": "tarnwell latency record",
  "type": "object",
  "required": ["schema_version", "metadata", "series"],
  "additionalProperties": false,
  "properties": {
    "schema_version": {"type": "integer", "enum": [1]},
    "metadata": {
      "type": "object",
      "required": ["tool", "version", "command_line", "source_unit", "interval_us", "duration",
                   "kernel", "clocksource", "virtualization", "plan_fingerprint", "threshold_us",
                   "warnings"],
      "additionalProperties": false,
      "properties": {
        "tool": {"type": "string"},
        "version": {"type": "string"},
        "command_line": {"type": "string"},
        "source_unit": {"type": "string", "enum": ["us", "ns"]},
        "interval_us": {"type": ["integer", "null"]},
        "duration": {"type": "string"},
        "kernel": {"type": "string"},
        "clocksource": {"type": "string"},
        "virtualization": {"type": "string"},
        "plan_fingerprint": {"type": "string"},
        "threshold_us": {"type": ["integer", "null"]},
        "warnings": {"type": "array", "items": {"type": "string"}}
      }
    },
    "series": {
      "type": "array",
      "items": {
        "type": "object",
        "required": ["cpu", "context", "count", "min_ns", "avg_ns", "max_ns", "max_exact",
                     "overflow", "overflow_from_ns", "percentiles", "threshold_exceedances",
                     "histogram"],
        "additionalProperties": false,
        "properties": {
          "cpu": {"type": ["integer", "string"]},
          "context": {"type": "string", "enum": ["thread", "irq", "user", "loop"]},
          "count": {"type": "integer", "minimum": 0},
          "min_ns": {"type": ["integer", "null"]},
          "avg_ns": {"type": ["integer", "null"]},
          "max_ns": {"type": ["integer", "null"]},
          "max_exact": {"type": "boolean"},
          "overflow": {"type": "integer", "minimum": 0},
          "overflow_from_ns": {"type": ["integer", "null"]},
          "percentiles": {
            "type": "object",
            "required": ["p50", "p90", "p99", "p99.9", "p99.99"],
            "additionalProperties": {
              "type": "object",
              "required": ["value_ns", "bound", "reason"],
              "additionalProperties": false,
              "properties": {
                "value_ns": {"type": ["integer", "null"]},
                "bound": {"type": "string", "enum": ["exact", "lower", "none"]},
                "reason": {"type": "string"}
              }
            }
          },
          "unrecorded": {"type": "integer", "minimum": 0},
          "threshold_exceedances": {
            "type": ["object", "null"],
            "required": ["count", "bound"],
            "additionalProperties": false,
            "properties": {
              "count": {"type": "integer", "minimum": 0},
              "bound": {"type": "string", "enum": ["exact", "lower"]}
            }
          },
          "histogram": {
            "type": "object",
            "required": ["bucket_width_ns", "edges", "buckets"],
            "additionalProperties": false,
            "properties": {
              "bucket_width_ns": {"type": "integer", "minimum": 1},
              "edges": {"type": "string", "enum": ["lower-inclusive"]},
              "buckets": {
                "type": "array",
                "items": {"type": "array", "items": {"type": "integer", "minimum": 0}}
              }
            }
          }
        }
      }
    }
  }
})json";

// The nearest rank is ceil(count * q / 10000), never below 1. For count 150 at p99 (9900),
// 1,485,000 / 10000 = 148.5 rounds up to 149. The 128-bit product cannot overflow for any uint64_t
// count.
uint64_t nearest_rank(uint64_t count, uint32_t q_per_10000) {
  const unsigned __int128 product = static_cast<unsigned __int128>(count) * q_per_10000;
  uint64_t rank = static_cast<uint64_t>((product + 9999) / 10000);
  return std::max<uint64_t>(rank, 1);
}

void count_exceedances(Series& s, int64_t threshold_us) {
  // cyclictest breaks on a latency above the threshold: a bucket counts when its lower edge is.
  const int64_t threshold_ns = threshold_us * 1000;
  uint64_t n = 0;
  for (const auto& b : s.histogram.buckets) {
    // With a 100us threshold (100,000 ns), a bucket at 100,000 is not counted and one at 101,000
    // is.
    if (b.lower_ns > threshold_ns)
      n += b.count;
  }
  s.exceedances_exact = true;
  // Overflows are counted only when they are known to start above the threshold; otherwise they
  // are left out and the count becomes a lower bound.
  if (s.histogram.overflow > 0) {
    n += s.histogram.overflow;
    // Overflows below the threshold cannot be told apart from those above it.
    if (!s.histogram.overflow_from_ns || *s.histogram.overflow_from_ns <= threshold_ns) {
      s.exceedances_exact = false;
      n -= s.histogram.overflow;
    }
  }
  s.threshold_exceedances = n;
}

// Records why a dense summation stopped; OffGrid also serves as the default when none was
// attempted.
enum class DenseSum { Summed, OffGrid, OutOfRange };

// Edges on the common bucket grid within [lo, hi] are summed into `dense` (index = (edge - lo) /
// width). A width known at compile time divides without a division instruction: millions of
// buckets go through here.
template <int64_t k_width>
DenseSum sum_dense(const std::vector<const Series*>& parts, int64_t runtime_width, int64_t lo,
                   int64_t hi, std::vector<uint64_t>& dense) {
  // A k_width of 0 selects the runtime width; the other instantiations divide by a constant.
  const int64_t width = k_width > 0 ? k_width : runtime_width;
  const int64_t first = lo / width;
  for (const Series* p : parts) {
    for (const auto& b : p->histogram.buckets) {
      // Stops at the first bad edge and leaves dense partly filled; the caller then discards it.
      if (b.lower_ns < lo || b.lower_ns > hi)
        return DenseSum::OutOfRange;
      if (b.lower_ns % width != 0)
        return DenseSum::OffGrid;
      // With lo 5000 and width 1000, edge 8000 lands at index 8 - 5 = 3.
      dense[static_cast<std::size_t>(b.lower_ns / width - first)] += b.count;
    }
  }
  return DenseSum::Summed;
}

// Sums into a dense array when every edge is on the grid and within [lo, hi] (a span of fewer than
// 2^24 buckets); none when it cannot.
std::optional<std::vector<Bucket>> dense_buckets(const std::vector<const Series*>& parts,
                                                 int64_t width, int64_t lo, int64_t hi,
                                                 DenseSum& outcome) {
  constexpr int64_t k_max_dense = int64_t{1} << 24;
  outcome = DenseSum::OffGrid;
  // The span is computed in 128 bits so extreme edges cannot overflow the subtraction. A
  // non-positive width, or a span of 2^24 buckets or more, is left to the map path.
  if (width <= 0 || static_cast<__int128>(hi / width) - lo / width >= k_max_dense)
    return std::nullopt;
  std::vector<uint64_t> dense(static_cast<std::size_t>(hi / width - lo / width + 1), 0);
  // Widths of 1000 and 1 get their own instantiation; any other width divides at run time.
  outcome = width == 1000 ? sum_dense<1000>(parts, width, lo, hi, dense)
            : width == 1  ? sum_dense<1>(parts, width, lo, hi, dense)
                          : sum_dense<0>(parts, width, lo, hi, dense);
  if (outcome != DenseSum::Summed)
    return std::nullopt;
  std::vector<Bucket> out;
  // lo is itself an edge, so a successful sum means it lies on the grid and lo + i * width
  // reproduces each edge. Empty slots are dropped and the output stays ascending.
  for (std::size_t i = 0; i < dense.size(); ++i)
    if (dense[i] > 0)
      out.push_back({lo + static_cast<int64_t>(i) * width, dense[i]});
  return out;
}

// The parts' buckets summed by lower edge. Edges on the common bucket grid within a few million
// buckets are summed in a dense array (linear in buckets: 256 CPUs x 20,000 buckets in
// milliseconds); anything else through an ordered map.
std::vector<Bucket> summed_buckets(const std::vector<const Series*>& parts, int64_t width) {
  // Buckets are normally sorted: the first and last edges give the span without a pass over all
  // of them. An edge outside it (an unsorted record) means the span is measured after all.
  int64_t lo = INT64_MAX;
  int64_t hi = INT64_MIN;
  for (const Series* p : parts) {
    if (!p->histogram.buckets.empty()) {
      lo = std::min(
          {lo, p->histogram.buckets.front().lower_ns, p->histogram.buckets.back().lower_ns});
      hi = std::max(
          {hi, p->histogram.buckets.front().lower_ns, p->histogram.buckets.back().lower_ns});
    }
  }
  // No part has any bucket, so lo stays above hi and there is nothing to sum.
  if (lo > hi)
    return {};
  DenseSum outcome = DenseSum::OffGrid;
  auto out = dense_buckets(parts, width, lo, hi, outcome);
  // Only an out-of-range edge calls for measuring the true span and retrying; an off-grid edge or
  // too wide a span goes straight to the map.
  if (!out && outcome == DenseSum::OutOfRange) {
    for (const Series* p : parts) {
      for (const auto& b : p->histogram.buckets) {
        lo = std::min(lo, b.lower_ns);
        hi = std::max(hi, b.lower_ns);
      }
    }
    out = dense_buckets(parts, width, lo, hi, outcome);
  }
  if (out)
    return std::move(*out);
  // The ordered map sums by edge and yields ascending edges, at logarithmic cost per bucket.
  std::map<int64_t, uint64_t> sum;
  for (const Series* p : parts)
    for (const auto& b : p->histogram.buckets)
      sum[b.lower_ns] += b.count;
  std::vector<Bucket> merged_out;
  for (const auto& [lower, count] : sum)
    merged_out.push_back({lower, count});
  return merged_out;
}

// Merges same-context series into one with cpu -1, which series_label prints as "all". parts must
// not be empty, and every part takes the first part's bucket width, which summarize checks before
// calling.
Series merged(const std::vector<const Series*>& parts) {
  Series all;
  all.cpu = -1;
  all.context = parts.front()->context;
  all.histogram.bucket_width_ns = parts.front()->histogram.bucket_width_ns;
  all.max_exact = true;
  double weighted = 0;
  bool have_avg = true;
  for (const Series* p : parts) {
    all.count += p->count;
    all.histogram.overflow += p->histogram.overflow;
    if (p->histogram.overflow_from_ns) {
      // The merged overflow region starts at the lowest start among the parts, so it covers every
      // part's overflows.
      all.histogram.overflow_from_ns =
          all.histogram.overflow_from_ns
              ? std::min(*all.histogram.overflow_from_ns, *p->histogram.overflow_from_ns)
              : *p->histogram.overflow_from_ns;
    }
    if (p->min_ns)
      all.min_ns = all.min_ns ? std::min(*all.min_ns, *p->min_ns) : *p->min_ns;
    if (p->max_ns)
      all.max_ns = all.max_ns ? std::max(*all.max_ns, *p->max_ns) : *p->max_ns;
    // The maximum is exact only when every part's maximum is.
    all.max_exact = all.max_exact && p->max_exact;
    all.unrecorded += p->unrecorded;
    // The mean is weighted by count: 100 samples at 10,000 ns and 300 at 20,000 ns give 7,000,000
    // / 400 = 17,500 ns. One part without a mean leaves the merged mean empty.
    if (p->avg_ns)
      weighted += *p->avg_ns * static_cast<double>(p->count);
    else
      have_avg = false;
  }
  all.histogram.buckets = summed_buckets(parts, all.histogram.bucket_width_ns);
  // Tool-reported percentiles cannot be combined across CPUs, so they carry over only from a
  // single part.
  if (parts.size() == 1)
    all.reported = parts.front()->reported;
  if (have_avg && all.count > 0)
    all.avg_ns = weighted / static_cast<double>(all.count);
  return all;
}

nlohmann::ordered_json optional_int(const std::optional<int64_t>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A missing key or a non-integer value, null included, reads as empty.
std::optional<int64_t> read_int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<int64_t>();
}

// A missing key or a non-string value reads as an empty string.
std::string read_string(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Sums bucketed samples only; overflow is not included.
uint64_t Histogram::bucket_total() const {
  uint64_t n = 0;
  for (const auto& b : buckets)
    n += b.count;
  return n;
}

// Bound::None and any unlisted value both map to "none".
const char* bound_name(Bound bound) {
  switch (bound) {
    case Bound::Exact:
      return "exact";
    case Bound::Lower:
      return "lower";
    case Bound::None:
      break;
  }
  return "none";
}

std::string series_label(const Series& series) {
  return series.cpu < 0 ? std::string("all") : fmt::format("cpu{}", series.cpu);
}

// Finds the smallest n with q^n at most 0.05, i.e. ceil(ln 0.05 / ln q). For p99, -2.9957 /
// -0.01005 = 298.07 gives 299; for p50, 4.32 gives 5.
uint64_t required_samples(uint32_t q_per_10000) {
  const double q = static_cast<double>(q_per_10000) / 10000.0;
  // Rounded to 1e-9 first so that an exact integer ratio is not pushed up by the last bit.
  const double ratio = std::log(0.05) / std::log(q);
  return static_cast<uint64_t>(std::ceil(ratio - 1e-9));
}

// The exact value is the lower edge of the bucket holding the nearest-rank sample. With count 1000
// at p99 the rank is 990, and the first bucket whose running total reaches 990 gives the value.
Percentile percentile(const Histogram& histogram, uint64_t count, uint32_t q_per_10000,
                      std::string name) {
  Percentile p;
  p.name = std::move(name);
  if (count == 0) {
    p.reason = "no samples";
    return p;
  }
  const uint64_t needed = required_samples(q_per_10000);
  if (count < needed) {
    p.reason = fmt::format("insufficient samples: {} < {}", count, needed);
    return p;
  }
  const uint64_t rank = nearest_rank(count, q_per_10000);
  uint64_t seen = 0;
  for (const auto& b : histogram.buckets) {
    seen += b.count;
    if (seen >= rank) {
      p.value_ns = b.lower_ns;
      p.bound = Bound::Exact;
      return p;
    }
  }
  // The rank lies among overflows, where only their starting edge is known, so the result is a
  // lower bound; with no such edge there is no value.
  if (histogram.overflow_from_ns) {
    p.value_ns = *histogram.overflow_from_ns;
    p.bound = Bound::Lower;
    p.reason = fmt::format("rank {} of {} falls among the {} overflows (>= {} ns)", rank, count,
                           histogram.overflow, *histogram.overflow_from_ns);
  } else {
    p.reason = fmt::format("rank {} of {} lies beyond the histogram", rank, count);
  }
  return p;
}

namespace {

// True when a series' percentiles are percentile() over its histogram: every sample recorded, and
// a histogram or no figures of the tool's own to fall back to.
bool histogram_decides(const Series& s) {
  const bool no_histogram = s.histogram.buckets.empty() && s.histogram.overflow == 0;
  // False when samples were dropped, or when there is no histogram but the tool reported figures;
  // those series go through series_percentile.
  return s.unrecorded == 0 && !(no_histogram && !s.reported.empty());
}

// percentile() of every quantile in k_quantiles, in one walk over the buckets (the quantiles
// ascend, so their ranks never go back).
std::vector<Percentile> histogram_percentiles(const Histogram& h, uint64_t count) {
  std::vector<Percentile> out;
  out.reserve(k_quantiles.size());
  auto bucket = h.buckets.begin();
  uint64_t seen = 0;  // samples in the buckets before `bucket`
  for (const auto& q : k_quantiles) {
    // With too few samples or none, percentile() supplies the reason text.
    if (count < required_samples(q.per_10000) || count == 0) {
      out.push_back(percentile(h, count, q.per_10000, q.name));
      continue;
    }
    const uint64_t rank = nearest_rank(count, q.per_10000);
    // bucket and seen persist across quantiles, so each walk resumes where the previous rank
    // stopped.
    while (bucket != h.buckets.end() && seen + bucket->count < rank) {
      // Unsigned wrap shows up as a sum smaller than seen.
      if (seen + bucket->count < seen) {
        // Counts that wrap around: one walk per quantile, as percentile() does it.
        out.clear();
        for (const auto& each : k_quantiles)
          out.push_back(percentile(h, count, each.per_10000, each.name));
        return out;
      }
      seen += bucket->count;
      ++bucket;
    }
    // If the rank lies beyond every bucket, percentile() builds the overflow lower bound or the
    // beyond-the-histogram reason.
    if (bucket == h.buckets.end()) {
      out.push_back(percentile(h, count, q.per_10000, q.name));  // among the overflows
      continue;
    }
    Percentile p;
    p.name = q.name;
    p.value_ns = bucket->lower_ns;
    p.bound = Bound::Exact;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Uses percentile() over the histogram when histogram_decides. Otherwise the result is the tool's
// reported figure or a lower bound derived from the kept samples.
Percentile series_percentile(const Series& s, uint32_t q_per_10000, std::string name) {
  const bool no_histogram = s.histogram.buckets.empty() && s.histogram.overflow == 0;
  if (histogram_decides(s))
    return percentile(s.histogram, s.count, q_per_10000, std::move(name));
  Percentile p;
  p.name = std::move(name);
  // The sample-size test counts unrecorded samples too, since they were measured.
  const uint64_t total = s.count + s.unrecorded;
  const uint64_t needed = required_samples(q_per_10000);
  if (s.count == 0) {
    p.reason = "no samples";
    return p;
  }
  if (total < needed) {
    p.reason = fmt::format("insufficient samples: {} < {}", total, needed);
    return p;
  }
  // At this point there is no histogram, so only a reported figure for exactly this quantile can
  // answer.
  if (s.unrecorded == 0) {
    for (const auto& [q, value] : s.reported) {
      if (q == q_per_10000) {
        p.value_ns = value;
        p.bound = Bound::Exact;
        p.reason = "the tool's own figure (no histogram)";
        return p;
      }
    }
    p.reason = "no histogram, and the tool reports no such percentile";
    return p;
  }
  // The unkept samples may all lie below the kept ones: the whole run's rank r is then at least
  // the kept sample of rank r - unrecorded.
  const uint64_t rank = nearest_rank(total, q_per_10000);
  // If the rank falls within the unkept samples, nothing about the kept ones bounds it.
  if (rank <= s.unrecorded || no_histogram) {
    p.reason = fmt::format("only {} of {} samples were kept{}", s.count, total,
                           no_histogram ? " and there is no histogram" : "");
    return p;
  }
  // With 900 kept and 100 unrecorded at p99, total is 1000, rank is 990 and kept_rank is 890. The
  // kept sample at rank 890 is then a lower bound for the true p99.
  const uint64_t kept_rank = rank - s.unrecorded;
  uint64_t seen = 0;
  std::optional<int64_t> value;
  for (const auto& b : s.histogram.buckets) {
    seen += b.count;
    if (seen >= kept_rank) {
      value = b.lower_ns;
      break;
    }
  }
  // A kept rank among the overflows falls back to their starting edge.
  if (!value)
    value = s.histogram.overflow_from_ns;
  if (!value) {
    p.reason = fmt::format("rank {} of the kept {} lies beyond the histogram", kept_rank, s.count);
    return p;
  }
  p.value_ns = *value;
  p.bound = Bound::Lower;
  p.reason = fmt::format("only {} of {} samples were kept: at least the kept sample of rank {}",
                         s.count, total, kept_rank);
  return p;
}

void summarize(LatencyRecord& record) {
  // Merged series from an earlier pass are dropped so that they are rebuilt rather than merged
  // into themselves.
  std::erase_if(record.series, [](const Series& s) { return s.cpu < 0; });
  // The sort is stable, so duplicate (cpu, context) pairs keep their input order.
  std::stable_sort(record.series.begin(), record.series.end(),
                   [](const Series& a, const Series& b) {
                     return std::tie(a.cpu, a.context) < std::tie(b.cpu, b.context);
                   });
  // Holds pointers into record.series. Merged series are collected in alls and appended only
  // afterwards, because growing record.series now could reallocate and leave these pointers
  // dangling.
  std::map<std::string, std::vector<const Series*>> by_context;
  for (const auto& s : record.series)
    by_context[s.context].push_back(&s);
  std::vector<Series> alls;
  for (const auto& [context, parts] : by_context) {
    const int64_t width = parts.front()->histogram.bucket_width_ns;
    // Buckets of different widths cannot be summed by edge, so that context gets a warning and no
    // merged series.
    if (std::any_of(parts.begin(), parts.end(),
                    [&](const Series* s) { return s->histogram.bucket_width_ns != width; })) {
      record.warnings.push_back(
          fmt::format("{} series have different bucket widths; no \"all\" series", context));
      continue;
    }
    alls.push_back(merged(parts));
  }
  // Merged series follow every per-CPU series, in context-name order.
  for (auto& s : alls)
    record.series.push_back(std::move(s));
  // Every series, merged ones included, gets fresh percentiles; exceedances are counted only when
  // the record has a threshold.
  for (auto& s : record.series) {
    s.percentiles.clear();
    if (histogram_decides(s)) {
      s.percentiles = histogram_percentiles(s.histogram, s.count);
    } else {
      for (const auto& q : k_quantiles)
        s.percentiles.push_back(series_percentile(s, q.per_10000, q.name));
    }
    if (record.threshold_us)
      count_exceedances(s, *record.threshold_us);
  }
}

// Keys keep insertion order, and every required key is always written, with null for absent
// optional values.
nlohmann::ordered_json to_json(const LatencyRecord& r) {
  using oj = nlohmann::ordered_json;
  // Texts come from the tools' output: kept valid UTF-8 so the document always serialises.
  auto text = [](std::string_view t) { return shared::decode_utf8_lossy(t); };
  oj doc;
  doc["schema_version"] = 1;
  oj meta;
  meta["tool"] = text(r.tool);
  meta["version"] = text(r.version);
  meta["command_line"] = text(r.command_line);
  meta["source_unit"] = text(r.source_unit);
  meta["interval_us"] = optional_int(r.interval_us);
  meta["duration"] = text(r.duration);
  meta["kernel"] = text(r.kernel);
  meta["clocksource"] = text(r.clocksource);
  meta["virtualization"] = text(r.virtualization);
  meta["plan_fingerprint"] = text(r.plan_fingerprint);
  meta["threshold_us"] = optional_int(r.threshold_us);
  oj warnings = oj::array();
  for (const auto& w : r.warnings)
    warnings.push_back(text(w));
  meta["warnings"] = std::move(warnings);
  doc["metadata"] = std::move(meta);
  oj series = oj::array();
  for (const auto& s : r.series) {
    oj e;
    // Merged series are written with cpu "all", which from_json later skips.
    e["cpu"] = s.cpu < 0 ? oj("all") : oj(s.cpu);
    e["context"] = text(s.context);
    e["count"] = s.count;
    e["min_ns"] = optional_int(s.min_ns);
    // The mean is stored rounded to the nearest nanosecond, and from_json reads back that integer.
    e["avg_ns"] = s.avg_ns ? oj(static_cast<int64_t>(std::llround(*s.avg_ns))) : oj(nullptr);
    e["max_ns"] = optional_int(s.max_ns);
    e["max_exact"] = s.max_exact;
    e["overflow"] = s.histogram.overflow;
    e["overflow_from_ns"] = optional_int(s.histogram.overflow_from_ns);
    oj pct = oj::object();
    for (const auto& p : s.percentiles) {
      pct[p.name] = oj{{"value_ns", optional_int(p.value_ns)},
                       {"bound", bound_name(p.bound)},
                       {"reason", text(p.reason)}};
    }
    e["percentiles"] = std::move(pct);
    e["unrecorded"] = s.unrecorded;
    // Written as null when no exceedance count was set.
    if (s.threshold_exceedances) {
      e["threshold_exceedances"] = oj{{"count", *s.threshold_exceedances},
                                      {"bound", s.exceedances_exact ? "exact" : "lower"}};
    } else {
      e["threshold_exceedances"] = nullptr;
    }
    oj buckets = oj::array();
    for (const auto& b : s.histogram.buckets)
      buckets.push_back(oj::array({b.lower_ns, b.count}));
    e["histogram"] = oj{{"bucket_width_ns", s.histogram.bucket_width_ns},
                        {"edges", "lower-inclusive"},
                        {"buckets", std::move(buckets)}};
    series.push_back(std::move(e));
  }
  doc["series"] = std::move(series);
  return doc;
}

// Validating first means the unchecked get<> calls below rely on the schema's types and required
// keys.
std::expected<LatencyRecord, std::string> from_json(const nlohmann::json& doc) {
  if (auto valid = validate_latency_document(doc); !valid)
    return std::unexpected(valid.error());
  LatencyRecord r;
  const auto& meta = doc["metadata"];
  r.tool = read_string(meta, "tool");
  r.version = read_string(meta, "version");
  r.command_line = read_string(meta, "command_line");
  r.source_unit = read_string(meta, "source_unit");
  r.interval_us = read_int(meta, "interval_us");
  r.duration = read_string(meta, "duration");
  r.kernel = read_string(meta, "kernel");
  r.clocksource = read_string(meta, "clocksource");
  r.virtualization = read_string(meta, "virtualization");
  r.plan_fingerprint = read_string(meta, "plan_fingerprint");
  r.threshold_us = read_int(meta, "threshold_us");
  for (const auto& w : meta["warnings"])
    r.warnings.push_back(w.get<std::string>());
  for (const auto& e : doc["series"]) {
    Series s;
    // A string cpu such as "all" becomes -1, and that series is skipped.
    s.cpu = e["cpu"].is_number_integer() ? e["cpu"].get<int32_t>() : -1;
    if (s.cpu < 0)
      continue;  // recomputed by summarize()
    s.context = e["context"].get<std::string>();
    s.count = e["count"].get<uint64_t>();
    s.min_ns = read_int(e, "min_ns");
    s.max_ns = read_int(e, "max_ns");
    if (auto avg = read_int(e, "avg_ns"))
      s.avg_ns = static_cast<double>(*avg);
    s.max_exact = e["max_exact"].get<bool>();
    s.histogram.overflow = e["overflow"].get<uint64_t>();
    s.histogram.overflow_from_ns = read_int(e, "overflow_from_ns");
    const auto& h = e["histogram"];
    s.histogram.bucket_width_ns = h["bucket_width_ns"].get<int64_t>();
    for (const auto& b : h["buckets"]) {
      // The schema allows bucket arrays of any length, so the pair shape is checked here.
      if (b.size() != 2 || !b[0].is_number_integer() || !b[1].is_number_unsigned())
        return std::unexpected("histogram bucket is not a [lower_ns, count] pair");
      s.histogram.buckets.push_back({b[0].get<int64_t>(), b[1].get<uint64_t>()});
    }
    // unrecorded is not required by the schema, so it is read only when present.
    if (auto u = e.find("unrecorded"); u != e.end())
      s.unrecorded = u->get<uint64_t>();
    // Without a histogram the exact percentiles are the tool's own: kept as they were.
    if (s.histogram.buckets.empty() && s.histogram.overflow == 0) {
      for (const auto& q : k_quantiles) {
        const auto& p = e["percentiles"][q.name];
        // Only exact figures with an integer value are kept; series_percentile later returns them.
        if (p["bound"] == "exact" && p["value_ns"].is_number_integer())
          s.reported.push_back({q.per_10000, p["value_ns"].get<int64_t>()});
      }
    }
    r.series.push_back(std::move(s));
  }
  // Percentiles and exceedance counts from the document are not kept; summarize derives them
  // again.
  summarize(r);
  return r;
}

std::string_view latency_schema_text() {
  return k_schema_text;
}

const nlohmann::json& latency_schema() {
  // Parsed once on the first call; initialising a function-local static is thread-safe.
  static const nlohmann::json schema = nlohmann::json::parse(k_schema_text);
  return schema;
}

std::expected<void, std::string> validate_latency_document(const nlohmann::json& doc) {
  return validate_node(doc, latency_schema(), "latency");
}

// Integer division truncates, so 1999 ns prints as "1us".
std::string format_us(int64_t ns) {
  return fmt::format("{}us", ns / 1000);
}

// Builds one summary line such as "INFO: latency cpu0 thread: n=1000 p50=12us p99>=80us p99.9=n/a
// max=95us overflow=0". A quantile absent from percentiles prints nothing.
std::string info_line(const Series& s) {
  auto figure = [&](const char* name) -> std::string {
    for (const auto& p : s.percentiles) {
      if (p.name != name)
        continue;
      if (p.bound == Bound::None || !p.value_ns)
        return fmt::format(" {}=n/a", name);
      return fmt::format(" {}{}{}", name, p.bound == Bound::Lower ? ">=" : "=",
                         format_us(*p.value_ns));
    }
    return "";
  };
  std::string max = s.max_ns ? format_us(*s.max_ns) : std::string("n/a");
  // An inexact maximum gets ">=", like a lower-bound percentile.
  if (s.max_ns && !s.max_exact)
    max = ">=" + max;
  return fmt::format("INFO: latency {} {}: n={}{}{}{} max={} overflow={}", series_label(s),
                     s.context, s.count, figure("p50"), figure("p99"), figure("p99.9"), max,
                     s.histogram.overflow);
}

}  // namespace tarnwell::runner_impl::latency
