#include "runner_impl/latency/latency_compare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/latency/latency_stats.hpp"
#include "shared/fs.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Shape {
  int64_t p50 = 20, p99 = 40, p999 = 100, max = 200;  // us
};

// One run of one CPU whose nearest-rank p50, p99 and p99.9 land exactly on the shape's figures
// scaled by `factor` (10,000 samples on 1us buckets: 4000 below p50, 2000 at it, 3850 between,
// 100 at p99, 45 at p99.9, 5 at the maximum).
LoadedRecord make_run(const Shape& shape, double factor, std::string fingerprint = "f1",
                      int32_t cpu = 0, uint64_t scale = 1) {
  auto us = [&](int64_t v) {
    return static_cast<int64_t>(std::lround(static_cast<double>(v) * factor));
  };
  const int64_t p50 = us(shape.p50), p99 = us(shape.p99), p999 = us(shape.p999),
                max = us(shape.max);
  Series s;
  s.cpu = cpu;
  s.context = "thread";
  s.max_exact = true;
  s.min_ns = (p50 - 1) * 1000;
  s.max_ns = max * 1000;
  s.histogram.bucket_width_ns = 1000;
  s.histogram.overflow_from_ns = 100000000;
  const std::pair<int64_t, uint64_t> buckets[] = {{p50 - 1, 4000}, {p50, 2000}, {p50 + 1, 3850},
                                                  {p99, 100},      {p999, 45},  {max, 5}};
  for (const auto& [at, count] : buckets) {
    s.histogram.buckets.push_back({at * 1000, count * scale});
    s.count += count * scale;
  }
  LatencyRecord r;
  r.plan_fingerprint = std::move(fingerprint);
  r.series.push_back(std::move(s));
  summarize(r);
  return {"run", std::move(r)};
}

// `runs` runs whose figures vary by -2%..+2% from run to run (the same variation on both sides),
// all scaled by `shift`.
std::vector<LoadedRecord> make_side(std::size_t runs, double shift) {
  std::vector<LoadedRecord> side;
  for (std::size_t i = 0; i < runs; ++i) {
    const double jitter = static_cast<double>(static_cast<int>((i * 7) % 5) - 2) * 0.01;
    side.push_back(make_run({}, (1 + shift) * (1 + jitter)));
  }
  return side;
}

const FigureComparison& figure(const SeriesComparison& s, std::string_view name) {
  for (const auto& f : s.figures)
    if (f.figure == name)
      return f;
  throw std::logic_error("no such figure");
}

// The verdicts the rule must give on crafted run sets with a known shift.
TEST(LatencyCompare, CraftedShiftsAndRunCounts) {
  struct Case {
    std::size_t runs;
    double shift;
    Outcome series;
    Outcome p50, p99, p999, tail;
  };
  using O = Outcome;
  const Case cases[] = {
      // Ten runs a side: every test can reach its Holm level.
      {10, 0.00, O::Unchanged, O::Unchanged, O::Unchanged, O::Unchanged, O::Unchanged},
      // Significant (the runs separate fully) but below 10%: unchanged.
      {10, 0.05, O::Unchanged, O::Unchanged, O::Unchanged, O::Unchanged, O::Unchanged},
      {10, 0.30, O::Regressed, O::Regressed, O::Regressed, O::Regressed, O::Regressed},
      {10, 2.00, O::Regressed, O::Regressed, O::Regressed, O::Regressed, O::Regressed},
      // Faster: the samples above the baseline's p99.9 are still the five largest per run.
      {10, -0.30, O::Improved, O::Improved, O::Improved, O::Improved, O::Unchanged},
      // Four runs a side: the rank test's best p-value, 1/70, cannot pass Holm among 8 tests, so
      // the run-level figures are inconclusive, never unchanged; the pooled tail still decides.
      {4, 0.00, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Unchanged},
      {4, 0.05, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Unchanged},
      {4, 0.30, O::Regressed, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Regressed},
      {4, 2.00, O::Regressed, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Regressed},
      // Three runs: never a pass or a fail.
      {3, 0.00, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive,
       O::Inconclusive},
      {3, 0.05, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive,
       O::Inconclusive},
      {3, 0.30, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive,
       O::Inconclusive},
      {3, 2.00, O::Inconclusive, O::Inconclusive, O::Inconclusive, O::Inconclusive,
       O::Inconclusive},
  };
  for (const auto& c : cases) {
    const Comparison cmp = compare_runs(make_side(c.runs, 0), make_side(c.runs, c.shift));
    const std::string label = ::testing::PrintToString(c.runs) + " runs, shift " +
                              ::testing::PrintToString(c.shift) + "\n" + comparison_text(cmp);
    ASSERT_EQ(cmp.series.size(), 2u) << label;  // cpu0 and all
    EXPECT_TRUE(cmp.warnings.empty()) << label;
    for (const auto& s : cmp.series) {
      EXPECT_EQ(s.verdict, c.series) << label;
      EXPECT_EQ(figure(s, "p50").outcome, c.p50) << label;
      EXPECT_EQ(figure(s, "p99").outcome, c.p99) << label;
      EXPECT_EQ(figure(s, "p99.9").outcome, c.p999) << label;
      EXPECT_EQ(figure(s, "tail").outcome, c.tail) << label;
    }
    if (c.runs == 3) {
      EXPECT_THAT(cmp.series[0].figures[0].reason,
                  HasSubstr("fewer than 4 runs on a side (3 baseline, 3 candidate)"));
    }
    if (c.runs == 4) {
      EXPECT_THAT(cmp.series[0].figures[0].reason, HasSubstr("underpowered"));
    }
  }
}

// A 30% shift over ten runs: the line reads verdict first, with the shift and the adjusted p.
TEST(LatencyCompare, TextLineShowsVerdictEffectAndP) {
  const Comparison cmp = compare_runs(make_side(10, 0), make_side(10, 0.30));
  const std::string text = comparison_text(cmp);
  EXPECT_THAT(text, HasSubstr("REGRESSED     cpu0 thread    p50 regressed +6us (+30.0%) p="));
  EXPECT_THAT(text, HasSubstr("| tail regressed rate x"));
  EXPECT_THAT(text, HasSubstr("SUMMARY: 2 series: 2 regressed, 0 improved, 0 unchanged, 0 "
                              "inconclusive; 10 baseline runs, 10 candidate runs; 8 tests per "
                              "direction (Holm, alpha 0.05)\n"));
}

// What cannot be compared is said, with its reason; the rest still runs.
TEST(LatencyCompare, UnmatchedSeriesInexactFiguresAndFingerprints) {
  std::vector<LoadedRecord> baseline = make_side(10, 0);
  std::vector<LoadedRecord> candidate = make_side(10, 0);
  // Candidate run 3 is short: too few samples for p99.9 (a tenth of the samples).
  candidate[2] = make_run({}, 1.0, "f1", 0, 1);
  candidate[2].record.series[0].histogram.buckets = {{19000, 400}, {20000, 200}};
  candidate[2].record.series[0].count = 600;
  summarize(candidate[2].record);
  // A CPU the candidate runs measured and the baseline did not.
  for (auto& r : candidate) {
    auto extra = make_run({}, 1.0, "f1", 1).record.series.front();
    r.record.series.push_back(extra);
    summarize(r.record);
  }
  candidate[5].record.plan_fingerprint = "f2";
  candidate[6].record.plan_fingerprint = "f2";
  const Comparison cmp = compare_runs(baseline, candidate);
  ASSERT_EQ(cmp.warnings.size(), 1u);
  EXPECT_EQ(cmp.warnings[0],
            "the runs do not share the plan fingerprint: \"f1\" in baseline 1-10, candidate "
            "1-5,8-10; \"f2\" in candidate 6-7 (compared all the same)");
  ASSERT_EQ(cmp.one_sided.size(), 1u);
  EXPECT_EQ(cmp.one_sided[0].cpu, 1);
  EXPECT_FALSE(cmp.one_sided[0].in_baseline);
  const FigureComparison& p999 = figure(cmp.series[0], "p99.9");
  EXPECT_EQ(p999.outcome, Outcome::Inconclusive);
  EXPECT_EQ(p999.reason, "p99.9 is not exact in candidate run 3: insufficient samples: 600 < 2995");
  EXPECT_EQ(figure(cmp.series[0], "p50").outcome, Outcome::Unchanged);
  const std::string text = comparison_text(cmp);
  EXPECT_THAT(text, HasSubstr("WARNING: the runs do not share the plan fingerprint"));
  EXPECT_THAT(text, HasSubstr("NOT COMPARED  cpu1 thread    only in the candidate runs\n"));
}

// The tail works across different durations: a candidate of the same shape run ten times as
// long is unchanged; overflows above the threshold count as exceedances.
TEST(LatencyCompare, TailAcrossDurationsAndOverflow) {
  std::vector<LoadedRecord> baseline = make_side(10, 0);
  std::vector<LoadedRecord> longer;
  for (std::size_t i = 0; i < 10; ++i)
    longer.push_back(make_run({}, 1.0, "f1", 0, 10));
  EXPECT_EQ(figure(compare_runs(baseline, longer).series[0], "tail").outcome, Outcome::Unchanged);

  // Tails that differ from run to run (45 samples at 100us or at 300us): a candidate with more
  // of the long-tailed runs is not a regression of the pooled tail, the runs being the unit.
  auto tails = [](std::size_t long_runs) {
    std::vector<LoadedRecord> runs;
    for (std::size_t i = 0; i < 10; ++i)
      runs.push_back(make_run({20, 40, i < long_runs ? 300 : 100, 400}, 1.0));
    return runs;
  };
  const Comparison bursty_cmp = compare_runs(tails(1), tails(4));
  const FigureComparison& bursty = figure(bursty_cmp.series[0], "tail");
  EXPECT_GT(bursty.dispersion, 10);
  // The pooled samples taken as independent would call it a regression.
  EXPECT_LT(stats::binomial_rate(bursty.baseline_above, bursty.baseline_samples,
                                 bursty.candidate_above, bursty.candidate_samples)
                .p_greater,
            1e-9);
  EXPECT_NE(bursty.outcome, Outcome::Regressed) << bursty.reason;

  // Each candidate run's five largest samples beyond a 150us histogram, and 500 more: the tail
  // regresses although the maximum is unknown.
  std::vector<LoadedRecord> overflowing = make_side(10, 0);
  for (auto& r : overflowing) {
    Series& s = r.record.series[0];
    s.histogram.buckets.pop_back();
    s.histogram.buckets[4].count -= 40;
    s.histogram.overflow = 45;
    s.histogram.overflow_from_ns = 150000;
    s.max_exact = false;
    summarize(r.record);
  }
  const Comparison overflow_cmp = compare_runs(baseline, overflowing);
  const FigureComparison& tail = figure(overflow_cmp.series[0], "tail");
  EXPECT_EQ(tail.candidate_above, 450u);
  EXPECT_EQ(tail.outcome, Outcome::Regressed) << tail.reason;

  // A histogram limit below the threshold: its overflows cannot be placed.
  for (auto& r : overflowing) {
    r.record.series[0].histogram.overflow_from_ns = 50000;
    summarize(r.record);
  }
  const Comparison unplaced_cmp = compare_runs(baseline, overflowing);
  const FigureComparison& unplaced = figure(unplaced_cmp.series[0], "tail");
  EXPECT_EQ(unplaced.outcome, Outcome::Inconclusive);
  EXPECT_THAT(unplaced.reason, HasSubstr("overflows from 50us on, below the threshold"));
}

// The command on latency.json files: JSON, JUnit and SVG written, exit 1 on a regression, 2 for
// usage or an unreadable file.
TEST(LatencyCompare, CommandOutputsAndExitStatuses) {
  auto tmp = shared::TempDir::create();
  ASSERT_TRUE(tmp.has_value());
  const fs::path t = tmp->path();
  auto write_side = [&](const char* dir, std::size_t runs, double shift) {
    std::vector<std::string> paths;
    std::size_t i = 0;
    for (const auto& r : make_side(runs, shift)) {
      const fs::path p = t / dir / fmt::format("run{:02}.json", i++);
      fs::create_directories(p.parent_path());
      EXPECT_TRUE(shared::write_file_atomic(p, to_json(r.record).dump()));
      paths.push_back(p.string());
    }
    return paths;
  };
  const auto base = write_side("base", 10, 0);
  const auto worse = write_side("worse", 10, 0.3);
  auto run = [&](std::vector<std::string> args, std::string& out, std::string& err) {
    std::ostringstream o, e;
    const int32_t status = run_latency_compare(args, o, e);
    out = o.str();
    err = e.str();
    return status;
  };
  std::string out, err;
  const std::string junit = (t / "j.xml").string(), svg = (t / "t.svg").string();
  std::vector<std::string> args = {"--baseline"};
  args.insert(args.end(), base.begin(), base.end());
  args.push_back("--candidate");
  args.insert(args.end(), worse.begin(), worse.end());
  std::vector<std::string> full = args;
  full.insert(full.end(), {"--json", "--junit", junit, "--svg", svg});
  EXPECT_EQ(run(full, out, err), 1) << err;
  const auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["summary"]["regressed"], 2);
  EXPECT_EQ(doc["series"][0]["figures"][1]["outcome"], "regressed");
  EXPECT_EQ(doc["series"][0]["runs"]["candidate"].size(), 10u);
  const auto xml = shared::read_file(junit, 1 << 20);
  ASSERT_TRUE(xml.has_value());
  EXPECT_THAT(*xml, HasSubstr("tests=\"8\" failures=\"8\" errors=\"0\" skipped=\"0\""));
  EXPECT_THAT(*xml,
              HasSubstr("<testcase classname=\"latency.compare.cpu0.thread\" name=\"p99.9\""));
  const auto picture = shared::read_file(svg, 1 << 20);
  ASSERT_TRUE(picture.has_value());
  EXPECT_THAT(*picture, HasSubstr("all thread: REGRESSED"));
  EXPECT_THAT(*picture, HasSubstr("cpu0 thread: REGRESSED"));

  // Against itself nothing moves.
  std::vector<std::string> same = {"--baseline"};
  same.insert(same.end(), base.begin(), base.end());
  same.push_back("--candidate");
  same.insert(same.end(), base.begin(), base.end());
  EXPECT_EQ(run(same, out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr("2 unchanged"));

  EXPECT_EQ(run({"--baseline", base[0]}, out, err), 2);
  EXPECT_EQ(err,
            "Error: --latency-compare: no --candidate PATH given\nUsage: runner --latency-compare "
            "--baseline PATH... --candidate PATH... [--json] [--junit FILE] [--svg FILE]\n");
  EXPECT_EQ(run({"--baseline", base[0], "--candidate", base[1], "--bogus"}, out, err), 2);
  EXPECT_THAT(err, HasSubstr("unknown option '--bogus'"));
  EXPECT_EQ(run({base[0], "--baseline", base[1], "--candidate", base[1]}, out, err), 2);
  EXPECT_EQ(run({"--baseline", base[0], "--candidate", (t / "missing").string()}, out, err), 2);
  EXPECT_EQ(err, "Error: " + (t / "missing").string() + ": No such file or directory\n");
}

// Many CPUs: the picture draws the "all" series and the series that moved, up to its bound, and
// says how many it left out.
TEST(LatencyCompare, SvgBoundsItsPanels) {
  auto side = [](double shift) {
    std::vector<LoadedRecord> runs;
    for (std::size_t i = 0; i < 10; ++i) {
      LatencyRecord r;
      r.plan_fingerprint = "f";
      for (int32_t cpu = 0; cpu < 20; ++cpu)
        r.series.push_back(
            make_run({}, (1 + shift) * (1 + 0.01 * (i % 3)), "f", cpu).record.series[0]);
      summarize(r);
      runs.push_back({"run", std::move(r)});
    }
    return runs;
  };
  const Comparison cmp = compare_runs(side(0), side(0.5));
  const std::string svg = comparison_svg(cmp, 8);
  EXPECT_THAT(svg, HasSubstr("13 more series regressed or improved (not drawn)"));
  EXPECT_THAT(svg, HasSubstr("all thread: REGRESSED"));
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency
