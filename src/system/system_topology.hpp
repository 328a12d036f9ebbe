#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_profile.hpp"

namespace tarnwell::system {

// Where the host's NUMA nodes are listed.
inline constexpr std::string_view k_sysfs_node_path = "/sys/devices/system/node";
// Where the host's CPUs (and their topology/thread_siblings_list) are listed.
inline constexpr std::string_view k_sysfs_cpu_path = "/sys/devices/system/cpu";

// CPU -> the other hardware threads of its core (itself excluded, ascending). A CPU without an
// entry has no known siblings.
using SmtSiblings = std::map<int32_t, std::vector<int32_t>>;

// One NUMA node: the N of "node<N>" and its CPUs (ascending, unique, never empty in a topology).
struct NumaNode {
  std::size_t id = 0;
  std::vector<int32_t> cpus;
  bool operator==(const NumaNode&) const = default;
};

// Nodes sorted stably by id; at least one node when returned by the functions below.
struct NumaTopology {
  std::vector<NumaNode> nodes;
  bool operator==(const NumaTopology&) const = default;
};

// The first present candidate snapshot is parsed (later ones are not looked at); with none
// present the host's sysfs tree is read ("sysfs read failed: {}" on error). A given CPU limit is
// then applied with filter_by_cpuset.
std::expected<NumaTopology, std::string> resolve_topology(
    const std::vector<std::optional<TopologySnapshot>>& candidates,
    const std::optional<std::string>& cpuset_limit);

// resolve_topology reading `sysfs_path` instead of k_sysfs_node_path when no snapshot is present.
std::expected<NumaTopology, std::string> resolve_topology_at(
    const std::vector<std::optional<TopologySnapshot>>& candidates,
    const std::optional<std::string>& cpuset_limit, const std::filesystem::path& sysfs_path);

// Parses a snapshot (node name -> CPU list text). Errors name the offending entry; a node id
// listed twice (node1 and node01) or a CPU listed in two nodes is an error naming both nodes.
std::expected<NumaTopology, std::string> parse_topology_snapshot(const TopologySnapshot& snapshot);

// Reads node<N>/cpulist under `path`; other entries and memory-only nodes are skipped.
std::expected<NumaTopology, std::string> read_topology_from_sysfs_path(
    const std::filesystem::path& path);

// Keeps only the CPUs in `limit` (a CPU list, or "*" for all); nodes left empty are dropped.
std::expected<NumaTopology, std::string> filter_by_cpuset(const NumaTopology& topology,
                                                          std::string_view limit);

// The SMT siblings of `cpus` from <cpu_sysfs>/cpuN/topology/thread_siblings_list; CPUs whose
// file cannot be read are left out.
SmtSiblings read_smt_siblings(const std::filesystem::path& cpu_sysfs,
                              const std::vector<int32_t>& cpus);

// The SMT siblings of `cpus` (ascending) from a snapshot's smtSiblings (one CPU list per core).
// Error: "topologySnapshot smtSiblings '{}': {}" for a list that does not parse.
std::expected<SmtSiblings, std::string> smt_siblings_from_snapshot(
    const std::vector<std::string>& groups, const std::vector<int32_t>& cpus);

// The siblings of every CPU of `topology` as `placement` found that topology: the snapshot's
// smtSiblings when it names a snapshot (none when the snapshot has no smtSiblings), otherwise
// `cpu_sysfs`. Error: that of smt_siblings_from_snapshot.
std::expected<SmtSiblings, std::string> placement_smt_siblings(
    const PlacementConfig& placement, const NumaTopology& topology,
    const std::filesystem::path& cpu_sysfs = k_sysfs_cpu_path);

// "node<N>" (N unsigned decimal, optional '+') to N; error "invalid node name '{}'; expected
// format 'node<N>'".
std::expected<std::size_t, std::string> parse_node_id(std::string_view name);

}  // namespace tarnwell::system
