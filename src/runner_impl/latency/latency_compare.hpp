#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/latency/latency_record.hpp"
#include "runner_impl/latency/latency_report.hpp"
#include "runner_impl/latency/stage_latency_report.hpp"

namespace tarnwell::runner_impl::latency {

// The answer for one figure or one series.
enum class Outcome { Regressed, Improved, Unchanged, Inconclusive };

const char* outcome_name(Outcome outcome);  // "regressed", "improved", ...

// The rule's constants.
struct CompareRule {
  double alpha = 0.05;
  std::size_t min_runs = 4;          // fewer runs on a side: inconclusive
  double min_relative_shift = 0.10;  // of the baseline median (the tail: of the threshold)
};

// One series' figure in one run, as drawn in the trend picture.
struct RunFigures {
  std::optional<Percentile> p50, p99, p999;
  std::optional<int64_t> max_ns;
  bool max_exact = false;
};

// One figure of one series compared: a run-level percentile (p50, p99, p99.9) by the rank test,
// or the tail by the exceedance counts.
struct FigureComparison {
  std::string figure;  // "p50", "p99", "p99.9", "tail"
  Outcome outcome = Outcome::Inconclusive;
  std::string reason;   // why it is inconclusive, or a note on an unchanged figure
  bool tested = false;  // the tests ran and are members of the Holm families
  // Run-level figures: the medians over the runs of each side, in ns.
  std::optional<double> baseline_median_ns, candidate_median_ns;
  // The tail: the threshold and the samples above it against all samples, per side.
  std::optional<int64_t> threshold_ns;
  uint64_t baseline_above = 0, baseline_samples = 0, candidate_above = 0, candidate_samples = 0;
  std::optional<int64_t> candidate_p999_ns;  // the candidate's pooled p99.9
  bool candidate_p999_lower = false;         // ... only a lower bound
  double dispersion = 1;  // how much more the runs' counts vary than independent samples would
  // Raw and Holm-adjusted one-sided p-values, and the smallest raw p-value each could reach.
  double p_regression = 1, p_improvement = 1;
  double adjusted_regression = 1, adjusted_improvement = 1;
  double min_p_regression = 1, min_p_improvement = 1;
  bool exact = true;  // false: the rank test's normal approximation

  double shift_ns() const;                   // candidate median - baseline median
  double shift_pct() const;                  // of the baseline median (0 when it is 0)
  std::optional<double> rate_ratio() const;  // the candidate's exceedance rate over the baseline's
};

// One (cpu, context) series: its verdict, per figure, and its run-level figures per run.
struct SeriesComparison {
  int32_t cpu = -1;  // -1: the "all" series of the context
  std::string context;
  Outcome verdict = Outcome::Inconclusive;
  std::vector<FigureComparison> figures;                                 // p50, p99, p99.9, tail
  std::vector<std::optional<RunFigures>> baseline_runs, candidate_runs;  // none: not in that run
  std::size_t baseline_present = 0, candidate_present = 0;
};

// A series found on one side only: reported, not compared.
struct OneSidedSeries {
  int32_t cpu = -1;
  std::string context;
  bool in_baseline = false;
};

struct Comparison {
  CompareRule rule;
  std::vector<std::string> baseline_sources, candidate_sources;
  std::vector<std::string> warnings;  // differences between the runs' metadata
  std::vector<SeriesComparison> series;
  std::vector<OneSidedSeries> one_sided;
  std::size_t tests_per_direction = 0;  // the size of each Holm family
};

// Compares the candidate runs with the baseline runs: each record is one run.
Comparison compare_runs(const std::vector<LoadedRecord>& baseline,
                        const std::vector<LoadedRecord>& candidate, const CompareRule& rule = {});

// The text report: warnings, one line per series (the verdict first), the series found on one
// side only, a summary line.
std::string comparison_text(const Comparison& c);

// The comparison as a JSON document.
nlohmann::ordered_json comparison_json(const Comparison& c);

// JUnit: one testcase per series x figure, a failure when it regressed, skipped (with the reason)
// when it is inconclusive.
std::string comparison_junit(const Comparison& c);

// The trend picture: run index against p50, p99, p99.9 and max on a logarithmic axis, baseline
// runs then candidate runs; one panel per "all" series and per series that regressed or improved,
// at most `max_panels` (the rest are counted in the picture).
std::string comparison_svg(const Comparison& c, std::size_t max_panels = 16);

// What `--latency-compare` was asked for.
struct CompareOptions {
  std::vector<std::string> baseline, candidate;
  bool json = false;
  std::string junit_path, svg_path;
};

// Reads the command's arguments (everything but --latency-compare itself). Error: the message.
std::expected<CompareOptions, std::string> parse_compare_args(const std::vector<std::string>& args);

// The whole command: 0 no regression (inconclusive included), 1 a regression, 2 a bad argument or
// unreadable input. A PATH that `stage_loader` recognises as a simulation's stage is one run: its
// measurement pods' series together (stage_run_record).
int32_t run_latency_compare(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err, const StageLoader* stage_loader = nullptr);

}  // namespace tarnwell::runner_impl::latency
