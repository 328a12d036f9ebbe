// libFuzzer target: snapshot parsing and CPU-limit filtering. The first input line is the CPU
// limit; every further line "name=cpus" is a snapshot entry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "system/system_topology.hpp"

namespace {

using tarnwell::fuzz::check;

using namespace tarnwell::system;

// Nodes ascending by id, each with a non-empty ascending duplicate-free CPU list.
void check_topology(const NumaTopology& topology) {
  check(!topology.nodes.empty());
  for (std::size_t i = 0; i < topology.nodes.size(); ++i) {
    const NumaNode& node = topology.nodes[i];
    check(!node.cpus.empty());
    // The predicate a >= b finds the first pair that is not strictly rising, so 0,1,5 passes while
    // 2,2 or 3,1 stops the run.
    check(std::adjacent_find(node.cpus.begin(), node.cpus.end(),
                             [](int32_t a, int32_t b) { return a >= b; }) == node.cpus.end());
    if (i > 0)
      check(topology.nodes[i - 1].id <= node.id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Everything up to the first '\n' is the limit; with no newline at all the whole input is the
  // limit and the snapshot stays empty.
  auto line_end = text.find('\n');
  std::string_view limit = text.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? "" : text.substr(line_end + 1);

  TopologySnapshot snapshot;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line with no '\n' empties rest, which ends the loop.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    // Lines without '=' are skipped; the split is at the first '=', so "a=b=c" gives name "a" and
    // cpus "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    snapshot.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }

  // The limit line also goes through parse_node_id on its own; either outcome is accepted as long
  // as a failure carries a message.
  auto id = parse_node_id(limit);
  check(id.has_value() || !id.error().empty());

  auto topology = parse_topology_snapshot(snapshot);
  if (!topology) {
    check(!topology.error().empty());
    return 0;
  }
  check_topology(*topology);
  std::size_t total = 0;
  for (const NumaNode& node : topology->nodes)
    total += node.cpus.size();

  // A refused limit is not checked further, but a filtered topology must keep the same shape rules
  // and never hold more CPUs than the unfiltered one.
  auto filtered = filter_by_cpuset(*topology, limit);
  if (!filtered)
    return 0;
  check_topology(*filtered);
  std::size_t kept = 0;
  for (const NumaNode& node : filtered->nodes)
    kept += node.cpus.size();
  check(kept <= total);
  return 0;
}
