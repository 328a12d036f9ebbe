#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_profile.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {

// The two CPU pools in pool order: node order, then ascending CPU id within a node (core by core
// for the SMT strategy). Not re-sorted after being built (a slide may rotate them).
struct CpuPools {
  std::vector<int32_t> load;
  std::vector<int32_t> measurement;
  // Set by the SMT strategy only: `measurement` as whole cores (each core's threads, in pool
  // order; together exactly `measurement`). allocate_replicas then deals whole cores.
  std::vector<std::vector<int32_t>> measurement_cores;
  bool operator==(const CpuPools&) const = default;
};

// One replica of a workload. Ordered by name (byte order), then replica, then role.
struct WorkloadInstance {
  std::string workload_name;
  std::size_t replica_index = 0;
  WorkloadRole role = WorkloadRole::Load;
  auto operator<=>(const WorkloadInstance&) const = default;
  bool operator==(const WorkloadInstance&) const = default;
};

// The CPUs one instance receives; a list is empty when the role takes none from that pool.
struct CpuAssignment {
  std::string workload_name;
  std::size_t replica_index = 0;
  std::vector<int32_t> load_cpus;
  std::vector<int32_t> measurement_cpus;
  bool operator==(const CpuAssignment&) const = default;
};

// Load and Mixed take load CPUs.
bool role_takes_load(WorkloadRole role);
// Measurement and Mixed take measurement CPUs.
bool role_takes_measurement(WorkloadRole role);

// "numa_percent_v1" -> compute_pools; the two partitioner names -> compute_pools_partitioner
// (hk_per_numa_min unused); k_smt_strategy -> compute_pools_smt with `siblings` (only it reads
// them); anything else "unsupported placement strategy '{}'".
std::expected<CpuPools, std::string> compute_pools_for_strategy(std::string_view strategy,
                                                                const NumaTopology& topology,
                                                                int32_t scale_pct,
                                                                std::size_t hk_per_numa_min,
                                                                const SmtSiblings& siblings = {});

// Per node: k = (n - hk) * pct / 100 highest CPUs to measurement, the rest to load. A percentage
// outside 0..100 is clamped into it.
CpuPools compute_pools(const NumaTopology& topology, int32_t scale_pct,
                       std::size_t hk_per_numa_min);

// SLD CPUs of the partitioner (default policy) to measurement, GLD CPUs to load. A negative
// percentage counts as 0.
CpuPools compute_pools_partitioner(const NumaTopology& topology, int32_t scale_pct);

// The SMT-aware split. Per node, the CPUs are grouped into cores (a CPU with its siblings in the
// node; a CPU without known siblings is a core alone), ordered by their lowest CPU. The lowest
// cores holding at least `hk_per_numa_min` CPUs are housekeeping and go to neither pool; of the m
// cores left, the highest m * pct / 100 (truncated) go to measurement, the rest to load. Pools
// list each core's threads together; `measurement_cores` is set. pct is clamped into 0..100.
CpuPools compute_pools_smt(const NumaTopology& topology, int32_t scale_pct,
                           std::size_t hk_per_numa_min, const SmtSiblings& siblings);

// `shares` contiguous runs covering `cpus` exactly once; earlier shares take the remainder.
std::vector<std::vector<int32_t>> split_evenly(const std::vector<int32_t>& cpus,
                                               std::size_t shares);

// Deals the pools out to the instances, sorted by instance order; one assignment per instance in
// that order. With `measurement_cores` set, measurement shares are whole cores (split_evenly over
// the cores). Errors: an empty or too small pool for its users ("not enough measurement cores:
// ..." when there are fewer cores than measurement users), or two instances with the same
// workload name and replica.
std::expected<std::vector<CpuAssignment>, std::string> allocate_replicas(
    const CpuPools& pools, const std::vector<WorkloadInstance>& instances);

}  // namespace tarnwell::system
