/*
 * Compares a set of baseline runs with a set of candidate runs of latency measurements, series by
 * series, and turns the result into a regressed, improved, unchanged or inconclusive verdict.
 * compare_runs groups every series of every run by its (cpu, context) key. It tests each of p50,
 * p99 and p99.9 across runs with a rank test, and tests the tail by counting samples above the
 * baseline's pooled p99.9. Every test that ran joins one Holm family per direction, and only then
 * does decide label each figure, so the order of these steps matters. parse_compare_args reads the
 * command line, and run_latency_compare loads each PATH, prints text or JSON, optionally writes
 * SVG and JUnit files, and sets the exit code. Metadata that differs between runs only produces
 * warnings.
 */
#include "runner_impl/latency/latency_compare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <ostream>
#include <tuple>

#include <fmt/format.h>

#include "runner_impl/latency/latency_stats.hpp"
#include "shared/fs.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// One run-level figure to compare: its printed name and its rank in ten-thousandths, so 9900 means
// 99.00%. compare_percentile selects the RunFigures field by this number, and it only tells 5000
// and 9900 apart; any other value reads p999.
struct FigureSpec {
  const char* name;
  uint32_t per_10000;
};

// This order is the order of SeriesComparison::figures, and the tail figure is appended after
// these three.
constexpr FigureSpec k_figures[] = {{"p50", 5000}, {"p99", 9900}, {"p99.9", 9990}};

// Series are matched by (cpu, context); the per-CPU series first, by CPU, then the "all" series.
using SeriesKey = std::tuple<bool, int32_t, std::string>;

// A series' instances in the runs of each side (baseline, candidate).
using SideSeries = std::array<std::vector<const Series*>, 2>;

// In std::map ordering, false sorts before true, so per-CPU series (cpu >= 0) come before the
// "all" series (cpu -1). Per-CPU series are then ordered by cpu and then by context; for example,
// cpu 3 gives {false, 3, context}.
SeriesKey key_of(const Series& s) {
  return {s.cpu < 0, s.cpu, s.context};
}

// Linear scan that returns a copy of the first percentile with this name, or nullopt when the
// series has none.
std::optional<Percentile> find_percentile(const Series& s, std::string_view name) {
  for (const auto& p : s.percentiles)
    if (p.name == name)
      return p;
  return std::nullopt;
}

// "1-3,5": 1-based run numbers as ranges.
std::string run_ranges(const std::vector<std::size_t>& runs) {
  // The input is 0-based indices in ascending order, and the output is 1-based; for example,
  // {0,1,2,4} gives "1-3,5". An empty input gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < runs.size();) {
    std::size_t j = i;
    // A range only grows while the next index is exactly one more, so a repeated index starts a
    // new entry.
    while (j + 1 < runs.size() && runs[j + 1] == runs[j] + 1)
      ++j;
    out += (out.empty() ? "" : ",") + (i == j ? fmt::format("{}", runs[i] + 1)
                                              : fmt::format("{}-{}", runs[i] + 1, runs[j] + 1));
    i = j + 1;
  }
  return out;
}

// One WARNING per metadata field whose value differs between runs: each value and the runs that
// carry it.
void metadata_warnings(const std::vector<LoadedRecord>& baseline,
                       const std::vector<LoadedRecord>& candidate,
                       std::vector<std::string>& warnings) {
  // A field's name in the warning and a getter that renders that field of a record as text, so
  // that values can be compared as strings.
  struct Field {
    const char* name;
    std::string (*get)(const LatencyRecord&);
  };
  static constexpr Field k_fields[] = {
      {"plan fingerprint", [](const LatencyRecord& r) { return r.plan_fingerprint; }},
      {"tool", [](const LatencyRecord& r) { return r.tool; }},
      {"version", [](const LatencyRecord& r) { return r.version; }},
      {"kernel", [](const LatencyRecord& r) { return r.kernel; }},
      {"interval",
       [](const LatencyRecord& r) {
         // A record without an interval yields an empty string, which the warning later prints as
         // "(none)".
         return r.interval_us ? fmt::format("{}us", *r.interval_us) : std::string();
       }},
      {"command line", [](const LatencyRecord& r) { return r.command_line; }},
  };
  for (const auto& field : k_fields) {
    // Values in order of first appearance, with the runs of each side that carry them.
    std::vector<
        std::pair<std::string, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>>
        values;
    // A linear search keeps the distinct values in first-seen order, baseline runs before
    // candidate runs. Each value lists the baseline runs and the candidate runs that carry it,
    // separately.
    auto note = [&](const std::string& v, bool is_baseline, std::size_t run) {
      auto it =
          std::find_if(values.begin(), values.end(), [&](const auto& e) { return e.first == v; });
      if (it == values.end()) {
        values.push_back({v, {}});
        it = values.end() - 1;
      }
      (is_baseline ? it->second.first : it->second.second).push_back(run);
    };
    for (std::size_t i = 0; i < baseline.size(); ++i)
      note(field.get(baseline[i].record), true, i);
    for (std::size_t i = 0; i < candidate.size(); ++i)
      note(field.get(candidate[i].record), false, i);
    // One distinct value means every run agrees; zero means there were no runs. Either way, no
    // warning is produced.
    if (values.size() < 2)
      continue;
    std::string text = fmt::format("the runs do not share the {}:", field.name);
    for (std::size_t v = 0; v < values.size(); ++v) {
      const auto& [value, runs] = values[v];
      std::string where;
      if (!runs.first.empty())
        where += "baseline " + run_ranges(runs.first);
      if (!runs.second.empty())
        where += (where.empty() ? "" : ", ") + std::string("candidate ") + run_ranges(runs.second);
      // With two values the text reads: the runs do not share the tool: "A" in baseline 1-3; "B"
      // in candidate 1-2. The ";" separator is put before every value except the first.
      text += fmt::format("{} \"{}\" in {}", v ? ";" : "", value.empty() ? "(none)" : value, where);
    }
    warnings.push_back(text + " (compared all the same)");
  }
}

std::string fewer_runs_reason(std::size_t b, std::size_t c, std::size_t min_runs) {
  return fmt::format("fewer than {} runs on a side ({} baseline, {} candidate)", min_runs, b, c);
}

// The run-level rank test of one percentile, or why it cannot run.
FigureComparison compare_percentile(const SeriesComparison& sc, const FigureSpec& spec,
                                    const CompareRule& rule, stats::RankSumCache& cache) {
  // Only the first problem found is kept in reason. A run missing the whole series (a null entry)
  // is skipped without a reason, because the present counts below already account for it.
  FigureComparison f;
  f.figure = spec.name;
  std::vector<int64_t> values[2];
  for (int side = 0; side < 2; ++side) {
    const auto& runs = side == 0 ? sc.baseline_runs : sc.candidate_runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i])
        continue;
      // The figure is picked by rank: 5000 gives p50, 9900 gives p99, and anything else gives
      // p99.9.
      const auto& p = spec.per_10000 == 5000   ? runs[i]->p50
                      : spec.per_10000 == 9900 ? runs[i]->p99
                                               : runs[i]->p999;
      // A present run whose figure is absent, not exact, or without a value cannot join the rank
      // test. One such run blocks the test for this figure, because that run's value is skipped.
      if (!p || p->bound != Bound::Exact || !p->value_ns) {
        if (f.reason.empty())
          f.reason = fmt::format("{} is not exact in {} run {}: {}", spec.name,
                                 side == 0 ? "baseline" : "candidate", i + 1,
                                 p ? p->reason : std::string("no such figure"));
        continue;
      }
      values[side].push_back(*p->value_ns);
    }
  }
  // The run-count check is made last but wins: its reason overwrites any earlier non-exact reason.
  // The counts are of runs that hold the series, not of exact values.
  if (sc.baseline_present < rule.min_runs || sc.candidate_present < rule.min_runs) {
    f.reason = fewer_runs_reason(sc.baseline_present, sc.candidate_present, rule.min_runs);
    return f;
  }
  if (!f.reason.empty())
    return f;
  // Medians are taken over the per-run values, one value per run. shift_ns and the practical
  // threshold in decide use them.
  f.baseline_median_ns = stats::median(values[0]);
  f.candidate_median_ns = stats::median(values[1]);
  // The baseline is the first sample. p_greater is stored as the regression direction and p_less
  // as the improvement direction; the min_p values are the smallest p-values these sample sizes
  // allow, which decide uses to judge power.
  const stats::OneSided t = stats::mann_whitney(values[0], values[1], cache);
  f.tested = true;
  f.exact = t.exact;
  f.p_regression = t.p_greater;
  f.p_improvement = t.p_less;
  f.min_p_regression = t.min_p_greater;
  f.min_p_improvement = t.min_p_less;
  return f;
}

// The p99.9 of a side's histograms summed.
Percentile pooled_p999(const std::vector<const Series*>& runs, int64_t width) {
  // Buckets are summed by their lower edge. The std::map keeps them sorted ascending, which is the
  // order the resulting Histogram gets. Overflow counts are summed, and the overflow start is the
  // smallest one seen.
  std::map<int64_t, uint64_t> pooled;
  Histogram h;
  h.bucket_width_ns = width;
  uint64_t n = 0;
  for (const Series* s : runs) {
    for (const auto& b : s->histogram.buckets)
      pooled[b.lower_ns] += b.count;
    h.overflow += s->histogram.overflow;
    if (s->histogram.overflow_from_ns)
      h.overflow_from_ns = h.overflow_from_ns
                               ? std::min(*h.overflow_from_ns, *s->histogram.overflow_from_ns)
                               : *s->histogram.overflow_from_ns;
    // n is the sum of each run's count field, not of its bucket counts, and it is what percentile
    // ranks against.
    n += s->count;
  }
  h.buckets.reserve(pooled.size());
  for (const auto& [lower, count] : pooled)
    h.buckets.push_back({lower, count});
  // This assumes every run has the same bucket width; compare_tail checks that before calling.
  return percentile(h, n, 9990, "p99.9");
}

// The tail: samples above the baseline's pooled p99.9, pooled per side, by the conditional
// binomial test.
FigureComparison compare_tail(const SideSeries& runs, const SeriesComparison& sc,
                              const CompareRule& rule) {
  // Returns early with a reason at the first check that fails; tested is set only when the
  // binomial test actually runs.
  FigureComparison f;
  f.figure = "tail";
  if (sc.baseline_present < rule.min_runs || sc.candidate_present < rule.min_runs) {
    f.reason = fewer_runs_reason(sc.baseline_present, sc.candidate_present, rule.min_runs);
    return f;
  }
  // The first baseline run's bucket width is the reference that every run must match. The
  // run-count check above leaves runs[0] nonempty whenever min_runs is at least 1.
  const int64_t width = runs[0].front()->histogram.bucket_width_ns;
  for (int side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < runs[side].size(); ++i) {
      const Series& s = *runs[side][i];
      const char* name = side == 0 ? "baseline" : "candidate";
      if (s.histogram.bucket_width_ns != width) {
        f.reason = fmt::format("{} run {} has {} ns buckets, the first baseline run {} ns", name,
                               i + 1, s.histogram.bucket_width_ns, width);
        return f;
      }
      // A run that dropped samples has a histogram that does not account for all of them, so its
      // exceedance count could be short.
      if (s.unrecorded > 0) {
        f.reason = fmt::format("{} run {} kept only {} of {} samples", name, i + 1, s.count,
                               s.count + s.unrecorded);
        return f;
      }
      // A run that has samples but neither buckets nor overflow carries no histogram to count
      // from.
      if (s.count > 0 && s.histogram.buckets.empty() && s.histogram.overflow == 0) {
        f.reason = fmt::format("{} run {} has no histogram", name, i + 1);
        return f;
      }
    }
  }
  // The baseline's histograms summed: its p99.9 is the threshold.
  const Percentile t = pooled_p999(runs[0], width);
  // The threshold must be exact: a bound would leave unclear which samples lie above it.
  if (t.bound != Bound::Exact || !t.value_ns) {
    f.reason = "the baseline's pooled p99.9 is not exact: " + t.reason;
    return f;
  }
  // The candidate's pooled p99.9 is only used for the practical size in decide. It is kept when it
  // has a value and any bound other than None, and the flag records when it is only a lower bound.
  const Percentile ct = pooled_p999(runs[1], width);
  if (ct.bound != Bound::None && ct.value_ns) {
    f.candidate_p999_ns = ct.value_ns;
    f.candidate_p999_lower = ct.bound == Bound::Lower;
  }
  f.threshold_ns = *t.value_ns;
  // Above T: at or beyond the end of T's bucket.
  const int64_t above_from = *t.value_ns + width;
  std::vector<stats::RunCount> per_run[2];
  for (int side = 0; side < 2; ++side) {
    uint64_t above = 0, samples = 0;
    for (std::size_t i = 0; i < runs[side].size(); ++i) {
      const Series& s = *runs[side][i];
      // above accumulates over all runs of the side; the value before this run isolates the run's
      // own exceedances for per_run.
      const uint64_t above_before = above;
      for (const auto& b : s.histogram.buckets) {
        if (b.lower_ns >= above_from) {
          above += b.count;
        } else if (b.lower_ns + width > above_from) {
          f.reason = fmt::format("a bucket of {} run {} straddles the threshold",
                                 side == 0 ? "baseline" : "candidate", i + 1);
          return f;
        }
      }
      if (s.histogram.overflow > 0) {
        // Overflowed samples count as above only when the overflow region is known to start at or
        // past above_from; an unknown start rejects the test.
        if (!s.histogram.overflow_from_ns || *s.histogram.overflow_from_ns < above_from) {
          f.reason = fmt::format(
              "{} run {} has {} overflows from {} on, below the threshold {}",
              side == 0 ? "baseline" : "candidate", i + 1, s.histogram.overflow,
              s.histogram.overflow_from_ns ? format_us(*s.histogram.overflow_from_ns) : "?",
              format_us(above_from));
          return f;
        }
        above += s.histogram.overflow;
      }
      samples += s.count;
      // Each entry pairs one run's exceedances with its sample count; stats::dispersion compares
      // these across runs.
      per_run[side].push_back({above - above_before, s.count});
    }
    (side == 0 ? f.baseline_above : f.candidate_above) = above;
    (side == 0 ? f.baseline_samples : f.candidate_samples) = samples;
  }
  // Zero samples on a side leaves no rate to compare.
  if (f.baseline_samples == 0 || f.candidate_samples == 0) {
    f.reason = "no samples on a side";
    return f;
  }
  // The dispersion from the per-run counts enters the binomial test together with the pooled
  // totals.
  f.dispersion = stats::dispersion(per_run[0], per_run[1]);
  const stats::OneSided b = stats::binomial_rate_dispersed(
      f.baseline_above, f.baseline_samples, f.candidate_above, f.candidate_samples, f.dispersion);
  f.tested = true;
  f.p_regression = b.p_greater;
  f.p_improvement = b.p_less;
  f.min_p_regression = b.min_p_greater;
  f.min_p_improvement = b.min_p_less;
  return f;
}

// Whether test `i` of a family would be rejected had it reached `p` (the others as observed).
bool could_reject(std::vector<double> family, std::size_t i, double p, double alpha) {
  // family is taken by value, so the caller's p-values stay unchanged. Test i's p is replaced by
  // its best reachable value, and the check asks whether Holm would then reject it with the other
  // tests as observed.
  family[i] = p;
  return stats::holm_adjust(family)[i] <= alpha;
}

// Two significant digits, for example 0.01234 prints as "0.012".
std::string p_text(double p) {
  return fmt::format("{:.2g}", p);
}

// The regressed / improved / unchanged / inconclusive decision of one tested figure.
void decide(FigureComparison& f, int64_t bucket_width, const CompareRule& rule,
            bool powered_regression, bool powered_improvement, std::size_t family) {
  // Called only for tested figures. The figure is regressed or improved only when it is both
  // Holm-significant in that direction and at least the practical threshold in size.
  bool practical_up = false, practical_down = false;
  std::string threshold;
  if (f.figure == "tail") {
    // Significance from the exceedance counts; the practical size on the latency axis, as for
    // the run-level figures: the candidate's pooled p99.9 against the threshold (a lower bound
    // counts for a regression only).
    const double limit = std::max(rule.min_relative_shift * static_cast<double>(*f.threshold_ns),
                                  static_cast<double>(bucket_width));
    const double moved =
        f.candidate_p999_ns ? static_cast<double>(*f.candidate_p999_ns - *f.threshold_ns) : 0.0;
    practical_up = f.candidate_p999_ns && moved >= limit;
    // A lower bound could be higher than stated, so it can support a rise but never a fall.
    practical_down = f.candidate_p999_ns && !f.candidate_p999_lower && -moved >= limit;
    threshold = fmt::format("{:g}us on the pooled p99.9", limit / 1000);
  } else {
    // baseline_median_ns is set for every tested run-level figure. With a median of 80000 ns the
    // limit is 8000 ns (8us), unless the bucket width is larger.
    const double limit = std::max(rule.min_relative_shift * *f.baseline_median_ns,
                                  static_cast<double>(bucket_width));
    practical_up = f.shift_ns() >= limit;
    practical_down = -f.shift_ns() >= limit;
    threshold = fmt::format("{:g}us", limit / 1000);
  }
  const bool up = f.adjusted_regression <= rule.alpha;
  const bool down = f.adjusted_improvement <= rule.alpha;
  // Regression is checked first, so it wins when both directions qualify.
  if (up && practical_up) {
    f.outcome = Outcome::Regressed;
  } else if (down && practical_down) {
    f.outcome = Outcome::Improved;
  } else if (up || down) {
    f.outcome = Outcome::Unchanged;
    f.reason =
        fmt::format("significant (adjusted p={}) but smaller than the practical threshold, {}",
                    p_text(up ? f.adjusted_regression : f.adjusted_improvement), threshold);
  } else if (powered_regression && powered_improvement) {
    f.outcome = Outcome::Unchanged;
  } else {
    f.outcome = Outcome::Inconclusive;
    // The direction quoted is the one that lacks power: if regression is powered, improvement is
    // the one that fails.
    f.reason = fmt::format(
        "underpowered: the smallest p-value these runs allow ({}) cannot reach its Holm level "
        "among {} tests",
        p_text(powered_regression ? f.min_p_improvement : f.min_p_regression), family);
  }
}

}  // namespace

// Inconclusive, and any value outside the switch, falls through to "inconclusive".
const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Regressed:
      return "regressed";
    case Outcome::Improved:
      return "improved";
    case Outcome::Unchanged:
      return "unchanged";
    case Outcome::Inconclusive:
      break;
  }
  return "inconclusive";
}

double FigureComparison::shift_ns() const {
  // With either median missing the shift is 0; this is the case for the tail and for untested
  // figures.
  if (!baseline_median_ns || !candidate_median_ns)
    return 0;
  return *candidate_median_ns - *baseline_median_ns;
}

double FigureComparison::shift_pct() const {
  // Returns 0 instead of dividing by a zero baseline median. For example, 80000 to 88000 ns gives
  // 10.
  if (!baseline_median_ns || *baseline_median_ns == 0)
    return 0;
  return shift_ns() / *baseline_median_ns * 100;
}

std::optional<double> FigureComparison::rate_ratio() const {
  // Returns nullopt when the baseline has no exceedances (the ratio would be unbounded) or either
  // side has no samples. For example, 12/60000 to 30/60000 gives 2.5.
  if (baseline_above == 0 || baseline_samples == 0 || candidate_samples == 0)
    return std::nullopt;
  return (static_cast<double>(candidate_above) / static_cast<double>(candidate_samples)) /
         (static_cast<double>(baseline_above) / static_cast<double>(baseline_samples));
}

Comparison compare_runs(const std::vector<LoadedRecord>& baseline,
                        const std::vector<LoadedRecord>& candidate, const CompareRule& rule) {
  Comparison c;
  c.rule = rule;
  for (const auto& r : baseline)
    c.baseline_sources.push_back(r.source);
  for (const auto& r : candidate)
    c.candidate_sources.push_back(r.source);
  // Warnings are gathered before comparing and never stop the comparison.
  metadata_warnings(baseline, candidate, c.warnings);

  // Every series of every run, by key: the series of each run (null where a run lacks it).
  std::map<SeriesKey, SideSeries> by_key;
  // by_key stores pointers into the input records, which stay alive for the whole call.
  // SeriesComparison later keeps RunFigures copies, not these pointers.
  const std::vector<LoadedRecord>* sides[2] = {&baseline, &candidate};
  for (int side = 0; side < 2; ++side) {
    for (std::size_t i = 0; i < sides[side]->size(); ++i) {
      for (const auto& s : (*sides[side])[i].record.series) {
        auto& slot = by_key[key_of(s)][side];
        // Each side's vector is sized to the side's run count, so index i is run i, and runs
        // without the key stay null.
        slot.resize(sides[side]->size(), nullptr);
        // If a run holds the same key twice, only its first series is used.
        if (slot[i] == nullptr)
          slot[i] = &s;
      }
    }
  }

  stats::RankSumCache cache;
  for (auto& [key, per_side] : by_key) {
    const auto& [is_all, cpu, context] = key;
    // An empty side means no run of that side had this key. Such a series is listed as one-sided,
    // with in_baseline true when the baseline holds it.
    if (per_side[0].empty() || per_side[1].empty()) {
      c.one_sided.push_back({cpu, context, !per_side[0].empty()});
      continue;
    }
    SeriesComparison sc;
    sc.cpu = cpu;
    sc.context = context;
    SideSeries present;
    for (int side = 0; side < 2; ++side) {
      auto& runs = side == 0 ? sc.baseline_runs : sc.candidate_runs;
      for (const Series* s : per_side[side]) {
        // An empty RunFigures keeps the per-run vectors aligned with the run numbers for the
        // reports.
        if (s == nullptr) {
          runs.emplace_back();
          continue;
        }
        present[side].push_back(s);
        runs.push_back(RunFigures{find_percentile(*s, "p50"), find_percentile(*s, "p99"),
                                  find_percentile(*s, "p99.9"), s->max_ns, s->max_exact});
      }
    }
    sc.baseline_present = present[0].size();
    sc.candidate_present = present[1].size();
    // The order of figures is p50, p99, p99.9 and then the tail. A single RankSumCache is shared
    // by every rank test of the comparison.
    for (const auto& spec : k_figures)
      sc.figures.push_back(compare_percentile(sc, spec, rule, cache));
    sc.figures.push_back(compare_tail(present, sc, rule));
    c.series.push_back(std::move(sc));
  }

  // One Holm family per direction over every test that ran.
  std::vector<FigureComparison*> tested;
  std::vector<int64_t> widths;
  for (auto& sc : c.series) {
    // The practical threshold is at least one bucket of the coarsest histogram.
    int64_t width = 1;
    // The key is rebuilt from the series, and it always exists in by_key. The width is the largest
    // bucket width of any run of this series, at least 1 ns.
    for (const auto& side : by_key[{sc.cpu < 0, sc.cpu, sc.context}])
      for (const Series* s : side)
        if (s != nullptr)
          width = std::max(width, s->histogram.bucket_width_ns);
    for (auto& f : sc.figures) {
      if (f.tested) {
        tested.push_back(&f);
        widths.push_back(width);
      }
    }
  }
  // Both families have the same size: one entry per tested figure across all series.
  c.tests_per_direction = tested.size();
  std::vector<double> up, down;
  for (const auto* f : tested) {
    up.push_back(f->p_regression);
    down.push_back(f->p_improvement);
  }
  // holm_adjust returns values in input order, so index i still refers to tested[i].
  const std::vector<double> adj_up = stats::holm_adjust(up);
  const std::vector<double> adj_down = stats::holm_adjust(down);
  for (std::size_t i = 0; i < tested.size(); ++i) {
    FigureComparison& f = *tested[i];
    f.adjusted_regression = adj_up[i];
    f.adjusted_improvement = adj_down[i];
    const bool powered_up = could_reject(up, i, f.min_p_regression, rule.alpha);
    const bool powered_down = could_reject(down, i, f.min_p_improvement, rule.alpha);
    // Figures that were not tested keep the default Inconclusive outcome and the reason set when
    // they were built.
    decide(f, widths[i], rule, powered_up, powered_down, tested.size());
  }

  for (auto& sc : c.series) {
    auto any = [&](Outcome o) {
      return std::any_of(sc.figures.begin(), sc.figures.end(),
                         [&](const FigureComparison& f) { return f.outcome == o; });
    };
    // Priority is regressed, then improved, then inconclusive. A series is unchanged only when all
    // of its figures are.
    sc.verdict = any(Outcome::Regressed)      ? Outcome::Regressed
                 : any(Outcome::Improved)     ? Outcome::Improved
                 : any(Outcome::Inconclusive) ? Outcome::Inconclusive
                                              : Outcome::Unchanged;
  }
  return c;
}

std::expected<CompareOptions, std::string> parse_compare_args(
    const std::vector<std::string>& args) {
  CompareOptions o;
  // Points at the list that bare arguments are added to. --baseline or --candidate selects a list,
  // and any other option clears it, so "--json a" fails while "--baseline a b --candidate c"
  // works.
  std::vector<std::string>* paths = nullptr;
  bool saw_baseline = false, saw_candidate = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--baseline" || a == "--candidate") {
      // Repeating --baseline or --candidate adds to the same list.
      paths = a == "--baseline" ? &o.baseline : &o.candidate;
      (a == "--baseline" ? saw_baseline : saw_candidate) = true;
    } else if (a == "--json") {
      o.json = true;
      paths = nullptr;
    } else if (a == "--junit" || a == "--svg") {
      if (i + 1 >= args.size())
        return std::unexpected(fmt::format("{} needs a value", a));
      (a == "--junit" ? o.junit_path : o.svg_path) = args[++i];
      paths = nullptr;
    } else if (a.starts_with("-") && a != "-") {
      return std::unexpected(fmt::format("unknown option '{}'", a));
    } else if (paths == nullptr) {
      return std::unexpected(
          fmt::format("'{}' is neither after --baseline nor after --candidate", a));
    } else {
      paths->push_back(a);
    }
  }
  // A flag given without any path following it fails in the same way as a missing flag.
  if (!saw_baseline || o.baseline.empty())
    return std::unexpected("no --baseline PATH given");
  if (!saw_candidate || o.candidate.empty())
    return std::unexpected("no --candidate PATH given");
  return o;
}

namespace {

// The runs one PATH holds: a stage is one run, anything else what load_latency_inputs reads.
std::expected<std::vector<LoadedRecord>, std::string> load_compare_inputs(
    const std::string& path, const StageLoader* stage_loader, std::vector<std::string>& notes) {
  // A result that converts to false means the path is not a stage, and it falls through to
  // load_latency_inputs. A recognised stage that fails to load returns its error.
  if (stage_loader != nullptr && *stage_loader) {
    if (auto stage = (*stage_loader)(path)) {
      if (!*stage)
        return std::unexpected(stage->error());
      // Notes from building the stage's record are handed back and printed by run_latency_compare
      // as warnings.
      auto record = stage_run_record(build_stage_latency_report(**stage), notes);
      if (!record)
        return std::unexpected(record.error());
      std::vector<LoadedRecord> one;
      one.push_back(LoadedRecord{path, std::move(*record)});
      return one;
    }
  }
  return load_latency_inputs(path);
}

}  // namespace

int32_t run_latency_compare(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err, const StageLoader* stage_loader) {
  // Exit codes are 2 for bad arguments, unreadable input or a failed write; 1 if any series
  // regressed; otherwise 0. An inconclusive result still gives 0.
  constexpr const char* k_usage =
      "Usage: runner --latency-compare --baseline PATH... --candidate PATH... [--json] "
      "[--junit FILE] [--svg FILE]\n";
  auto opts = parse_compare_args(args);
  if (!opts) {
    err << "Error: --latency-compare: " << opts.error() << "\n" << k_usage;
    return 2;
  }
  std::vector<LoadedRecord> sides[2];
  for (int side = 0; side < 2; ++side) {
    for (const auto& p : side == 0 ? opts->baseline : opts->candidate) {
      std::vector<std::string> notes;
      // Paths load in the given order, and their runs are appended, which fixes run numbering. The
      // first load failure exits with 2 before anything goes to out.
      auto r = load_compare_inputs(p, stage_loader, notes);
      if (!r) {
        err << "Error: " << r.error() << "\n";
        return 2;
      }
      for (const auto& n : notes)
        err << "WARNING: " << n << "\n";
      for (auto& e : *r)
        sides[side].push_back(std::move(e));
    }
  }
  // The comparison uses the default CompareRule.
  const Comparison c = compare_runs(sides[0], sides[1]);
  // In JSON mode, warnings go to err so that out holds only the JSON document. The text report
  // already includes the warnings.
  if (opts->json) {
    for (const auto& w : c.warnings)
      err << "WARNING: " << w << "\n";
    out << comparison_json(c).dump(2) << "\n";
  } else {
    out << comparison_text(c);
  }
  // The SVG is written before the JUnit file. A failed write returns 2 even though the report has
  // already been printed.
  if (!opts->svg_path.empty()) {
    if (auto w = shared::write_file_atomic(opts->svg_path, comparison_svg(c)); !w) {
      err << "Error: " << opts->svg_path << ": " << w.error() << "\n";
      return 2;
    }
  }
  if (!opts->junit_path.empty()) {
    if (auto w = shared::write_file_atomic(opts->junit_path, comparison_junit(c)); !w) {
      err << "Error: " << opts->junit_path << ": " << w.error() << "\n";
      return 2;
    }
  }
  const bool regressed = std::any_of(c.series.begin(), c.series.end(),
                                     [](const auto& s) { return s.verdict == Outcome::Regressed; });
  return regressed ? 1 : 0;
}

}  // namespace tarnwell::runner_impl::latency
