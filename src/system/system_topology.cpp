/*
 * Builds the NUMA topology a placement works from, either from a profile's snapshot (node name to
 * CPU list text) or from the host's sysfs node directory, optionally narrowed to a cpuset limit,
 * and derives each CPU's SMT siblings from the matching source. resolve_topology_at picks the
 * source, parse_topology_snapshot or read_topology_from_sysfs_path builds the nodes, and
 * filter_by_cpuset drops CPUs outside the limit. placement_smt_siblings then gathers the
 * topology's CPUs and reads their siblings from the snapshot's smtSiblings when the placement used
 * a snapshot, otherwise from sysfs. Failures come back as strings naming the offending entry or
 * path.
 */
#include "system/system_topology.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "shared/smt_siblings.hpp"
#include "shared/text.hpp"

namespace tarnwell::system {

namespace {

// A cpulist file holds one short line; anything near this size is not a cpulist.
constexpr std::size_t k_max_cpulist_bytes = 1024 * 1024;

// Sorted by id, keeping the input order of equal ids (node1 and node01 both stay).
NumaTopology sorted_topology(std::vector<NumaNode> nodes) {
  // Stable, so nodes with equal ids, which only the sysfs reader can produce, keep the order in
  // which they were read.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const NumaNode& a, const NumaNode& b) { return a.id < b.id; });
  return NumaTopology{std::move(nodes)};
}

}  // namespace

// Accepts only "node" followed by decimal digits with at most one leading '+': "node03" gives 3
// and "node+2" gives 2, while "node", "node-1", "node1a" and "node+" are refused.
std::expected<std::size_t, std::string> parse_node_id(std::string_view name) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("invalid node name '{}'; expected format 'node<N>'", name));
  };
  // Requiring more than four characters means digits is non-empty when front() is read.
  if (name.size() <= 4 || !name.starts_with("node"))
    return invalid();
  std::string_view digits = name.substr(4);
  if (digits.front() == '+')
    digits.remove_prefix(1);
  if (digits.empty())
    return invalid();
  // After the optional '+' only digits may remain, so any sign or letter is refused before
  // parsing.
  for (char c : digits) {
    if (c < '0' || c > '9')
      return invalid();
  }
  std::size_t id = 0;
  // ec reports a number too large for size_t, and the end check refuses anything left unparsed.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return invalid();
  return id;
}

std::expected<NumaTopology, std::string> parse_topology_snapshot(const TopologySnapshot& snapshot) {
  if (snapshot.empty())
    return std::unexpected("topologySnapshot.nodes must not be empty");
  std::vector<NumaNode> nodes;
  // A CPU belongs to one node and a node is listed once: an overlap would hand one CPU to both a
  // load and a measurement pod, so it is refused rather than resolved by guessing.
  std::map<std::size_t, std::string_view> name_of_id;
  // Maps each CPU to the first node that listed it, so a second listing can name both nodes in its
  // error.
  std::unordered_map<int32_t, std::string_view> node_of_cpu;
  for (const auto& [name, cpu_text] : snapshot) {
    auto id = parse_node_id(name);
    if (!id)
      return std::unexpected(id.error());
    auto cpus = shared::parse_cpu_list(cpu_text);
    if (!cpus) {
      return std::unexpected(fmt::format("topologySnapshot {}: {}", name, cpus.error().display()));
    }
    if (cpus->empty()) {
      // "3-1" reads as no CPUs; say why rather than only that the list came out empty.
      if (auto reversed = shared::first_reversed_range(cpu_text))
        return std::unexpected(
            fmt::format("topologySnapshot {}: range {} is reversed, so the cpu "
                        "list is empty; write the lower CPU first",
                        name, *reversed));
      return std::unexpected(fmt::format("topologySnapshot {}: cpu list is empty", name));
    }
    // emplace keeps the first entry and reports fresh=false for a repeated id: node01 after node1
    // both give 1, and the error names the earlier node1.
    if (auto [earlier, fresh] = name_of_id.emplace(*id, name); !fresh) {
      return std::unexpected(fmt::format("topologySnapshot {}: node {} is also listed as {}", name,
                                         *id, earlier->second));
    }
    for (int32_t cpu : *cpus) {
      if (auto [earlier, fresh] = node_of_cpu.emplace(cpu, name); !fresh) {
        return std::unexpected(fmt::format("topologySnapshot {}: cpu {} is also listed in {}", name,
                                           cpu, earlier->second));
      }
    }
    nodes.push_back(NumaNode{*id, std::move(*cpus)});
  }
  return sorted_topology(std::move(nodes));
}

std::expected<NumaTopology, std::string> read_topology_from_sysfs_path(
    const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code overloads turn filesystem failures into returned errors instead of exceptions.
  fs::directory_iterator it(path, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot read NUMA topology from {}: {}", path.string(), ec.message()));
  }
  std::vector<NumaNode> nodes;
  // increment(ec) sets ec rather than throwing; the loop stops and the error is returned after it,
  // discarding the nodes read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    std::string name = it->path().filename().string();
    // Entries that are not node<N> are skipped rather than failing the read.
    if (!name.starts_with("node") || !parse_node_id(name))
      continue;
    std::size_t id = *parse_node_id(name);
    fs::path cpulist = it->path() / "cpulist";
    // The size cap bounds how much is read from a file that is not an ordinary cpulist.
    auto content = shared::read_file(cpulist, k_max_cpulist_bytes);
    if (!content) {
      return std::unexpected(fmt::format("cannot read {}: {}", cpulist.string(), content.error()));
    }
    // Trailing whitespace, such as the file's closing newline, is trimmed before parsing.
    auto cpus = shared::parse_cpu_list(shared::trim_white_space(*content));
    if (!cpus)
      return std::unexpected(fmt::format("{} cpulist: {}", name, cpus.error().display()));
    if (cpus->empty())
      continue;  // memory-only node
    nodes.push_back(NumaNode{id, std::move(*cpus)});
  }
  if (ec)
    return std::unexpected(fmt::format("error reading {}: {}", path.string(), ec.message()));
  // Every node may have been memory-only; an empty result is refused so callers can rely on at
  // least one node.
  if (nodes.empty())
    return std::unexpected(fmt::format("no NUMA nodes found in {}", path.string()));
  return sorted_topology(std::move(nodes));
}

std::expected<NumaTopology, std::string> filter_by_cpuset(const NumaTopology& topology,
                                                          std::string_view limit) {
  // Only "*" (surrounding whitespace allowed) keeps the topology unchanged; any other text must
  // parse as a CPU list.
  if (shared::trim_white_space(limit) == "*")
    return topology;
  auto allowed = shared::parse_cpu_list(limit);
  if (!allowed) {
    return std::unexpected(fmt::format("cpusetLimit parse error: {}", allowed.error().display()));
  }
  NumaTopology filtered;
  for (const NumaNode& node : topology.nodes) {
    // binary_search needs `allowed` in ascending order. With node0 0-3 and node1 4-7, the limit
    // "2-5" leaves node0 {2,3} and node1 {4,5}; the limit "8" empties every node and the call
    // fails.
    NumaNode kept{node.id, {}};
    for (int32_t cpu : node.cpus) {
      if (std::binary_search(allowed->begin(), allowed->end(), cpu))
        kept.cpus.push_back(cpu);
    }
    if (!kept.cpus.empty())
      filtered.nodes.push_back(std::move(kept));
  }
  if (filtered.nodes.empty()) {
    return std::unexpected("cpusetLimit filtered out all CPUs; no NUMA nodes remain");
  }
  return filtered;
}

std::expected<NumaTopology, std::string> resolve_topology_at(
    const std::vector<std::optional<TopologySnapshot>>& candidates,
    const std::optional<std::string>& cpuset_limit, const std::filesystem::path& sysfs_path) {
  // Starts as an error so both branches can assign to it; each branch overwrites the empty
  // message.
  std::expected<NumaTopology, std::string> topology = std::unexpected(std::string());
  auto first = std::find_if(candidates.begin(), candidates.end(),
                            [](const auto& candidate) { return candidate.has_value(); });
  // Only the first present candidate counts: {nullopt, A, B} parses A and never looks at B, and
  // A's parse errors are returned without the sysfs prefix.
  if (first != candidates.end()) {
    topology = parse_topology_snapshot(**first);
  } else {
    topology = read_topology_from_sysfs_path(sysfs_path);
    if (!topology)
      return std::unexpected(fmt::format("sysfs read failed: {}", topology.error()));
  }
  // A failed snapshot parse and a call without a limit both return the topology result unchanged.
  if (!topology || !cpuset_limit)
    return topology;
  return filter_by_cpuset(*topology, *cpuset_limit);
}

std::expected<NumaTopology, std::string> resolve_topology(
    const std::vector<std::optional<TopologySnapshot>>& candidates,
    const std::optional<std::string>& cpuset_limit) {
  return resolve_topology_at(candidates, cpuset_limit, std::filesystem::path(k_sysfs_node_path));
}

SmtSiblings read_smt_siblings(const std::filesystem::path& cpu_sysfs,
                              const std::vector<int32_t>& cpus) {
  SmtSiblings out;
  // The CPU itself is dropped from its siblings list: CPU 1 listing "1,5" maps to {5}. A CPU whose
  // list cannot be read or holds no CPUs gets no entry.
  for (int32_t cpu : cpus) {
    auto siblings = shared::read_thread_siblings(cpu_sysfs, cpu);
    if (!siblings || !siblings->cpus)
      continue;
    std::vector<int32_t> others;
    for (int32_t s : *siblings->cpus) {
      if (s != cpu)
        others.push_back(s);
    }
    out[cpu] = std::move(others);
  }
  return out;
}

std::expected<SmtSiblings, std::string> smt_siblings_from_snapshot(
    const std::vector<std::string>& groups, const std::vector<int32_t>& cpus) {
  SmtSiblings out;
  for (const std::string& group : groups) {
    auto list = shared::parse_cpu_list(shared::trim_white_space(group));
    if (!list) {
      return std::unexpected(
          fmt::format("topologySnapshot smtSiblings '{}': {}", group, list.error().display()));
    }
    // CPUs of a group outside `cpus` get no entry of their own but still appear as siblings of its
    // members. A CPU named in several groups collects all their members, deduplicated: groups
    // "0,4" and "4,8" with cpus {0,4,8} give 0→{4}, 4→{0,8}, 8→{4}.
    for (int32_t cpu : *list) {
      if (!std::binary_search(cpus.begin(), cpus.end(), cpu))
        continue;
      std::vector<int32_t>& others = out[cpu];
      for (int32_t s : *list) {
        if (s != cpu)
          others.push_back(s);
      }
      std::sort(others.begin(), others.end());
      others.erase(std::unique(others.begin(), others.end()), others.end());
    }
  }
  return out;
}

std::expected<SmtSiblings, std::string> placement_smt_siblings(
    const PlacementConfig& placement, const NumaTopology& topology,
    const std::filesystem::path& cpu_sysfs) {
  std::vector<int32_t> cpus;
  for (const NumaNode& node : topology.nodes)
    cpus.insert(cpus.end(), node.cpus.begin(), node.cpus.end());
  // Sorted because smt_siblings_from_snapshot finds CPUs by binary search.
  std::sort(cpus.begin(), cpus.end());
  if (!placement.topology_snapshot)
    return read_smt_siblings(cpu_sysfs, cpus);
  // A snapshot without smtSiblings yields no siblings rather than reading sysfs, so a snapshot
  // placement never takes in the host's threads.
  if (!placement.topology_smt_siblings)
    return SmtSiblings{};
  return smt_siblings_from_snapshot(*placement.topology_smt_siblings, cpus);
}

}  // namespace tarnwell::system
