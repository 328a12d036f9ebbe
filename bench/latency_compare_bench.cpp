// Comparing 50 baseline runs with 50 candidate runs of 64 CPUs (`--latency-compare` without the
// reading of files): the exact rank tests of every series' run-level p50, p99 and p99.9, the
// pooled tail tests, Holm over all of them and the text report. Goal: under one second.
//
// Reference, in the same run: the same run-level statistics by a plain sort, as a script would
// compute them: per series and figure, the run-level figures gathered and sorted for each side's
// median, and the pooled figures sorted for the rank sum. The ratio says what the exact
// distributions, the tail and the report cost above that.
//
// The runs: one-microsecond histograms of 10,000 samples per CPU whose p50 (18-22us), p99
// (30-60us), p99.9 (60-400us) and maximum vary from run to run, so the run-level figures tie in
// many different patterns (each pattern is one exact distribution to count); the candidate is
// 30% slower on 4 CPUs. Usage: latency_compare_bench [runs] [cpus] (BENCH_SHOW=1: print the
// first round's report too)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/latency/latency_compare.hpp"
#include "runner_impl/latency/latency_stats.hpp"

namespace {

namespace lat = tarnwell::runner_impl::latency;
using Clock = std::chrono::steady_clock;

struct Lcg {
  uint64_t x = 0x9e3779b97f4a7c15ull;
  int64_t in(int64_t lo, int64_t hi) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return lo + static_cast<int64_t>((x >> 33) % static_cast<uint64_t>(hi - lo + 1));
  }
};

lat::Series make_series(int32_t cpu, double factor, Lcg& rng) {
  const auto us = [&](int64_t v) { return static_cast<int64_t>(static_cast<double>(v) * factor); };
  const int64_t p50 = us(rng.in(18, 22)), p99 = us(rng.in(30, 60)), p999 = us(rng.in(61, 400));
  const int64_t max = p999 + rng.in(1, 5000);
  lat::Series s;
  s.cpu = cpu;
  s.context = "thread";
  s.max_exact = true;
  s.max_ns = max * 1000;
  s.min_ns = (p50 - 1) * 1000;
  s.histogram.bucket_width_ns = 1000;
  s.histogram.overflow_from_ns = 10000000;
  auto add = [&](int64_t at, uint64_t n) {
    s.histogram.buckets.push_back({at * 1000, n});
    s.count += n;
  };
  add(p50 - 1, 4000);
  add(p50, 2000);
  // 3850 samples spread between p50 and p99.
  const int64_t span = std::max<int64_t>(1, p99 - p50 - 1);
  uint64_t left = 3850;
  for (int64_t b = p50 + 1; b < p99; ++b) {
    const uint64_t n = b + 1 == p99 ? left : std::min<uint64_t>(left, 3850 / span);
    if (n > 0)
      add(b, n);
    left -= n;
  }
  if (left > 0)
    s.histogram.buckets.back().count += left, s.count += left;
  add(p99, 100);
  add(p999, 45);
  add(max, 5);
  return s;
}

std::vector<lat::LoadedRecord> make_side(int runs, int cpus, bool candidate, Lcg& rng) {
  std::vector<lat::LoadedRecord> side;
  for (int r = 0; r < runs; ++r) {
    lat::LatencyRecord rec;
    rec.plan_fingerprint = "bench";
    for (int32_t c = 0; c < cpus; ++c)
      rec.series.push_back(make_series(c, candidate && c < 4 ? 1.3 : 1.0, rng));
    lat::summarize(rec);
    side.push_back(
        {fmt::format("{}/run{}", candidate ? "candidate" : "baseline", r), std::move(rec)});
  }
  return side;
}

// The reference: medians and rank sums of the run-level figures by sorting.
double reference(const std::vector<lat::LoadedRecord>& b, const std::vector<lat::LoadedRecord>& c) {
  double checksum = 0;
  const std::size_t n_series = b.front().record.series.size();
  for (std::size_t s = 0; s < n_series; ++s) {
    for (std::size_t q : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {  // p50, p99, p99.9
      std::vector<int64_t> side[2];
      for (int k = 0; k < 2; ++k)
        for (const auto& run : k == 0 ? b : c)
          side[k].push_back(*run.record.series[s].percentiles[q].value_ns);
      std::vector<std::pair<int64_t, int>> pooled;
      for (int k = 0; k < 2; ++k) {
        std::sort(side[k].begin(), side[k].end());
        checksum += static_cast<double>(side[k][side[k].size() / 2]);
        for (int64_t v : side[k])
          pooled.emplace_back(v, k);
      }
      std::sort(pooled.begin(), pooled.end());
      for (std::size_t i = 0; i < pooled.size(); ++i)
        checksum += pooled[i].second == 1 ? static_cast<double>(i + 1) : 0.0;
    }
  }
  return checksum;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int cpus = argc > 2 ? std::atoi(argv[2]) : 64;
  Lcg rng;
  const auto baseline = make_side(runs, cpus, false, rng);
  const auto candidate = make_side(runs, cpus, true, rng);

  constexpr int k_rounds = 5;
  std::vector<double> ours, ref;
  std::size_t regressed = 0, tests = 0, patterns = 0;
  double checksum = 0;
  for (int round = 0; round < k_rounds; ++round) {
    auto t0 = Clock::now();
    const lat::Comparison c = lat::compare_runs(baseline, candidate);
    const std::string text = lat::comparison_text(c);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    regressed =
        static_cast<std::size_t>(std::count_if(c.series.begin(), c.series.end(), [](const auto& s) {
          return s.verdict == lat::Outcome::Regressed;
        }));
    tests = c.tests_per_direction;
    checksum += static_cast<double>(text.size());
    if (round == 0 && std::getenv("BENCH_SHOW"))
      std::fputs(text.c_str(), stdout);

    t0 = Clock::now();
    checksum += reference(baseline, candidate);
    ref.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  {
    // How many exact distributions were counted (distinct tie patterns).
    lat::stats::RankSumCache cache;
    for (std::size_t s = 0; s < baseline.front().record.series.size(); ++s) {
      for (std::size_t q : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
        std::vector<int64_t> side[2];
        for (int k = 0; k < 2; ++k)
          for (const auto& run : k == 0 ? baseline : candidate)
            side[k].push_back(*run.record.series[s].percentiles[q].value_ns);
        lat::stats::mann_whitney(side[0], side[1], cache);
      }
    }
    patterns = cache.size();
  }
  const double o = median_ms(ours), r = median_ms(ref);
  std::printf(
      "%d baseline x %d candidate runs of %d CPUs: %zu tests per direction, %zu distinct tie "
      "patterns counted, %zu series regressed\n",
      runs, runs, cpus, tests, patterns, regressed);
  std::printf("compare (median of %d): %.1f ms (goal: under 1000 ms)\n", k_rounds, o);
  std::printf("reference, plain sort of the run-level figures: %.2f ms\n", r);
  std::printf("ratio compare / reference: %.0fx  (checksum %.0f)\n", o / r, checksum);
  return o < 1000 ? 0 : 1;
}
