#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tarnwell::runner_impl::latency::stats {

// One-sided p-values of a two-sample test in both directions, and the smallest p-value each
// direction could have reached: for the rank test with these run counts (1 / C(m + n, n)), for
// the binomial test with these k events (all on one side).
struct OneSided {
  double p_greater = 1;  // H1: the candidate is larger
  double p_less = 1;     // H1: the candidate is smaller
  double min_p_greater = 1;
  double min_p_less = 1;
  bool exact = true;  // false: the normal approximation (more than k_exact_limit values)
};

// The exact null distribution of a rank sum, conditional on the tie pattern: `counts[s - lo]`
// subsets of `chosen` values have doubled-rank sum s; `total` = C(N, chosen).
struct RankSumDistribution {
  int64_t lo = 0;
  std::vector<double> counts;
  double total = 0;
};

// The distributions computed so far, keyed by the number of values chosen and the sizes of the
// tie groups in rank order (all ones: no ties, i.e. one entry per (m, n)). One comparison shares
// one cache: run-level figures on 1us buckets tie in the same few patterns again and again.
class RankSumCache {
 public:
  const RankSumDistribution& get(int32_t chosen, const std::vector<int32_t>& tie_groups);
  std::size_t size() const { return m_cache.size(); }

 private:
  std::map<std::pair<int32_t, std::vector<int32_t>>, RankSumDistribution> m_cache;
};

// Above this many values in all, the rank test uses the normal approximation with the tie
// correction (the exact counts would take too long and exceed a double's range).
constexpr std::size_t k_exact_limit = 200;

// The one-sided Mann-Whitney U (Wilcoxon rank-sum) test of `candidate` against `baseline`, exact
// and conditional on the ties (midranks). Both sides must be non-empty.
OneSided mann_whitney(std::span<const int64_t> baseline, std::span<const int64_t> candidate,
                      RankSumCache& cache);

// The exact conditional binomial test of two counts of events over different exposures: given
// k = x_baseline + x_candidate, x_candidate ~ Binomial(k, n_candidate / (n_baseline +
// n_candidate)) when nothing changed. Exposures must be positive.
OneSided binomial_rate(uint64_t x_baseline, uint64_t n_baseline, uint64_t x_candidate,
                       uint64_t n_candidate);

// Events and exposure of one run.
struct RunCount {
  uint64_t events = 0;
  uint64_t exposure = 0;
};

// How much more the runs' event counts vary about their side's pooled rate than independent
// samples would (Pearson's X^2 over its degrees of freedom, both sides together), at least 1.
// Latency samples are not independent (one stall delays the wake-ups after it) and a tail differs
// from run to run: the binomial test alone would then find differences between identical set-ups.
double dispersion(std::span<const RunCount> baseline, std::span<const RunCount> candidate);

// binomial_rate() on the pooled counts divided by `phi` (the quasi-binomial correction: `phi`
// runs' worth of samples carry the information of one).
OneSided binomial_rate_dispersed(uint64_t x_baseline, uint64_t n_baseline, uint64_t x_candidate,
                                 uint64_t n_candidate, double phi);

// P(X >= x) and P(X <= x) for X ~ Binomial(k, p).
double binomial_upper(uint64_t k, uint64_t x, double p);
double binomial_lower(uint64_t k, uint64_t x, double p);

// Holm's step-down adjusted p-values, in the order given (each at most 1).
std::vector<double> holm_adjust(std::span<const double> p);

// The median (the mean of the two middle values for an even count); the input must be non-empty.
double median(std::vector<int64_t> values);

}  // namespace tarnwell::runner_impl::latency::stats
