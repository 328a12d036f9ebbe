/*
 * Tests partition, which splits each NUMA node's CPU list into an SLD share taken from the top of
 * the list and a GLD remainder. With split_gld set, it then divides the GLD CPUs into the two
 * subrole lists that split builds. A parameterised suite checks per-node CPU sets, message codes
 * and enable flags for each policy edge. Further tests check exact message texts and warning
 * flags, clamping of the requested percentage to the policy's limits, integer share arithmetic
 * over every percentage, and an empty topology.
 */
#include "system/numa_partitioner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwell::system {
namespace {

using Cpus = std::vector<int32_t>;
using Codes = std::vector<std::string>;

// The policy placement uses, with the percentage of the case.
PolicyInput placement_policy(uint32_t percent) {
  // Limits of 0 to 100 mean no percentage in the suite is clamped, so the result-level message
  // list stays empty; one GLD CPU must remain, and one trace CPU is asked for.
  PolicyInput policy;
  policy.profile_name = "default";
  policy.min_gld_cpus = 1;
  policy.iso_min = 0;
  policy.iso_max = 100;
  policy.trace_cpus = 1;
  policy.split_gld = true;
  policy.iso_percent = percent;
  return policy;
}

struct ExpectedNode {
  Cpus gld;
  Cpus sld;
  std::optional<GldSubroles> subroles;
  Codes codes;
  bool sld_enabled;
  // Defaults to true, so only the SLD-only cases need to spell it out.
  bool gld_enabled = true;
};

struct Case {
  std::string name;
  std::vector<Cpus> nodes;  // node i has id i
  PolicyInput policy;
  std::vector<ExpectedNode> expected;
};

// Makes gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Takes the policy by value, so each case edits its own copy; the captureless lambdas in the cases
// convert to this function pointer.
PolicyInput with(PolicyInput p, void (*edit)(PolicyInput&)) {
  edit(p);
  return p;
}

GldSubroles split(Cpus hk, Cpus trace) {
  return GldSubroles{std::move(hk), std::move(trace)};
}

class Partition : public ::testing::TestWithParam<Case> {};

TEST_P(Partition, SplitsEveryNode) {
  const Case& c = GetParam();
  NumaTopology topology;
  // Node ids are each node's index in the case, which the per-node id check below relies on.
  for (std::size_t i = 0; i < c.nodes.size(); ++i)
    topology.nodes.push_back({i, c.nodes[i]});

  PartitionResult result = partition(topology, c.policy);

  ASSERT_EQ(result.nodes.size(), c.expected.size());
  bool any_sld = false;
  bool any_gld = false;
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const NodeAllocation& got = result.nodes[i];
    const ExpectedNode& want = c.expected[i];
    EXPECT_EQ(got.node_id, i);
    EXPECT_EQ(got.gld_cpus, want.gld);
    EXPECT_EQ(got.sld_cpus, want.sld);
    EXPECT_EQ(got.subroles, want.subroles);
    Codes codes;
    for (const NodeMessage& m : got.messages)
      codes.push_back(m.code);
    EXPECT_EQ(codes, want.codes);
    EXPECT_EQ(got.sld_enabled, want.sld_enabled);
    EXPECT_EQ(got.gld_enabled, want.gld_enabled);
    any_sld = any_sld || want.sld_enabled;
    any_gld = any_gld || want.gld_enabled;
  }
  // The result-level flags must equal the OR of the per-node enable flags.
  EXPECT_EQ(result.any_sld, any_sld);
  EXPECT_EQ(result.any_gld, any_gld);
  EXPECT_TRUE(result.messages.empty());
}

// Worked shares: half of eight is floor(8 * 50 / 100) = 4, taken from the top as 4-7; 30% of eight
// floors 2.4 to 2; 10% of four floors to 0, but a nonzero percentage rounds it up to 1. When the
// share would leave fewer GLD CPUs than min_gld_cpus (100% of four leaves 0 < 1; 50% of four
// leaves 2 < 3), SLD is disabled and every CPU stays GLD. Trace takes the last GLD CPUs, at most
// all but one (3 asked of 3 gives 2), and fewer than two GLD CPUs make the split infeasible.
INSTANTIATE_TEST_SUITE_P(
    Policies, Partition,
    ::testing::Values(
        Case{"half_of_eight",
             {{0, 1, 2, 3, 4, 5, 6, 7}},
             placement_policy(50),
             {{{0, 1, 2, 3}, {4, 5, 6, 7}, split({0, 1, 2}, {3}), {}, true}}},
        Case{"thirty_percent_floors",
             {{0, 1, 2, 3, 4, 5, 6, 7}},
             placement_policy(30),
             {{{0, 1, 2, 3, 4, 5}, {6, 7}, split({0, 1, 2, 3, 4}, {5}), {}, true}}},
        Case{"sparse_ids_keep_their_order",
             {{2, 5, 9, 11}},
             placement_policy(50),
             {{{2, 5}, {9, 11}, split({2}, {5}), {}, true}}},
        Case{"ten_percent_of_four_rounds_up",
             {{0, 1, 2, 3}},
             placement_policy(10),
             {{{0, 1, 2}, {3}, split({0, 1}, {2}), {"SLD_ROUNDED_UP"}, true}}},
        Case{"zero_percent_disables_every_node",
             {{0, 1, 2}, {3, 4}},
             placement_policy(0),
             {{{0, 1, 2}, {}, split({0, 1}, {2}), {"SLD_DISABLED_BY_POLICY"}, false},
              {{3, 4}, {}, split({3}, {4}), {"SLD_DISABLED_BY_POLICY"}, false}}},
        Case{"hundred_percent_keeps_no_gld_so_sld_is_disabled",
             {{0, 1, 2, 3}},
             placement_policy(100),
             {{{0, 1, 2, 3}, {}, split({0, 1, 2}, {3}), {"SLD_DISABLED_INSUFFICIENT_GLD"}, false}}},
        Case{"single_cpu_node_carries_three_messages",
             {{6}},
             placement_policy(50),
             {{{6},
               {},
               std::nullopt,
               {"SLD_ROUNDED_UP", "SLD_DISABLED_INSUFFICIENT_GLD", "GLD_SPLIT_INFEASIBLE"},
               false}}},
        Case{"two_cpus_leave_one_gld_unsplittable",
             {{0, 1}},
             placement_policy(50),
             {{{0}, {1}, std::nullopt, {"GLD_SPLIT_INFEASIBLE"}, true}}},
        Case{"one_starved_node_does_not_disable_the_others",
             {{0, 1, 2, 3}, {4}},
             placement_policy(50),
             {{{0, 1}, {2, 3}, split({0}, {1}), {}, true},
              {{4},
               {},
               std::nullopt,
               {"SLD_ROUNDED_UP", "SLD_DISABLED_INSUFFICIENT_GLD", "GLD_SPLIT_INFEASIBLE"},
               false}}},
        Case{"minimum_gld_above_remainder",
             {{0, 1, 2, 3}},
             with(placement_policy(50), [](PolicyInput& p) { p.min_gld_cpus = 3; }),
             {{{0, 1, 2, 3}, {}, split({0, 1, 2}, {3}), {"SLD_DISABLED_INSUFFICIENT_GLD"}, false}}},
        Case{"no_minimum_gld_makes_sld_only_nodes",
             {{0, 1}, {2, 3, 4}},
             with(placement_policy(100), [](PolicyInput& p) { p.min_gld_cpus = 0; }),
             {{{}, {0, 1}, std::nullopt, {"SLD_ONLY_NODE"}, true, false},
              {{}, {2, 3, 4}, std::nullopt, {"SLD_ONLY_NODE"}, true, false}}},
        Case{"trace_wish_limited_to_all_but_one",
             {{0, 1, 2, 3, 4, 5}},
             with(placement_policy(50), [](PolicyInput& p) { p.trace_cpus = 3; }),
             {{{0, 1, 2}, {3, 4, 5}, split({0}, {1, 2}), {}, true}}},
        Case{"no_trace_cpus_gives_empty_trace",
             {{0, 1, 2, 3}},
             with(placement_policy(50), [](PolicyInput& p) { p.trace_cpus = 0; }),
             {{{0, 1}, {2, 3}, split({0, 1}, {}), {}, true}}},
        Case{"split_off_has_no_subroles_nor_split_message",
             {{0, 1}},
             with(placement_policy(50), [](PolicyInput& p) { p.split_gld = false; }),
             {{{0}, {1}, std::nullopt, {}, true}}}),
    [](const auto& info) { return info.param.name; });

// Of the five codes, only SLD_DISABLED_INSUFFICIENT_GLD and SLD_ONLY_NODE set the warning flag
// (third field). The node here has id 3, and the rounding text names node 3, so messages use the
// node's own id, not its position.
TEST(PartitionMessages, CarryExactTextsAndWarningFlags) {
  PartitionResult one_cpu = partition(NumaTopology{{{3, {6}}}}, placement_policy(50));
  ASSERT_EQ(one_cpu.nodes.size(), 1u);
  const std::vector<NodeMessage> expected = {
      {"SLD_ROUNDED_UP", "SLD rounded up from 0 to 1 on node 3 (effective_iso_percent 50 > 0)",
       false},
      {"SLD_DISABLED_INSUFFICIENT_GLD",
       "SLD disabled on node: cannot retain minimum GLD CPUs required by policy/profile", true},
      {"GLD_SPLIT_INFEASIBLE",
       "GLD subrole split infeasible: node has < 2 GLD CPUs (trace shares with hk)", false},
  };
  EXPECT_EQ(one_cpu.nodes[0].messages, expected);

  PartitionResult zero = partition(NumaTopology{{{0, {0, 1}}}}, placement_policy(0));
  ASSERT_EQ(zero.nodes.size(), 1u);
  EXPECT_EQ(
      zero.nodes[0].messages,
      (std::vector<NodeMessage>{
          {"SLD_DISABLED_BY_POLICY", "SLD disabled on node: effective_iso_percent == 0", false}}));

  PolicyInput sld_only = placement_policy(100);
  sld_only.min_gld_cpus = 0;
  PartitionResult only = partition(NumaTopology{{{0, {0}}}}, sld_only);
  ASSERT_EQ(only.nodes.size(), 1u);
  EXPECT_EQ(only.nodes[0].messages,
            (std::vector<NodeMessage>{{"SLD_ONLY_NODE",
                                       "Node is SLD-only (no GLD CPUs) by policy; no "
                                       "housekeeping/trace allocation is produced for this node",
                                       true}}));
}

TEST(PartitionClamp, ClampsToPolicyLimitsAndSaysSo) {
  struct ClampCase {
    uint32_t requested, iso_min, iso_max, effective;
    std::string message;  // empty when nothing is clamped
  };
  // A request outside [iso_min, iso_max] is clamped and adds one result-level
  // PROFILE_CLAMP_APPLIED message naming the profile, the request and the limits; a request inside
  // or on the limits, including exactly 100, adds none.
  const ClampCase cases[] = {
      {120, 0, 100, 100,
       "iso_percent (120) was clamped to 100 by profile 'default' limits [0, 100]"},
      {5, 10, 90, 10, "iso_percent (5) was clamped to 10 by profile 'default' limits [10, 90]"},
      {50, 0, 100, 50, ""},
      {100, 0, 100, 100, ""},
  };
  const NumaTopology topology{{{0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}};
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.requested);
    PolicyInput policy = placement_policy(c.requested);
    policy.iso_min = c.iso_min;
    policy.iso_max = c.iso_max;
    PartitionResult result = partition(topology, policy);
    EXPECT_EQ(result.effective_iso_percent, c.effective);
    if (c.message.empty()) {
      EXPECT_TRUE(result.messages.empty());
    } else {
      EXPECT_EQ(result.messages,
                (std::vector<NodeMessage>{{"PROFILE_CLAMP_APPLIED", c.message, false}}));
    }
  }
  // The clamped percentage is what splits the node: 10 of 10 CPUs at 100 leaves no GLD.
  PartitionResult over = partition(topology, placement_policy(120));
  // 120 clamps to 100, and 100% of ten CPUs would leave no GLD CPU, so SLD is disabled and its
  // list is empty.
  EXPECT_TRUE(over.nodes[0].sld_cpus.empty());
  PolicyInput raised = placement_policy(5);
  raised.iso_min = 30;
  // The request of 5 is raised to the limit 30, and floor(10 * 30 / 100) = 3 takes the top three
  // CPUs.
  EXPECT_EQ(partition(topology, raised).nodes[0].sld_cpus, (Cpus{7, 8, 9}));
}

// The share is floor(n * pct / 100) exactly: a floating-point factor gives 28 for 29% of 100
// CPUs and 56 for 57%.
TEST(PartitionShare, EveryPercentageOfAHundredCpusIsExact) {
  NumaTopology topology{{{0, {}}}};
  for (int32_t cpu = 0; cpu < 100; ++cpu)
    topology.nodes[0].cpus.push_back(cpu);
  for (uint32_t pct = 1; pct < 100; ++pct) {
    SCOPED_TRACE(pct);
    // With n = 100, the share floor(100 * pct / 100) is pct itself, so each SLD size must equal
    // the percentage.
    EXPECT_EQ(partition(topology, placement_policy(pct)).nodes[0].sld_cpus.size(), pct);
  }
  // Not just multiples of a hundred: 57% of 7 CPUs is 3.99, floored to 3.
  EXPECT_EQ(
      partition(NumaTopology{{{0, {0, 1, 2, 3, 4, 5, 6}}}}, placement_policy(57)).nodes[0].sld_cpus,
      (Cpus{4, 5, 6}));
}

TEST(PartitionEmpty, NoNodesGiveAnEmptyResult) {
  PartitionResult result = partition(NumaTopology{}, placement_policy(50));
  EXPECT_TRUE(result.nodes.empty());
  EXPECT_FALSE(result.any_sld);
  EXPECT_FALSE(result.any_gld);
}

}  // namespace
}  // namespace tarnwell::system
