/*
 * Checks how NUMA CPU lists are split into a load pool and a measurement pool under each placement
 * strategy, and how allocate_replicas then hands those pools out to workload instances.
 * compute_pools_for_strategy picks the split by strategy name. The SMT strategy also takes a
 * sibling map and fills measurement_cores, which allocate_replicas hands out as whole cores.
 * split_evenly is the rule allocate_replicas applies to each pool, so the tests chain them: a pool
 * built by the SMT strategy goes straight into allocate_replicas. Failures come back through
 * has_value and error, and the tests compare the exact message text.
 */
#include "system/system_placement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::system {

// Readable assignments in failure output.
void PrintTo(const CpuAssignment& a, std::ostream* os) {
  *os << a.workload_name << "/" << a.replica_index << " load "
      << ::testing::PrintToString(a.load_cpus) << " measurement "
      << ::testing::PrintToString(a.measurement_cpus);
}

namespace {

using Cpus = std::vector<int32_t>;

// Node 0 holds CPUs 0-7 and node 1 holds 8-15, so every percentage below works on n = 8 per node,
// and pools list node 0's CPUs before node 1's.
const NumaTopology k_two_nodes{
    {{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {8, 9, 10, 11, 12, 13, 14, 15}}}};

// One table row: the strategy name and arguments passed to compute_pools_for_strategy, and the
// exact load and measurement lists expected back.
struct PoolCase {
  std::string strategy;
  int32_t scale;
  std::size_t hk;
  Cpus load;
  Cpus measurement;
};

// Worked numbers for numa_percent_v1 with n = 8: scale 50 and hk 1 give k = 7 * 50 / 100 = 3, so
// CPUs 5-7 of each node measure while CPU 0 stays in load. Scale 10 gives 8 * 10 / 100 = 0, and hk
// 20 exceeds the node; both leave measurement empty. The partitioner instead gives one CPU per
// node at scale 10 and puts every CPU in load at 100.
TEST(ComputePools, EachStrategySplitsEveryNodeInNodeOrder) {
  const PoolCase cases[] = {
      // Percent: k = (n - hk) * pct / 100 highest CPUs of each node.
      {"numa_percent_v1", 50, 1, {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}, {5, 6, 7, 13, 14, 15}},
      {"numa_percent_v1", 50, 0, {0, 1, 2, 3, 8, 9, 10, 11}, {4, 5, 6, 7, 12, 13, 14, 15}},
      {"numa_percent_v1", 0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
      {"numa_percent_v1", 100, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"numa_percent_v1", 100, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
      {"numa_percent_v1", 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
      // Partitioner: GLD to load, SLD to measurement; hk is not used.
      {"numa_partitioner", 50, 7, {0, 1, 2, 3, 8, 9, 10, 11}, {4, 5, 6, 7, 12, 13, 14, 15}},
      {"numa_partitioner_v1", 10, 0, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14}, {7, 15}},
      {"numa_partitioner", 100, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.strategy + " scale " + std::to_string(c.scale) + " hk " + std::to_string(c.hk));
    auto pools = compute_pools_for_strategy(c.strategy, k_two_nodes, c.scale, c.hk);
    // ASSERT returns from the whole test on failure, so later rows are skipped, but pools-> never
    // touches an empty result.
    ASSERT_TRUE(pools.has_value()) << pools.error();
    EXPECT_EQ(pools->load, c.load);
    EXPECT_EQ(pools->measurement, c.measurement);
  }

  // A name outside the known strategies is an error, and the message quotes the name as given.
  auto unknown = compute_pools_for_strategy("spread", k_two_nodes, 50, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unsupported placement strategy 'spread'");
}

// Two nodes of four cores, CPU n and n+8 on one core (a two-socket host with SMT).
const NumaTopology k_smt_nodes{
    {{0, {0, 1, 2, 3, 8, 9, 10, 11}}, {1, {4, 5, 6, 7, 12, 13, 14, 15}}}};
// Builds a symmetric sibling map pairing CPU c with c + stride for count CPUs from first. pairs(0,
// 8, 8) links 0 with 8 through 7 with 15, matching k_smt_nodes, where each core holds n and n + 8.
// Each entry lists exactly one sibling.
SmtSiblings pairs(int32_t first, int32_t count, int32_t stride) {
  SmtSiblings s;
  for (int32_t c = first; c < first + count; ++c) {
    s[c] = {c + stride};
    s[c + stride] = {c};
  }
  return s;
}

// Traced for smt hk 2: node 0 has cores (0,8) (1,9) (2,10) (3,11). hk 2 takes core (0,8), and 3 *
// 50 / 100 = 1 core measures, the highest one, (3,11), which leaves (1,9) and (2,10) for load.
// Both pools keep a core's CPUs together, ordered by each core's first CPU.
TEST(ComputePools, SmtStrategyKeepsCoresWholeAndHousekeepingOutOfBothPools) {
  struct Case {
    std::string name;
    NumaTopology topology;
    SmtSiblings siblings;
    int32_t scale;
    std::size_t hk;
    Cpus load;
    Cpus measurement;
  };
  // In odd scale, 4 * 30 / 100 = 1 core per node measures. In odd, the node has cores (0,1) and
  // (2); 2 * 50 / 100 = 1, and the higher core, CPU 2 alone, measures.
  const Case cases[] = {
      // hk 2 is one whole core per node; of the 3 cores left, 1 (3 * 50 / 100) to measurement.
      {"smt hk 2", k_smt_nodes, pairs(0, 8, 8), 50, 2, {1, 9, 2, 10, 5, 13, 6, 14}, {3, 11, 7, 15}},
      {"smt hk 0",
       k_smt_nodes,
       pairs(0, 8, 8),
       50,
       0,
       {0, 8, 1, 9, 4, 12, 5, 13},
       {2, 10, 3, 11, 6, 14, 7, 15}},
      // hk 1 still takes the whole core of CPU 0.
      {"smt hk 1 at 100",
       k_smt_nodes,
       pairs(0, 8, 8),
       100,
       1,
       {},
       {1, 9, 2, 10, 3, 11, 5, 13, 6, 14, 7, 15}},
      // Without siblings every CPU is a core: numa_percent_v1's measurement CPUs, with the
      // housekeeping CPU kept out of the load pool.
      {"no smt", k_two_nodes, {}, 50, 1, {1, 2, 3, 4, 9, 10, 11, 12}, {5, 6, 7, 13, 14, 15}},
      // A cpuset limit left CPU 2 without its sibling 3: a core of one; odd counts truncate.
      {"odd",
       NumaTopology{{{0, {0, 1, 2}}}},
       {{0, {1}}, {1, {0}}, {2, {3}}, {3, {2}}},
       50,
       0,
       {0, 1},
       {2}},
      {"odd scale",
       k_smt_nodes,
       pairs(0, 8, 8),
       30,
       0,
       {0, 8, 1, 9, 2, 10, 4, 12, 5, 13, 6, 14},
       {3, 11, 7, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pools = compute_pools_for_strategy(k_smt_strategy, c.topology, c.scale, c.hk, c.siblings);
    ASSERT_TRUE(pools.has_value()) << pools.error();
    EXPECT_EQ(pools->load, c.load);
    EXPECT_EQ(pools->measurement, c.measurement);
    // measurement_cores must hold the same CPUs as measurement, core by core and in the same
    // order; the SMT allocation test below hands out these groups.
    Cpus flat;
    for (const auto& core : pools->measurement_cores)
      flat.insert(flat.end(), core.begin(), core.end());
    EXPECT_EQ(flat, c.measurement);
  }
  // The designed strategies ignore siblings entirely.
  EXPECT_EQ(*compute_pools_for_strategy("numa_percent_v1", k_smt_nodes, 50, 1, pairs(0, 8, 8)),
            compute_pools(k_smt_nodes, 50, 1));
}

TEST(ComputePools, OutOfRangePercentagesStayInsideTheNode) {
  // Not reachable from a validated profile; must not index past a node.
  EXPECT_EQ(compute_pools(k_two_nodes, 250, 0), compute_pools(k_two_nodes, 100, 0));
  EXPECT_EQ(compute_pools(k_two_nodes, -5, 0), compute_pools(k_two_nodes, 0, 0));
  EXPECT_EQ(compute_pools_partitioner(k_two_nodes, -5), compute_pools_partitioner(k_two_nodes, 0));
}

// Traced: seven CPUs over three shares gives 7 / 3 = 2 each, and the remainder of 1 goes to the
// first share, so 3, 2, 2. More shares than CPUs leaves the trailing shares empty, and zero shares
// returns an empty vector.
TEST(SplitEvenly, CoversTheListOnceWithEarlierSharesLarger) {
  struct Case {
    Cpus cpus;
    std::size_t shares;
    std::vector<Cpus> expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7}, 3, {{1, 2, 3}, {4, 5}, {6, 7}}},
      {{9, 3, 5}, 3, {{9}, {3}, {5}}},  // list order, not sorted
      {{0, 1, 2, 3}, 1, {{0, 1, 2, 3}}},
      {{0}, 3, {{0}, {}, {}}},
      {{}, 2, {{}, {}}},
      {{0, 1}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cpus) + " / " + std::to_string(c.shares));
    EXPECT_EQ(split_evenly(c.cpus, c.shares), c.expected);
  }
}

// Builds an expected CpuAssignment in field order: name, replica index, load CPUs, measurement
// CPUs.
CpuAssignment assigned(std::string name, std::size_t replica, Cpus load, Cpus measurement) {
  return CpuAssignment{std::move(name), replica, std::move(load), std::move(measurement)};
}

using R = WorkloadRole;

// Instances are sorted by name, then replica, before the pools are handed out. The two measurement
// replicas of a therefore split CPUs 4-7 as 4,5 and 6,7, and b, the only load user, takes all of
// load. In the second case 5 load CPUs over 4 users gives Z the extra CPU, because Z sorts first.
TEST(AllocateReplicas, FollowsInstanceOrderNotInputOrder) {
  const CpuPools pools{{0, 1, 2, 3}, {4, 5, 6, 7}};
  auto result = allocate_replicas(
      pools, {{"b", 0, R::Load}, {"a", 0, R::Measurement}, {"a", 1, R::Measurement}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result,
            (std::vector<CpuAssignment>{assigned("a", 0, {}, {4, 5}), assigned("a", 1, {}, {6, 7}),
                                        assigned("b", 0, {0, 1, 2, 3}, {})}));

  // Byte order of names (upper case before lower), then replica number.
  auto ordered = allocate_replicas(
      CpuPools{{0, 1, 2, 3, 4}, {}},
      {{"b", 1, R::Load}, {"b", 0, R::Load}, {"a", 0, R::Load}, {"Z", 0, R::Load}});
  ASSERT_TRUE(ordered.has_value()) << ordered.error();
  EXPECT_EQ(*ordered,
            (std::vector<CpuAssignment>{assigned("Z", 0, {0, 1}, {}), assigned("a", 0, {2}, {}),
                                        assigned("b", 0, {3}, {}), assigned("b", 1, {4}, {})}));
}

// Load and Mixed instances share the load pool, and Measurement and Mixed instances share the
// measurement pool, each in sorted order. In the rotated case a and b split load as 6,7 and 4,5 in
// the order given, while b and c split measurement as 9 and 8.
TEST(AllocateReplicas, MixedInstancesTakeFromBothPoolsInRotatedPoolOrder) {
  auto mixed =
      allocate_replicas(CpuPools{{0, 1, 2}, {3, 4, 5}}, {{"m", 0, R::Mixed}, {"m", 1, R::Mixed}});
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(*mixed, (std::vector<CpuAssignment>{assigned("m", 0, {0, 1}, {3, 4}),
                                                assigned("m", 1, {2}, {5})}));

  // A rotated pool is dealt out as given, not re-sorted.
  auto rotated =
      allocate_replicas(CpuPools{{6, 7, 4, 5}, {9, 8}},
                        {{"a", 0, R::Load}, {"b", 0, R::Mixed}, {"c", 0, R::Measurement}});
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  EXPECT_EQ(*rotated,
            (std::vector<CpuAssignment>{assigned("a", 0, {6, 7}, {}), assigned("b", 0, {4, 5}, {9}),
                                        assigned("c", 0, {}, {8})}));
}

// A pool may be empty when no instance of the matching roles needs it; with no instances at all
// the result is an empty list.
TEST(AllocateReplicas, UnneededEmptyPoolsAreFine) {
  auto result = allocate_replicas(CpuPools{{}, {4, 5}}, {{"m", 0, R::Measurement}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, (std::vector<CpuAssignment>{assigned("m", 0, {}, {4, 5})}));

  auto none = allocate_replicas(CpuPools{}, {});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(AllocateReplicas, ReportsTheFirstPoolProblem) {
  struct Case {
    CpuPools pools;
    std::vector<WorkloadInstance> instances;
    std::string error;
  };
  // A Mixed instance counts as a measurement user, so case two fails on the empty measurement
  // pool. In case three, load has 3 users for 2 CPUs and measurement has 2 users for 1 CPU, yet
  // only the load shortfall is reported.
  const Case cases[] = {
      {{{}, {}},
       {{"l", 0, R::Load}, {"m", 0, R::Measurement}},
       "load pool is empty but load workloads are defined"},
      {{{0}, {}},
       {{"x", 0, R::Mixed}},
       "measurement pool is empty but measurement workloads are defined"},
      // Both pools short: load is reported first.
      {{{0, 1}, {5}},
       {{"l", 0, R::Load}, {"l", 1, R::Load}, {"l", 2, R::Mixed}, {"m", 0, R::Measurement}},
       "not enough load CPUs: 3 instances need load CPUs but pool has 2 CPUs"},
      {{{0, 1, 2}, {5}},
       {{"x", 0, R::Mixed}, {"x", 1, R::Mixed}},
       "not enough measurement CPUs: 2 instances need measurement CPUs but pool has 1 CPUs"},
      // Same name and replica twice would silently share (and overlap) CPUs.
      {{{0, 1, 2, 3}, {4, 5}},
       {{"a", 0, R::Load}, {"a", 0, R::Measurement}},
       "duplicate workload instance 'a' replica 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = allocate_replicas(c.pools, c.instances);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// Measurement users of an SMT placement get whole cores; too few cores is an error even when the
// CPUs would suffice.
TEST(AllocateReplicas, SmtMeasurementSharesAreWholeCores) {
  // With hk 0 and scale 100, all four cores of each node measure, giving eight cores in order
  // (0,8) (1,9) through (7,15). Three users split them 3, 3 and 2 whole cores, so m0 receives CPUs
  // 0,8,1,9,2,10.
  const CpuPools pools = *compute_pools_for_strategy(k_smt_strategy, k_smt_nodes, 100, 0,
                                                     pairs(0, 8, 8));  // 8 measurement cores
  auto three = allocate_replicas(
      pools, {{"m", 0, R::Measurement}, {"m", 1, R::Measurement}, {"m", 2, R::Measurement}});
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(*three, (std::vector<CpuAssignment>{assigned("m", 0, {}, {0, 8, 1, 9, 2, 10}),
                                                assigned("m", 1, {}, {3, 11, 4, 12, 5, 13}),
                                                assigned("m", 2, {}, {6, 14, 7, 15})}));

  // Built by hand: the third member groups the four measurement CPUs into two cores. Two
  // Measurement instances and one Mixed instance need three whole cores, so this fails although 4
  // CPUs would cover 3 users.
  CpuPools two_cores{{0}, {3, 11, 7, 15}, {{3, 11}, {7, 15}}};
  auto short_pool = allocate_replicas(
      two_cores, {{"m", 0, R::Measurement}, {"m", 1, R::Measurement}, {"m", 2, R::Mixed}});
  ASSERT_FALSE(short_pool.has_value());
  EXPECT_EQ(short_pool.error(),
            "not enough measurement cores: 3 instances need whole cores but pool has 2 cores (4 "
            "CPUs)");
}

}  // namespace
}  // namespace tarnwell::system
