#include "runner_impl/latency/latency_stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarnwell::runner_impl::latency::stats {
namespace {

double log_choose(double n, double k) {
  return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

// The doubled midrank of every value of a tie group, from the group sizes in rank order: a group
// of t values starting at rank p holds midrank p + (t - 1) / 2, doubled an integer.
std::vector<int64_t> doubled_ranks(const std::vector<int32_t>& groups) {
  std::vector<int64_t> ranks;
  int64_t position = 1;
  for (int32_t t : groups) {
    for (int32_t i = 0; i < t; ++i)
      ranks.push_back(2 * position + t - 1);
    position += t;
  }
  return ranks;
}

// Counting DP over the items in rank order: row j holds, by sum, the number of j-subsets of the
// items seen so far. Rows that can no longer reach `chosen` are left alone; each row keeps the
// range of sums it can reach, so the work is the reachable states only.
RankSumDistribution rank_sum_distribution(int32_t chosen, const std::vector<int32_t>& groups) {
  const std::vector<int64_t> ranks = doubled_ranks(groups);
  const auto n = static_cast<int64_t>(ranks.size());
  const int64_t k = chosen;
  int64_t s_max = 0;
  for (int64_t i = n - k; i < n; ++i)
    s_max += ranks[static_cast<std::size_t>(i)];
  const auto width = static_cast<std::size_t>(s_max + 1);
  std::vector<double> dp(static_cast<std::size_t>(k + 1) * width, 0.0);
  std::vector<int64_t> lo(static_cast<std::size_t>(k + 1), s_max + 1);
  std::vector<int64_t> hi(static_cast<std::size_t>(k + 1), -1);
  dp[0] = 1;
  lo[0] = 0;
  hi[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = ranks[static_cast<std::size_t>(i)];
    const int64_t remaining = n - i - 1;
    const int64_t j_max = std::min(k, i + 1);
    const int64_t j_min = std::max<int64_t>(1, k - remaining);
    for (int64_t j = j_max; j >= j_min; --j) {
      const auto src_row = static_cast<std::size_t>(j - 1);
      if (lo[src_row] > hi[src_row])
        continue;
      const double* __restrict src = dp.data() + src_row * width;
      double* __restrict dst = dp.data() + static_cast<std::size_t>(j) * width + r;
      for (int64_t s = lo[src_row]; s <= hi[src_row]; ++s)
        dst[s] += src[s];
      lo[static_cast<std::size_t>(j)] = std::min(lo[static_cast<std::size_t>(j)], lo[src_row] + r);
      hi[static_cast<std::size_t>(j)] = std::max(hi[static_cast<std::size_t>(j)], hi[src_row] + r);
    }
  }
  RankSumDistribution d;
  const auto row = static_cast<std::size_t>(k);
  d.lo = lo[row];
  const double* counts = dp.data() + row * width;
  d.counts.assign(counts + lo[row], counts + hi[row] + 1);
  d.total = std::accumulate(d.counts.begin(), d.counts.end(), 0.0);
  return d;
}

double normal_upper(double z) {
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

}  // namespace

const RankSumDistribution& RankSumCache::get(int32_t chosen, const std::vector<int32_t>& groups) {
  auto key = std::make_pair(chosen, groups);
  auto it = m_cache.find(key);
  if (it == m_cache.end())
    it = m_cache.emplace(std::move(key), rank_sum_distribution(chosen, groups)).first;
  return it->second;
}

OneSided mann_whitney(std::span<const int64_t> baseline, std::span<const int64_t> candidate,
                      RankSumCache& cache) {
  // The smaller side is the one whose rank sum is counted (fewer rows in the DP).
  const bool count_candidate = candidate.size() <= baseline.size();
  std::vector<std::pair<int64_t, bool>> pooled;  // value, belongs to the counted side
  pooled.reserve(baseline.size() + candidate.size());
  for (int64_t v : baseline)
    pooled.emplace_back(v, !count_candidate);
  for (int64_t v : candidate)
    pooled.emplace_back(v, count_candidate);
  std::sort(pooled.begin(), pooled.end());

  std::vector<int32_t> groups;
  int64_t observed = 0;  // the counted side's doubled rank sum
  int64_t position = 1;
  for (std::size_t i = 0; i < pooled.size();) {
    std::size_t j = i;
    int64_t in_counted = 0;
    while (j < pooled.size() && pooled[j].first == pooled[i].first)
      in_counted += pooled[j++].second ? 1 : 0;
    const auto t = static_cast<int64_t>(j - i);
    groups.push_back(static_cast<int32_t>(t));
    observed += in_counted * (2 * position + t - 1);
    position += t;
    i = j;
  }
  const auto chosen = static_cast<int32_t>(count_candidate ? candidate.size() : baseline.size());

  double p_upper = 1;  // P(counted sum >= observed)
  double p_lower = 1;  // P(counted sum <= observed)
  OneSided r;
  if (pooled.size() <= k_exact_limit) {
    const RankSumDistribution& d = cache.get(chosen, groups);
    const auto at = std::clamp<int64_t>(observed - d.lo, 0, static_cast<int64_t>(d.counts.size()));
    const auto size = static_cast<int64_t>(d.counts.size());
    // Each tail summed from its far end, smallest terms first: a tail of 1e-29 is not lost in
    // the total.
    const double at_or_above =
        std::accumulate(d.counts.rbegin(), d.counts.rbegin() + (size - at), 0.0);
    const double at_or_below =
        std::accumulate(d.counts.begin(), d.counts.begin() + std::min(at + 1, size), 0.0);
    p_upper = std::min(1.0, at_or_above / d.total);
    p_lower = std::min(1.0, at_or_below / d.total);
  } else {
    r.exact = false;
    const std::vector<int64_t> ranks = doubled_ranks(groups);
    const double n = static_cast<double>(ranks.size());
    const double mean_rank = std::accumulate(ranks.begin(), ranks.end(), 0.0) / n;
    double ss = 0;
    for (int64_t x : ranks)
      ss += (static_cast<double>(x) - mean_rank) * (static_cast<double>(x) - mean_rank);
    const double mu = chosen * mean_rank;
    const double var = chosen * (n - chosen) / (n * (n - 1)) * ss;
    if (var > 0) {
      const double sd = std::sqrt(var);
      p_upper = normal_upper((static_cast<double>(observed) - 0.5 - mu) / sd);
      p_lower = normal_upper((mu - static_cast<double>(observed) - 0.5) / sd);
    }
  }
  // The smallest p-value these run counts allow, in either direction: one arrangement (the
  // counted side all above, or all below, the other) out of C(N, chosen). Ties in the data do not
  // lower the power the test was given: identical figures on both sides are evidence, not noise.
  const double min_p = std::exp(-log_choose(static_cast<double>(pooled.size()), chosen));
  r.p_greater = count_candidate ? p_upper : p_lower;
  r.p_less = count_candidate ? p_lower : p_upper;
  r.min_p_greater = min_p;
  r.min_p_less = min_p;
  return r;
}

double binomial_upper(uint64_t k, uint64_t x, double p) {
  if (x == 0)
    return 1;
  if (x > k)
    return 0;
  const double kd = static_cast<double>(k);
  const double mean = kd * p;
  const double log_p = std::log(p);
  const double log_q = std::log1p(-p);
  auto log_pmf = [&](uint64_t i) {
    const double id = static_cast<double>(i);
    return log_choose(kd, id) + id * log_p + (kd - id) * log_q;
  };
  // Summed from the end away from the mode, where the terms only fall: a few terms past the
  // point where they stop counting are enough.
  if (static_cast<double>(x) >= mean) {
    double term = std::exp(log_pmf(x));
    double sum = 0;
    for (uint64_t i = x; i <= k; ++i) {
      sum += term;
      if (term < sum * 1e-17 || term == 0)
        break;
      term *= static_cast<double>(k - i) / static_cast<double>(i + 1) * p / (1 - p);
    }
    return std::min(1.0, sum);
  }
  return std::max(0.0, 1.0 - binomial_lower(k, x - 1, p));
}

double binomial_lower(uint64_t k, uint64_t x, double p) {
  if (x >= k)
    return 1;
  const double kd = static_cast<double>(k);
  const double mean = kd * p;
  if (static_cast<double>(x) <= mean) {
    const double id = static_cast<double>(x);
    double term = std::exp(log_choose(kd, id) + id * std::log(p) + (kd - id) * std::log1p(-p));
    double sum = 0;
    for (uint64_t i = x;; --i) {
      sum += term;
      if (i == 0 || term < sum * 1e-17 || term == 0)
        break;
      term *= static_cast<double>(i) / static_cast<double>(k - i + 1) * (1 - p) / p;
    }
    return std::min(1.0, sum);
  }
  return std::max(0.0, 1.0 - binomial_upper(k, x + 1, p));
}

OneSided binomial_rate(uint64_t x_baseline, uint64_t n_baseline, uint64_t x_candidate,
                       uint64_t n_candidate) {
  OneSided r;
  const uint64_t k = x_baseline + x_candidate;
  if (k == 0)
    return r;
  const double p = static_cast<double>(n_candidate) /
                   (static_cast<double>(n_baseline) + static_cast<double>(n_candidate));
  r.p_greater = binomial_upper(k, x_candidate, p);
  r.p_less = binomial_lower(k, x_candidate, p);
  r.min_p_greater = std::exp(static_cast<double>(k) * std::log(p));
  r.min_p_less = std::exp(static_cast<double>(k) * std::log1p(-p));
  return r;
}

double dispersion(std::span<const RunCount> baseline, std::span<const RunCount> candidate) {
  double x2 = 0;
  double df = 0;
  for (const auto side : {baseline, candidate}) {
    double events = 0, exposure = 0;
    for (const auto& r : side) {
      events += static_cast<double>(r.events);
      exposure += static_cast<double>(r.exposure);
    }
    if (side.size() < 2 || events <= 0 || events >= exposure)
      continue;
    const double rate = events / exposure;
    for (const auto& r : side) {
      const double n = static_cast<double>(r.exposure);
      if (n <= 0)
        continue;
      const double expected = n * rate;
      const double diff = static_cast<double>(r.events) - expected;
      x2 += diff * diff / (expected * (1 - rate));
    }
    df += static_cast<double>(side.size() - 1);
  }
  return df > 0 ? std::max(1.0, x2 / df) : 1.0;
}

OneSided binomial_rate_dispersed(uint64_t x_baseline, uint64_t n_baseline, uint64_t x_candidate,
                                 uint64_t n_candidate, double phi) {
  auto deflate = [&](uint64_t x) {
    return static_cast<uint64_t>(std::llround(static_cast<double>(x) / std::max(1.0, phi)));
  };
  return binomial_rate(deflate(x_baseline), n_baseline, deflate(x_candidate), n_candidate);
}

std::vector<double> holm_adjust(std::span<const double> p) {
  std::vector<std::size_t> order(p.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<double> adjusted(p.size(), 1.0);
  double running = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const double scaled = std::min(1.0, static_cast<double>(p.size() - j) * p[order[j]]);
    running = std::max(running, scaled);
    adjusted[order[j]] = running;
  }
  return adjusted;
}

double median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1)
    return static_cast<double>(values[n / 2]);
  return (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
}

}  // namespace tarnwell::runner_impl::latency::stats
