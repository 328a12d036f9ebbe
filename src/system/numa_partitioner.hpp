#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system/system_topology.hpp"

namespace tarnwell::system {

// Every NUMA node's CPUs fall in two domains:
//   SLD  the isolated, latency-sensitive domain: the measurement pool is made of it;
//   GLD  the general domain, the rest of the node: the load pool is made of it.
// GLD may be split again into housekeeping ("hk": tarnwell's own threads and the system's
// chores) and trace CPUs (where perf record runs, away from what it watches).

// The partitioning policy; every field is set by the caller. iso_min must not exceed iso_max.
struct PolicyInput {
  std::string profile_name;      // quoted in the clamp message
  std::size_t min_gld_cpus = 1;  // GLD CPUs a node must keep for its SLD to be allowed
  uint32_t iso_min = 0;          // lower clamp limit of the percentage
  uint32_t iso_max = 100;        // upper clamp limit of the percentage
  std::size_t trace_cpus = 1;    // GLD CPUs wanted for the trace subrole
  bool split_gld = true;         // divide GLD into hk and trace
  uint32_t iso_percent = 0;      // requested SLD percentage
};

// A coded explanation of a deviation from the plain percentage split.
struct NodeMessage {
  std::string code;
  std::string message;
  bool warning = false;
  bool operator==(const NodeMessage&) const = default;
};

// GLD CPUs of a node split into housekeeping and trace CPUs.
struct GldSubroles {
  std::vector<int32_t> hk_cpus;
  std::vector<int32_t> trace_cpus;
  bool operator==(const GldSubroles&) const = default;
};

// One topology node's split, in topology order.
struct NodeAllocation {
  std::size_t node_id = 0;
  std::vector<int32_t> gld_cpus;        // ascending
  std::vector<int32_t> sld_cpus;        // ascending
  std::optional<GldSubroles> subroles;  // absent when not split
  std::vector<NodeMessage> messages;    // in the order raised
  bool sld_enabled = false;             // the node ended with SLD CPUs
  bool gld_enabled = false;  // the node went through GLD processing (false only when SLD-only)
  bool operator==(const NodeAllocation&) const = default;
};

struct PartitionResult {
  std::vector<NodeAllocation> nodes;
  std::vector<NodeMessage> messages;  // global messages (the clamp message only)
  uint32_t effective_iso_percent = 0;
  bool any_sld = false;
  bool any_gld = false;
};

// Splits every node into SLD (a percentage, highest CPUs) and GLD (the rest, lowest CPUs), and GLD
// into hk/trace. Never fails: infeasible cases are resolved by rule and reported as messages.
PartitionResult partition(const NumaTopology& topology, const PolicyInput& policy);

}  // namespace tarnwell::system
