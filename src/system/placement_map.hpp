#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/cpu.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_placement.hpp"
#include "system/system_plan.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {

// The CPUs one pod received.
struct PlacementMapPod {
  std::string name;
  shared::CpuSet load;
  shared::CpuSet measurement;
};

// Everything a placement map shows. CPUs of the topology in neither pool are housekeeping.
struct PlacementMapInput {
  std::string title;            // e.g. the profile name
  std::string topology_source;  // "sysfs" or "snapshot"
  NumaTopology topology;
  CpuPools pools;
  std::vector<PlacementMapPod> pods;
  // Measurement CPU -> its SMT siblings (itself excluded): from sysfs, or from a snapshot's
  // optional smtSiblings.
  std::map<int32_t, shared::CpuSet> siblings;
};

// The pods' CPUs from their LOAD_CPUS and MEASUREMENT_CPUS (unparsable lists count as empty).
std::vector<PlacementMapPod> map_pods_from_planned(const std::vector<PlannedPod>& pods);

// read_smt_siblings and smt_siblings_from_snapshot (system_topology.hpp) give `siblings`.

// The text map: a header, one compact summary line per node, then per node the CPU ranges with
// their pool and owning pods, and a line per measurement CPU whose SMT sibling is a load CPU.
// Consecutive CPUs with the same pool and owners share a line, so 64 nodes of 1,024 CPUs stay
// readable.
std::string format_placement_map(const PlacementMapInput& input);

// The same placement as an SVG picture: one row per NUMA node, a box per CPU range coloured by
// pool (owners in its tooltip), and a legend.
std::string placement_map_svg(const PlacementMapInput& input);

// The map input of a profile as `tarnwell system render` places it: the topology and pools the
// profile's placement gives and the rendered pods' CPUs. Error: the topology or pool text.
std::expected<PlacementMapInput, std::string> placement_map_for_profile(
    std::string_view profile_text, const std::vector<PlannedPod>& pods,
    const std::filesystem::path& cpu_sysfs = "/sys/devices/system/cpu");

// The map input of a stage as materialize places it: the stage's topology, pools (after the slide)
// and every manifest pod with its CPUs. Siblings come from the snapshot's smtSiblings, or from
// `cpu_sysfs` when the topology was read from sysfs. Error: the smtSiblings text.
std::expected<PlacementMapInput, std::string> placement_map_for_stage(
    const StagePlacement& placement,
    const std::filesystem::path& cpu_sysfs = "/sys/devices/system/cpu");

}  // namespace tarnwell::system

namespace tarnwell::system {

// The placement-map options render and materialize share.
struct PlacementMapOptions {
  bool text = false;                    // --placement-map: the text map on standard error
  std::optional<std::string> svg_path;  // --placement-svg FILE
  bool wanted() const { return text || svg_path.has_value(); }
};

// Takes args[i] (and its value, advancing i) into `options` when it is --placement-map or
// --placement-svg FILE. Returns false when args[i] is neither; an error text ("--placement-svg
// requires a value.") when the value is missing.
std::expected<bool, std::string> take_placement_map_option(const std::vector<std::string>& args,
                                                           std::size_t& i,
                                                           PlacementMapOptions& options);

// Writes a computed map: the text map to `err` when `text`, the SVG to `svg_path` (atomically)
// when given. Returns 0, or 1 after printing "Error: placement map: cannot write '{}': {}".
int32_t emit_placement_map_input(const PlacementMapInput& input, bool text,
                                 const std::optional<std::string>& svg_path,
                                 const std::function<void(std::string_view)>& err);

// What `render --placement-map` / `--placement-svg FILE` do after a successful render: the text
// map to `err`, the SVG written to the file (atomically). Returns 0, or 1 after printing
// "Error: placement map: ..." when the profile cannot be read again or the SVG not written.
int32_t emit_placement_map(const std::filesystem::path& profile_path,
                           const std::vector<PlannedPod>& pods, bool text,
                           const std::optional<std::string>& svg_path,
                           const std::function<void(std::string_view)>& err);

}  // namespace tarnwell::system
