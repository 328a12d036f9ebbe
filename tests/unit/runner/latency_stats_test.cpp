#include "runner_impl/latency/latency_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnwell::runner_impl::latency::stats {
namespace {

// Known answers of the exact rank test, computed by hand (C(N, n) arrangements counted).
TEST(LatencyStats, MannWhitneyKnownAnswers) {
  struct Case {
    std::vector<int64_t> baseline, candidate;
    double p_greater, p_less, min_p;
  };
  const Case cases[] = {
      // Full separation: one arrangement in C(6,3) = 20, C(8,4) = 70, C(20,10) = 184756.
      {{1, 2, 3}, {4, 5, 6}, 1.0 / 20, 1, 1.0 / 20},
      {{4, 5, 6}, {1, 2, 3}, 1, 1.0 / 20, 1.0 / 20},
      {{1, 2, 3, 4}, {5, 6, 7, 8}, 1.0 / 70, 1, 1.0 / 70},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       {11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       1.0 / 184756,
       1,
       1.0 / 184756},
      // Ranks 3,5,6,7 of 7: sums >= 21 are {4,5,6,7} and {3,5,6,7}: 2 of C(7,4) = 35. The
      // counted side is the smaller one (the baseline here): the same answer from the other end.
      {{1, 2, 4}, {3, 5, 6, 7}, 2.0 / 35, 34.0 / 35, 1.0 / 35},
      // Ties: midranks 1, 3, 3, 3, 5.5, 5.5; the candidate {3, 5.5, 5.5} sums 14, the most any
      // three can: both 5.5s with one of the three 3s, 3 subsets of 20.
      {{1, 2, 2}, {2, 3, 3}, 3.0 / 20, 1, 1.0 / 20},
      // Everything tied: no evidence either way.
      {{7, 7, 7, 7}, {7, 7, 7, 7}, 1, 1, 1.0 / 70},
  };
  // Fifty runs a side, fully apart: 1 / C(100, 50), far below what 1 - (the rest) can hold.
  std::vector<int64_t> low, high;
  for (int64_t i = 0; i < 50; ++i) {
    low.push_back(i);
    high.push_back(100 + i);
  }
  RankSumCache big;
  EXPECT_NEAR(mann_whitney(low, high, big).p_greater, 9.911653021418339e-30, 1e-42);
  EXPECT_NEAR(mann_whitney(high, low, big).p_less, 9.911653021418339e-30, 1e-42);

  for (const auto& c : cases) {
    RankSumCache cache;
    const OneSided r = mann_whitney(c.baseline, c.candidate, cache);
    EXPECT_TRUE(r.exact);
    EXPECT_NEAR(r.p_greater, c.p_greater, 1e-12 * std::max(1.0, 1 / c.p_greater))
        << c.baseline.size() << "x" << c.candidate.size();
    EXPECT_NEAR(r.p_less, c.p_less, 1e-12) << c.baseline.size() << "x" << c.candidate.size();
    EXPECT_NEAR(r.min_p_greater, c.min_p, 1e-15);
    EXPECT_NEAR(r.min_p_less, c.min_p, 1e-15);
  }
}

// The counting DP against a brute-force enumeration of every arrangement, on tie-heavy data (the
// shape of run-level figures on 1us buckets), and the cache giving the same answer again.
TEST(LatencyStats, MannWhitneyMatchesEnumerationWithTies) {
  const std::vector<std::vector<int64_t>> pooled_sets = {
      {20, 20, 21, 20, 22, 20, 21, 21, 23, 20, 21},
      {5, 5, 5, 6, 6, 7, 9, 9, 9, 9, 12},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
  };
  RankSumCache cache;
  for (const auto& pooled : pooled_sets) {
    const std::size_t n = pooled.size();
    const std::size_t m_base = 5;  // the first 5 are the baseline
    const std::vector<int64_t> baseline(pooled.begin(), pooled.begin() + m_base);
    const std::vector<int64_t> candidate(pooled.begin() + m_base, pooled.end());
    // Doubled midranks of the pooled values.
    auto doubled_rank = [&](int64_t v) {
      int64_t below = 0, equal = 0;
      for (int64_t x : pooled) {
        below += x < v ? 1 : 0;
        equal += x == v ? 1 : 0;
      }
      return 2 * below + equal + 1;
    };
    int64_t observed = 0;
    for (int64_t v : candidate)
      observed += doubled_rank(v);
    double ge = 0, le = 0, all = 0;
    for (uint32_t mask = 0; mask < (1u << n); ++mask) {
      if (static_cast<std::size_t>(__builtin_popcount(mask)) != candidate.size())
        continue;
      int64_t sum = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (mask & (1u << i))
          sum += doubled_rank(pooled[i]);
      all += 1;
      ge += sum >= observed ? 1 : 0;
      le += sum <= observed ? 1 : 0;
    }
    for (int pass = 0; pass < 2; ++pass) {
      const OneSided r = mann_whitney(baseline, candidate, cache);
      EXPECT_NEAR(r.p_greater, ge / all, 1e-12) << pooled[0] << " pass " << pass;
      EXPECT_NEAR(r.p_less, le / all, 1e-12) << pooled[0] << " pass " << pass;
    }
  }
  EXPECT_EQ(cache.size(), 3u);
}

// Past the exact limit the normal approximation answers, close to the exact tail in the middle
// and vanishing at full separation.
TEST(LatencyStats, MannWhitneyNormalApproximationBeyondTheLimit) {
  std::vector<int64_t> low, high, even, odd;
  for (int64_t i = 0; i < 150; ++i) {
    low.push_back(i);
    high.push_back(1000 + i);
    even.push_back(2 * i);
    odd.push_back(2 * i + 1);
  }
  RankSumCache cache;
  const OneSided sep = mann_whitney(low, high, cache);
  EXPECT_FALSE(sep.exact);
  EXPECT_LT(sep.p_greater, 1e-40);
  EXPECT_NEAR(sep.p_less, 1, 1e-12);
  const OneSided mixed = mann_whitney(even, odd, cache);
  EXPECT_NEAR(mixed.p_greater, 0.46, 0.03);  // the candidate is one step higher throughout
  EXPECT_NEAR(mixed.p_less, 0.54, 0.03);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LatencyStats, BinomialKnownAnswers) {
  EXPECT_NEAR(binomial_upper(10, 8, 0.5), 0.0546875, 1e-15);  // (45 + 10 + 1) / 1024
  EXPECT_NEAR(binomial_lower(10, 2, 0.5), 0.0546875, 1e-15);
  EXPECT_NEAR(binomial_upper(20, 10, 0.25), 0.01386441694376117, 1e-14);
  EXPECT_NEAR(binomial_lower(20, 2, 0.25), 0.09126043246487825, 1e-14);
  // Below the mean: the complement of the other tail.
  EXPECT_NEAR(binomial_upper(20, 3, 0.25), 1 - 0.09126043246487825, 1e-14);
  EXPECT_EQ(binomial_upper(5, 0, 0.3), 1);
  EXPECT_EQ(binomial_upper(5, 6, 0.3), 0);
  EXPECT_EQ(binomial_lower(5, 5, 0.3), 1);
  // A million events: 0.5 + pmf(mode) / 2 = 0.5 + 1 / (2 sqrt(pi * 500000)).
  EXPECT_NEAR(binomial_upper(1000000, 500000, 0.5), 0.5 + 0.5 / std::sqrt(M_PI * 500000), 1e-6);

  // The conditional test: 5 of 1000 against 15 of 1000 is 15 of 20 at p = 1/2.
  const OneSided same_exposure = binomial_rate(5, 1000, 15, 1000);
  EXPECT_NEAR(same_exposure.p_greater, 0.020694732666015625, 1e-14);
  EXPECT_NEAR(same_exposure.min_p_greater, std::pow(0.5, 20), 1e-20);
  // Exposures differ (a candidate three times shorter): 10 of 20 at p = 1/4, the same rate
  // would give 5.
  const OneSided shorter = binomial_rate(10, 3000, 10, 1000);
  EXPECT_NEAR(shorter.p_greater, 0.01386441694376117, 1e-14);
  EXPECT_NEAR(shorter.min_p_less, std::pow(0.75, 20), 1e-15);
  // No events: nothing to test, nothing attainable.
  const OneSided none = binomial_rate(0, 1000, 0, 1000);
  EXPECT_EQ(none.p_greater, 1);
  EXPECT_EQ(none.min_p_greater, 1);
}

// Runs whose counts agree with one rate are not dispersed; bursts are, and deflate the test.
TEST(LatencyStats, DispersionOfRunCounts) {
  const std::vector<RunCount> steady = {{10, 1000}, {20, 2000}, {10, 1000}};
  EXPECT_EQ(dispersion(steady, steady), 1.0);
  // Rate 0.01, 10 expected per run: X^2 = 4 x 100 / (10 x 0.99), 3 degrees of freedom.
  const std::vector<RunCount> bursty = {{0, 1000}, {20, 1000}, {0, 1000}, {20, 1000}};
  EXPECT_NEAR(dispersion(bursty, {}), 400 / 9.9 / 3, 1e-12);
  EXPECT_NEAR(dispersion(bursty, steady), 400 / 9.9 / 5, 1e-12);
  // 15 of 20 deflated by 2.5 is 6 of 8: P(X >= 6) at 1/2 = (28 + 8 + 1) / 256.
  EXPECT_NEAR(binomial_rate_dispersed(5, 1000, 15, 1000, 2.5).p_greater, 37.0 / 256, 1e-14);
  EXPECT_EQ(binomial_rate_dispersed(5, 1000, 15, 1000, 0.5).p_greater,
            binomial_rate(5, 1000, 15, 1000).p_greater);
}

TEST(LatencyStats, HolmAdjustsInGivenOrder) {
  // Sorted: 0.005 x4 = 0.02, 0.01 x3 = 0.03, 0.03 x2 = 0.06, 0.04 x1 (kept monotone at 0.06).
  const std::vector<double> p = {0.01, 0.04, 0.03, 0.005};
  const std::vector<double> adjusted = holm_adjust(p);
  ASSERT_EQ(adjusted.size(), 4u);
  EXPECT_NEAR(adjusted[0], 0.03, 1e-15);
  EXPECT_NEAR(adjusted[1], 0.06, 1e-15);
  EXPECT_NEAR(adjusted[2], 0.06, 1e-15);
  EXPECT_NEAR(adjusted[3], 0.02, 1e-15);
  EXPECT_EQ(holm_adjust(std::vector<double>{0.5, 0.9})[1], 1.0);  // capped at 1
  EXPECT_TRUE(holm_adjust(std::vector<double>{}).empty());
}

TEST(LatencyStats, Median) {
  EXPECT_EQ(median({5}), 5);
  EXPECT_EQ(median({9, 1, 5}), 5);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
}

}  // namespace
}  // namespace tarnwell::runner_impl::latency::stats
