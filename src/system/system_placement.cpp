/*
 * Splits each NUMA node's CPUs into a load pool and a measurement pool, then deals those pools out
 * to workload replicas. compute_pools_for_strategy picks one of three splits by strategy name: a
 * plain percentage split, a split delegated to the partitioner, or an SMT-aware split. Only the
 * SMT split fills measurement_cores, and that switches allocate_replicas from handing out single
 * measurement CPUs to handing out whole cores. allocate_replicas sorts the instances, checks each
 * pool against how many instances use it, divides each pool with split_evenly, and returns one
 * assignment per sorted instance.
 */
#include "system/system_placement.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "system/numa_partitioner.hpp"

namespace tarnwell::system {

bool role_takes_load(WorkloadRole role) {
  return role == WorkloadRole::Load || role == WorkloadRole::Mixed;
}

bool role_takes_measurement(WorkloadRole role) {
  return role == WorkloadRole::Measurement || role == WorkloadRole::Mixed;
}

std::expected<CpuPools, std::string> compute_pools_for_strategy(std::string_view strategy,
                                                                const NumaTopology& topology,
                                                                int32_t scale_pct,
                                                                std::size_t hk_per_numa_min,
                                                                const SmtSiblings& siblings) {
  if (strategy == k_smt_strategy)
    return compute_pools_smt(topology, scale_pct, hk_per_numa_min, siblings);
  if (strategy == "numa_percent_v1")
    return compute_pools(topology, scale_pct, hk_per_numa_min);
  if (strategy == "numa_partitioner" || strategy == "numa_partitioner_v1") {
    return compute_pools_partitioner(topology, scale_pct);
  }
  return std::unexpected(fmt::format("unsupported placement strategy '{}'", strategy));
}

CpuPools compute_pools(const NumaTopology& topology, int32_t scale_pct,
                       std::size_t hk_per_numa_min) {
  // Profiles are validated to 0..100; clamping keeps k within the node for any other caller.
  const uint64_t pct = static_cast<uint64_t>(std::clamp(scale_pct, 0, 100));
  CpuPools pools;
  for (const NumaNode& node : topology.nodes) {
    const std::size_t n = node.cpus.size();
    // The housekeeping count only shrinks k; those CPUs are not removed and stay at the front of
    // the load pool. If the reservation covers the whole node, available is 0, so k is 0 and every
    // CPU of the node goes to load.
    const uint64_t available = hk_per_numa_min >= n ? 0 : n - hk_per_numa_min;
    const std::size_t k = static_cast<std::size_t>(available * pct / 100);
    // k never exceeds n, so n - k cannot wrap. For example, n=8, hk=2, pct=50 gives available 6
    // and k 3. The split lands at index 5, so cpus[0..4] go to load and the last three entries go
    // to measurement.
    const auto split = node.cpus.begin() + static_cast<long>(n - k);
    pools.load.insert(pools.load.end(), node.cpus.begin(), split);
    pools.measurement.insert(pools.measurement.end(), split, node.cpus.end());
  }
  return pools;
}

CpuPools compute_pools_partitioner(const NumaTopology& topology, int32_t scale_pct) {
  PolicyInput policy;
  policy.profile_name = "default";
  policy.min_gld_cpus = 1;
  policy.iso_min = 0;
  policy.iso_max = 100;
  policy.trace_cpus = 1;
  policy.split_gld = true;
  // Only iso_percent depends on the caller. A negative percentage becomes 0, and a value above 100
  // is passed through as given; the rest of the policy is fixed.
  policy.iso_percent = static_cast<uint32_t>(std::max(scale_pct, 0));
  PartitionResult result = partition(topology, policy);
  CpuPools pools;
  // Node by node, in the order partition returns them, GLD CPUs are appended to load and SLD CPUs
  // to measurement.
  for (const NodeAllocation& node : result.nodes) {
    pools.load.insert(pools.load.end(), node.gld_cpus.begin(), node.gld_cpus.end());
    pools.measurement.insert(pools.measurement.end(), node.sld_cpus.begin(), node.sld_cpus.end());
  }
  return pools;
}

namespace {

// The node's CPUs grouped into cores, ordered by their lowest CPU; siblings outside the node
// (another node, or left out by a cpuset limit) are ignored.
std::vector<std::vector<int32_t>> node_cores(const NumaNode& node, const SmtSiblings& siblings) {
  std::vector<std::vector<int32_t>> cores;
  // Holds every CPU already placed in a core, so a sibling met later as its own entry in node.cpus
  // is skipped rather than forming a second core.
  std::set<int32_t> taken;
  for (int32_t cpu : node.cpus) {
    if (taken.contains(cpu))
      continue;
    std::vector<int32_t> core{cpu};
    if (auto it = siblings.find(cpu); it != siblings.end()) {
      for (int32_t s : it->second) {
        // binary_search relies on node.cpus being sorted. For example, with node CPUs {0,1,4,5}
        // and siblings 0->{0,4} and 1->{1,5}, the cores are {0,4} and {1,5}, and 4 and 5 are
        // skipped when reached.
        if (std::binary_search(node.cpus.begin(), node.cpus.end(), s) && !taken.contains(s) &&
            s != cpu)
          core.push_back(s);
      }
    }
    // Sorting and deduplicating makes a repeated sibling entry count once and puts the core's
    // lowest CPU first.
    std::sort(core.begin(), core.end());
    core.erase(std::unique(core.begin(), core.end()), core.end());
    taken.insert(core.begin(), core.end());
    cores.push_back(std::move(core));
  }
  return cores;
}

}  // namespace

CpuPools compute_pools_smt(const NumaTopology& topology, int32_t scale_pct,
                           std::size_t hk_per_numa_min, const SmtSiblings& siblings) {
  const std::size_t pct = static_cast<std::size_t>(std::clamp(scale_pct, 0, 100));
  CpuPools pools;
  for (const NumaNode& node : topology.nodes) {
    const auto cores = node_cores(node, siblings);
    std::size_t first = 0;
    // Whole cores are reserved from the lowest upward until at least hk_per_numa_min CPUs are
    // held, so the reservation can overshoot. With two-thread cores and a minimum of 3, two cores
    // (four CPUs) become housekeeping; with a minimum of 0, none do.
    for (std::size_t hk = 0; first < cores.size() && hk < hk_per_numa_min; ++first)
      hk += cores[first].size();
    const std::size_t left = cores.size() - first;
    // k counts cores, not CPUs. With 5 cores left and pct 50, k is 2: the first 3 remaining cores
    // go to load and the last 2 go to measurement.
    const std::size_t k = left * pct / 100;
    for (std::size_t i = first; i < cores.size(); ++i) {
      if (i < cores.size() - k) {
        pools.load.insert(pools.load.end(), cores[i].begin(), cores[i].end());
      } else {
        pools.measurement.insert(pools.measurement.end(), cores[i].begin(), cores[i].end());
        // Appended alongside measurement core by core, so flattening measurement_cores always
        // reproduces measurement, across all nodes.
        pools.measurement_cores.push_back(cores[i]);
      }
    }
  }
  return pools;
}

std::vector<std::vector<int32_t>> split_evenly(const std::vector<int32_t>& cpus,
                                               std::size_t shares) {
  std::vector<std::vector<int32_t>> out;
  if (shares == 0)
    return out;
  // For example, 7 CPUs in 3 shares gives base 2 and extra 1, so the share sizes are 3, 2 and 2.
  // With more shares than CPUs, the trailing shares come out empty.
  const std::size_t base = cpus.size() / shares;
  const std::size_t extra = cpus.size() % shares;
  out.reserve(shares);
  auto next = cpus.begin();
  for (std::size_t i = 0; i < shares; ++i) {
    const std::size_t take = base + (i < extra ? 1 : 0);
    out.emplace_back(next, next + static_cast<long>(take));
    next += static_cast<long>(take);
  }
  return out;
}

std::expected<std::vector<CpuAssignment>, std::string> allocate_replicas(
    const CpuPools& pools, const std::vector<WorkloadInstance>& instances) {
  std::vector<WorkloadInstance> sorted = instances;
  // Sorting uses WorkloadInstance's ordering (name, replica, role), which puts equal name/replica
  // pairs next to each other so the adjacent check below finds every duplicate.
  std::stable_sort(sorted.begin(), sorted.end());

  // Shares are keyed by (name, replica): two instances with the same key would be handed the
  // same CPUs, so that is refused rather than silently overlapping.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].workload_name == sorted[i - 1].workload_name &&
        sorted[i].replica_index == sorted[i - 1].replica_index) {
      return std::unexpected(fmt::format("duplicate workload instance '{}' replica {}",
                                         sorted[i].workload_name, sorted[i].replica_index));
    }
  }

  std::vector<const WorkloadInstance*> load_users;
  std::vector<const WorkloadInstance*> measurement_users;
  // A Mixed instance lands in both user lists and so takes a share of each pool.
  for (const WorkloadInstance& instance : sorted) {
    if (role_takes_load(instance.role))
      load_users.push_back(&instance);
    if (role_takes_measurement(instance.role))
      measurement_users.push_back(&instance);
  }

  // The empty-pool checks run first so an empty pool gets its own message instead of the count
  // message below.
  if (!load_users.empty() && pools.load.empty()) {
    return std::unexpected("load pool is empty but load workloads are defined");
  }
  if (!measurement_users.empty() && pools.measurement.empty()) {
    return std::unexpected("measurement pool is empty but measurement workloads are defined");
  }
  if (pools.load.size() < load_users.size()) {
    return std::unexpected(
        fmt::format("not enough load CPUs: {} instances need load CPUs but pool has {} CPUs",
                    load_users.size(), pools.load.size()));
  }
  // With whole cores, the number of cores is the limit. Two users and one two-thread core would
  // pass the CPU-count check below but fail here.
  if (!pools.measurement_cores.empty() &&
      pools.measurement_cores.size() < measurement_users.size()) {
    return std::unexpected(fmt::format(
        "not enough measurement cores: {} instances need whole cores but pool has {} cores ({} "
        "CPUs)",
        measurement_users.size(), pools.measurement_cores.size(), pools.measurement.size()));
  }
  if (pools.measurement.size() < measurement_users.size()) {
    return std::unexpected(fmt::format(
        "not enough measurement CPUs: {} instances need measurement CPUs but pool has {} CPUs",
        measurement_users.size(), pools.measurement.size()));
  }

  using Key = std::pair<std::string, std::size_t>;
  std::map<Key, std::vector<int32_t>> load_shares;
  std::map<Key, std::vector<int32_t>> measurement_shares;
  // User i gets run i. Users follow sorted instance order, so earlier instances get the earlier
  // runs, and also the one-larger runs when the pool does not divide evenly.
  auto record = [](std::map<Key, std::vector<int32_t>>& into,
                   const std::vector<const WorkloadInstance*>& users,
                   const std::vector<int32_t>& pool) {
    auto shares = split_evenly(pool, users.size());
    for (std::size_t i = 0; i < users.size(); ++i) {
      into[Key(users[i]->workload_name, users[i]->replica_index)] = std::move(shares[i]);
    }
  };
  record(load_shares, load_users, pools.load);
  if (pools.measurement_cores.empty()) {
    record(measurement_shares, measurement_users, pools.measurement);
  } else {
    // Split the core indices, then hand each user its cores' threads.
    std::vector<int32_t> indices(pools.measurement_cores.size());
    for (std::size_t i = 0; i < indices.size(); ++i)
      indices[i] = static_cast<int32_t>(i);
    const auto shares = split_evenly(indices, measurement_users.size());
    for (std::size_t u = 0; u < measurement_users.size(); ++u) {
      std::vector<int32_t>& cpus = measurement_shares[Key(measurement_users[u]->workload_name,
                                                          measurement_users[u]->replica_index)];
      for (int32_t core : shares[u]) {
        const auto& threads = pools.measurement_cores[static_cast<std::size_t>(core)];
        cpus.insert(cpus.end(), threads.begin(), threads.end());
      }
    }
  }

  std::vector<CpuAssignment> assignments;
  assignments.reserve(sorted.size());
  // The output follows sorted order, not input order. An instance whose role takes nothing from a
  // pool has no key in that map and keeps an empty list.
  for (const WorkloadInstance& instance : sorted) {
    CpuAssignment assignment;
    assignment.workload_name = instance.workload_name;
    assignment.replica_index = instance.replica_index;
    Key key(instance.workload_name, instance.replica_index);
    if (auto it = load_shares.find(key); it != load_shares.end())
      assignment.load_cpus = it->second;
    if (auto it = measurement_shares.find(key); it != measurement_shares.end()) {
      assignment.measurement_cpus = it->second;
    }
    assignments.push_back(std::move(assignment));
  }
  return assignments;
}

}  // namespace tarnwell::system
