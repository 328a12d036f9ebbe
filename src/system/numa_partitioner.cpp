/*
 * Splits each NUMA node's CPU list into an isolated SLD part and a general GLD part by a clamped
 * percentage, then divides GLD into housekeeping and trace CPUs. partition clamps the percentage
 * and runs partition_node on every node in topology order. partition_node sizes SLD with
 * percent_of and makes the subroles with split_gld. Every deviation from the plain split is
 * recorded as a NodeMessage instead of failing.
 */
#include "system/numa_partitioner.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarnwell::system {

namespace {

NodeMessage note(std::string code, std::string message, bool warning) {
  return NodeMessage{std::move(code), std::move(message), warning};
}

// floor(n * pct / 100) in integers: a double factor pct / 100 is not exact (0.29 * 100 floors to
// 28). Split n = 100q + r so that no product can overflow unless the result itself does, which
// saturates.
std::size_t percent_of(std::size_t n, uint32_t pct) {
  // Example: n = 250 and pct = 29 give q = 2 and r = 50, so whole is 58, part is 14 and the sum is
  // 72, which is floor(72.5).
  const std::size_t q = n / 100, r = n % 100;
  std::size_t whole = 0;
  if (__builtin_mul_overflow(q, std::size_t{pct}, &whole))
    return std::numeric_limits<std::size_t>::max();
  const std::size_t part = r * pct / 100;  // r < 100, pct < 2^32: fits
  std::size_t sum = 0;
  if (__builtin_add_overflow(whole, part, &sum))
    return std::numeric_limits<std::size_t>::max();
  return sum;
}

void split_gld(NodeAllocation& node, const PolicyInput& policy) {
  // Set even when no split follows, since the node still goes through GLD processing.
  node.gld_enabled = true;
  if (!policy.split_gld)
    return;
  const std::size_t g = node.gld_cpus.size();
  if (g < 2) {
    node.messages.push_back(
        note("GLD_SPLIT_INFEASIBLE",
             "GLD subrole split infeasible: node has < 2 GLD CPUs (trace shares with hk)", false));
    return;
  }
  // At most g - 1 CPUs go to trace, so hk always keeps at least one, and trace takes the last t
  // GLD CPUs. Example: 4 GLD CPUs with trace_cpus 2 give hk the first two and trace the last two;
  // trace_cpus 0 leaves trace empty.
  const std::size_t t = std::min(g - 1, policy.trace_cpus);
  GldSubroles subroles;
  subroles.hk_cpus.assign(node.gld_cpus.begin(), node.gld_cpus.end() - static_cast<long>(t));
  subroles.trace_cpus.assign(node.gld_cpus.end() - static_cast<long>(t), node.gld_cpus.end());
  node.subroles = std::move(subroles);
}

NodeAllocation partition_node(const NumaNode& numa_node, const PolicyInput& policy,
                              uint32_t effective) {
  NodeAllocation node;
  node.node_id = numa_node.id;
  const std::vector<int32_t>& cpus = numa_node.cpus;
  const std::size_t n = cpus.size();

  auto all_gld = [&] {
    node.gld_cpus = cpus;
    node.sld_cpus.clear();
    node.sld_enabled = false;
  };

  std::size_t sld = percent_of(n, effective);
  if (effective == 0) {
    node.messages.push_back(
        note("SLD_DISABLED_BY_POLICY", "SLD disabled on node: effective_iso_percent == 0", false));
    all_gld();
    split_gld(node, policy);
    return node;
  }
  // A positive percentage never yields zero SLD CPUs: 8 CPUs at 10% floor to 0 and are raised to
  // 1. An empty node is raised as well and then ends in one of the branches below with no CPUs.
  if (sld == 0) {
    node.messages.push_back(
        note("SLD_ROUNDED_UP",
             fmt::format("SLD rounded up from 0 to 1 on node {} (effective_iso_percent {} > 0)",
                         numa_node.id, effective),
             false));
    sld = 1;
  }
  const std::size_t gld = sld >= n ? 0 : n - sld;
  // SLD takes the last sld entries of the list and GLD the first gld. Example: 8 CPUs at 25% give
  // 2 SLD and 6 GLD, which is allowed when min_gld_cpus is at most 6.
  if (sld < n && gld >= policy.min_gld_cpus) {
    node.gld_cpus.assign(cpus.begin(), cpus.begin() + static_cast<long>(gld));
    node.sld_cpus.assign(cpus.begin() + static_cast<long>(gld), cpus.end());
    node.sld_enabled = true;
  } else if (sld < n || policy.min_gld_cpus > 0) {
    // Reached when GLD would fall short of min_gld_cpus, or when SLD would cover the whole node
    // while the policy still wants GLD CPUs; the node then stays all GLD.
    node.messages.push_back(note(
        "SLD_DISABLED_INSUFFICIENT_GLD",
        "SLD disabled on node: cannot retain minimum GLD CPUs required by policy/profile", true));
    all_gld();
  } else {
    // Only SLD covering the whole node with min_gld_cpus 0 lands here, e.g. 4 CPUs at 100%; no
    // subroles are made and gld_enabled stays false.
    node.messages.push_back(note("SLD_ONLY_NODE",
                                 "Node is SLD-only (no GLD CPUs) by policy; no housekeeping/trace "
                                 "allocation is produced for this node",
                                 true));
    node.sld_cpus = cpus;
    node.sld_enabled = true;
    node.gld_enabled = false;
    return node;
  }
  split_gld(node, policy);
  return node;
}

}  // namespace

PartitionResult partition(const NumaTopology& topology, const PolicyInput& policy) {
  PartitionResult result;
  // Below the minimum gives the minimum, above the maximum the maximum (no std::clamp: a policy
  // with iso_min > iso_max must not be undefined behaviour).
  uint32_t effective = policy.iso_percent;
  if (effective < policy.iso_min) {
    effective = policy.iso_min;
  } else if (effective > policy.iso_max) {
    effective = policy.iso_max;
  }
  result.effective_iso_percent = effective;
  if (effective != policy.iso_percent) {
    result.messages.push_back(
        note("PROFILE_CLAMP_APPLIED",
             fmt::format("iso_percent ({}) was clamped to {} by profile '{}' limits [{}, {}]",
                         policy.iso_percent, effective, policy.profile_name, policy.iso_min,
                         policy.iso_max),
             false));
  }
  for (const NumaNode& numa_node : topology.nodes) {
    result.nodes.push_back(partition_node(numa_node, policy, effective));
  }

  // Index i matches topology.nodes because one allocation was pushed per topology node, in order;
  // the messages and subroles from partition_node are kept.
  const bool none_sld = std::none_of(result.nodes.begin(), result.nodes.end(),
                                     [](const NodeAllocation& n) { return n.sld_enabled; });
  if (none_sld) {
    for (std::size_t i = 0; i < result.nodes.size(); ++i) {
      NodeAllocation& node = result.nodes[i];
      node.gld_cpus = topology.nodes[i].cpus;
      node.sld_cpus.clear();
      node.sld_enabled = false;
      node.gld_enabled = true;
    }
  }
  // An empty topology leaves both flags false.
  result.any_sld = std::any_of(result.nodes.begin(), result.nodes.end(),
                               [](const NodeAllocation& n) { return n.sld_enabled; });
  result.any_gld = std::any_of(result.nodes.begin(), result.nodes.end(),
                               [](const NodeAllocation& n) { return n.gld_enabled; });
  return result;
}

}  // namespace tarnwell::system
