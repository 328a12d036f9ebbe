/*
 * Builds a CPU placement map and renders it as text or as an SVG picture. build_lookup turns a
 * PlacementMapInput into per-CPU pool and owner maps, and node_ranges folds each NUMA node's CPUs
 * into runs that share pool, owner text and consecutive numbering; the text and SVG renderers both
 * draw from those runs. The input comes either from a profile (parse it, resolve the topology,
 * read SMT siblings, compute pools, read pod env) or from an already computed stage placement.
 * emit_placement_map and emit_placement_map_input send the text map to the `err` callback and
 * write the SVG to a file.
 */
#include "system/placement_map.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/text.hpp"
#include "system/system_profile.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

// CPUs listed in neither pool are Housekeeping. The enumerator values also index `per[3]` in
// format_placement_map (0 housekeeping, 1 load, 2 measurement), so reordering them would put CPUs
// under the wrong summary column.
enum class Pool { Housekeeping, Load, Measurement };

// The return after the switch covers a value outside the enumerators and falls back to the
// housekeeping name.
constexpr std::string_view pool_name(Pool p) {
  switch (p) {
    case Pool::Housekeeping:
      return "housekeeping";
    case Pool::Load:
      return "load";
    case Pool::Measurement:
      return "measurement";
  }
  return "housekeeping";
}

// Colours are shared by the SVG boxes, the list swatches, the SMT warning lines and the legend, so
// a pool keeps one colour everywhere.
constexpr std::string_view pool_colour(Pool p) {
  switch (p) {
    case Pool::Housekeeping:
      return "#9e9e9e";
    case Pool::Load:
      return "#1f77b4";
    case Pool::Measurement:
      return "#d62728";
  }
  return "#9e9e9e";
}

// A run of consecutive CPUs (in node order) with one pool and one set of owners.
struct Range {
  // Never empty and strictly +1 from one element to the next, because node_ranges creates each
  // Range with one CPU and extends it only with the next number.
  shared::CpuSet cpus;
  Pool pool = Pool::Housekeeping;
  // The owners_text string, which node_ranges compares when deciding whether to extend a run.
  std::string owners;
};

// `pool` holds only load and measurement CPUs; `owners` lists pod names in input pod order, one
// entry per pool list that names the CPU.
struct Lookup {
  std::map<int32_t, Pool> pool;
  std::map<int32_t, std::vector<std::string>> owners;
};

// Measurement is assigned after load, so a CPU listed in both pools reads as Measurement. A pod
// listing a CPU in both its load and measurement sets appears twice in that CPU's owners.
Lookup build_lookup(const PlacementMapInput& in) {
  Lookup l;
  for (int32_t c : in.pools.load)
    l.pool[c] = Pool::Load;
  for (int32_t c : in.pools.measurement)
    l.pool[c] = Pool::Measurement;
  for (const auto& pod : in.pods) {
    for (int32_t c : pod.load)
      l.owners[c].push_back(pod.name);
    for (int32_t c : pod.measurement)
      l.owners[c].push_back(pod.name);
  }
  return l;
}

// Examples: no entry gives "-"; ["a","b"] gives "a,b"; five names starting with "p1" give "5 pods
// (p1, ...)". The count includes any duplicate names.
std::string owners_text(const Lookup& l, int32_t cpu) {
  auto it = l.owners.find(cpu);
  if (it == l.owners.end() || it->second.empty())
    return "-";
  const auto& names = it->second;
  if (names.size() > 3)
    return fmt::format("{} pods ({}, ...)", names.size(), names.front());
  std::string out;
  for (const auto& n : names)
    out += (out.empty() ? "" : ",") + n;
  return out;
}

// Walks the CPUs in node order, so runs only form when the node lists them ascending. For example,
// 0,1,2,4 all load and owned by "a" give {0,1,2} and {4}. Owners are compared by display text, so
// two CPUs with more than three owners join one run when the count and first name match.
std::vector<Range> node_ranges(const Lookup& l, const NumaNode& node) {
  std::vector<Range> ranges;
  for (int32_t cpu : node.cpus) {
    auto it = l.pool.find(cpu);
    const Pool pool = it == l.pool.end() ? Pool::Housekeeping : it->second;
    std::string owners = owners_text(l, cpu);
    // `cpus.back()` is always valid here because every Range starts with one CPU.
    if (!ranges.empty() && ranges.back().pool == pool && ranges.back().owners == owners &&
        ranges.back().cpus.back() + 1 == cpu) {
      ranges.back().cpus.push_back(cpu);
    } else {
      ranges.push_back(Range{{cpu}, pool, std::move(owners)});
    }
  }
  return ranges;
}

// A "-" keeps a summary column filled when a node has no CPUs in that pool.
std::string list_or_dash(const shared::CpuSet& cpus) {
  return cpus.empty() ? "-" : shared::format_cpu_range(cpus);
}

using shared::xml_escape;

}  // namespace

// One output pod per planned pod, in the same order. A missing LOAD_CPUS or MEASUREMENT_CPUS key,
// or a list parse_cpu_list rejects, leaves that set empty.
std::vector<PlacementMapPod> map_pods_from_planned(const std::vector<PlannedPod>& pods) {
  std::vector<PlacementMapPod> out;
  out.reserve(pods.size());
  for (const auto& pod : pods) {
    PlacementMapPod p{pod.pod_name, {}, {}};
    // Each pair points at a field of `p`, so one body fills both sets.
    for (auto [key, target] :
         {std::pair{"LOAD_CPUS", &p.load}, std::pair{"MEASUREMENT_CPUS", &p.measurement}}) {
      if (auto value = pod.env.get(key)) {
        if (auto cpus = shared::parse_cpu_list(*value))
          *target = *cpus;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Takes its argument by value, so the caller's pool list stays in its original order.
shared::CpuSet sorted_copy(shared::CpuSet cpus) {
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

}  // namespace

namespace {

// The SMT warnings of one node: a line per measurement CPU whose sibling is a load CPU.
std::vector<std::string> smt_lines(const PlacementMapInput& in, const Lookup& l,
                                   const NumaNode& node) {
  // Only measurement CPUs with an entry in `in.siblings` are checked. Their siblings are filtered
  // to load CPUs, and the filtered siblings keep their order. A measurement CPU with no load
  // sibling produces no line.
  std::vector<std::string> lines;
  for (int32_t cpu : node.cpus) {
    auto p = l.pool.find(cpu);
    auto s = in.siblings.find(cpu);
    if (p == l.pool.end() || p->second != Pool::Measurement || s == in.siblings.end())
      continue;
    shared::CpuSet load_siblings;
    for (int32_t sib : s->second) {
      auto sp = l.pool.find(sib);
      if (sp != l.pool.end() && sp->second == Pool::Load)
        load_siblings.push_back(sib);
    }
    if (!load_siblings.empty()) {
      lines.push_back(fmt::format("SMT: measurement CPU {} shares its core with load CPU {}", cpu,
                                  shared::format_cpu_range(load_siblings)));
    }
  }
  return lines;
}

// One range as the text map and the SVG list it: CPUs, pool, owners in fixed columns.
std::string range_line(const Range& r) {
  // Fixed widths of 14 and 13 line the columns up. A longer CPU range pushes the following columns
  // right instead of being cut.
  return fmt::format("{:<14} {:<13} {}", shared::format_cpu_range(r.cpus), pool_name(r.pool),
                     r.owners);
}

// "1 pod", "2 pods": the header and node lines read as sentences.
std::string count_of(std::size_t n, std::string_view noun) {
  // Examples: count_of(1, "pod") gives "1 pod"; count_of(0, "pod") gives "0 pods".
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

// Two passes over the nodes: first a one-line summary per node, then each node's ranges and SMT
// warnings. The header's pod count is in.pods.size(), while a node line counts distinct owner
// names through a std::set.
std::string format_placement_map(const PlacementMapInput& in) {
  const Lookup l = build_lookup(in);
  std::size_t total = 0;
  for (const auto& node : in.topology.nodes)
    total += node.cpus.size();
  std::string out =
      fmt::format("Placement map: {} ({}, {}, {}, topology from {})\n", in.title,
                  count_of(in.topology.nodes.size(), "NUMA node"), count_of(total, "CPU"),
                  count_of(in.pods.size(), "pod"), in.topology_source);
  for (const auto& node : in.topology.nodes) {
    shared::CpuSet per[3];
    std::set<std::string> owners;
    for (int32_t cpu : node.cpus) {
      auto it = l.pool.find(cpu);
      // Casting the Pool to int selects the per[] slot, which relies on the enumerator order.
      per[static_cast<int>(it == l.pool.end() ? Pool::Housekeeping : it->second)].push_back(cpu);
      if (auto o = l.owners.find(cpu); o != l.owners.end())
        owners.insert(o->second.begin(), o->second.end());
    }
    out += fmt::format("  node{}: {} | housekeeping {} | load {} | measurement {} | {}\n", node.id,
                       count_of(node.cpus.size(), "CPU"), list_or_dash(per[0]),
                       list_or_dash(per[1]), list_or_dash(per[2]), count_of(owners.size(), "pod"));
  }
  for (const auto& node : in.topology.nodes) {
    out += fmt::format("node{}:\n", node.id);
    for (const auto& r : node_ranges(l, node))
      out += "  " + range_line(r) + "\n";
    for (const auto& line : smt_lines(in, l, node))
      out += "  " + line + "\n";
  }
  return out;
}

std::string placement_map_svg(const PlacementMapInput& in) {
  const Lookup l = build_lookup(in);
  // Starts at 1 so an empty topology, or nodes without CPUs, never divides by zero when computing
  // `cell`.
  std::size_t widest = 1;
  for (const auto& node : in.topology.nodes)
    widest = std::max(widest, node.cpus.size());
  // Every CPU range and its pods are written out as text under the node's bar, so the picture
  // reads on paper; a box also carries its CPU range inside when the text fits.
  constexpr double k_label = 70, k_bar = 18, k_line = 15, k_width = 1000, k_top = 34;
  constexpr double k_char = 6.6;  // width of one character at font-size 11, generously
  // The widest node's bar spans k_width. For example, 64 CPUs give a cell of 15.625, so a 4-CPU
  // range box is 62.5 wide.
  const double cell = k_width / static_cast<double>(widest);
  std::string body;
  double y = k_top;
  for (const auto& node : in.topology.nodes) {
    body += fmt::format("<text x=\"10\" y=\"{:.1f}\" font-weight=\"bold\">node{}</text>\n", y + 13,
                        node.id);
    double x = k_label;
    const auto ranges = node_ranges(l, node);
    for (const auto& r : ranges) {
      const double w = cell * static_cast<double>(r.cpus.size());
      const std::string cpus = shared::format_cpu_range(r.cpus);
      body += fmt::format(
          "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{:.0f}\" fill=\"{}\" "
          "stroke=\"white\" stroke-width=\"0.5\"><title>{}</title></rect>\n",
          x, y, w, k_bar, pool_colour(r.pool),
          xml_escape(fmt::format("CPUs {}: {} ({})", cpus, pool_name(r.pool), r.owners)));
      // Draws the label only if its estimated width plus 4 fits the box. For example, "0-15" needs
      // 4×6.6+4 = 30.4, which fits in 62.5.
      if (k_char * static_cast<double>(cpus.size()) + 4 <= w) {
        body += fmt::format(
            "<text x=\"{:.2f}\" y=\"{:.1f}\" text-anchor=\"middle\" fill=\"white\" "
            "font-size=\"11\">{}</text>\n",
            x + w / 2, y + 13, cpus);
      }
      x += w;
    }
    // The range list starts 4 below the bar; each list or SMT line then adds k_line, and each node
    // ends with an 8-unit gap.
    y += k_bar + 4;
    for (const auto& r : ranges) {
      body += fmt::format(
          "<rect x=\"{:.0f}\" y=\"{:.1f}\" width=\"10\" height=\"10\" fill=\"{}\"/>"
          "<text x=\"{:.0f}\" y=\"{:.1f}\" font-family=\"monospace\" font-size=\"11\" "
          "xml:space=\"preserve\">{}</text>\n",
          k_label, y + 2, pool_colour(r.pool), k_label + 16, y + 11, xml_escape(range_line(r)));
      y += k_line;
    }
    for (const auto& line : smt_lines(in, l, node)) {
      body +=
          fmt::format("<text x=\"{:.0f}\" y=\"{:.1f}\" font-size=\"11\" fill=\"{}\">{}</text>\n",
                      k_label + 16, y + 11, pool_colour(Pool::Measurement), xml_escape(line));
      y += k_line;
    }
    y += 8;
  }
  double lx = k_label;
  // Legend entries sit 140 apart on one row below the last node.
  for (Pool p : {Pool::Housekeeping, Pool::Load, Pool::Measurement}) {
    body += fmt::format(
        "<rect x=\"{:.0f}\" y=\"{:.1f}\" width=\"14\" height=\"14\" fill=\"{}\"/>"
        "<text x=\"{:.0f}\" y=\"{:.1f}\">{}</text>\n",
        lx, y + 4, pool_colour(p), lx + 20, y + 16, pool_name(p));
    lx += 140;
  }
  // 70 + 1000 + 20 = 1090 units wide. The height adds 30 below the legend row.
  const double width = k_label + k_width + 20;
  const double height = y + 30;
  // The header is built last because the height is known only once `body` is laid out. Arguments 0
  // and 1 are reused for the viewBox.
  return fmt::format(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" "
             "viewBox=\"0 0 {0:.0f} {1:.0f}\" font-family=\"sans-serif\" font-size=\"12\">\n"
             "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
             "<text x=\"10\" y=\"20\" font-size=\"14\">{2}</text>\n",
             width, height,
             xml_escape(
                 fmt::format("Placement: {} (topology from {})", in.title, in.topology_source))) +
         body + "</svg>\n";
}

// Each profile variant supplies `placement` and `name` through std::visit. The steps run in order
// because siblings need the topology and the pools need both. Any failure returns that step's
// error text unchanged.
std::expected<PlacementMapInput, std::string> placement_map_for_profile(
    std::string_view profile_text, const std::vector<PlannedPod>& pods, const fs::path& cpu_sysfs) {
  auto profile = parse_profile(profile_text);
  if (!profile)
    return std::unexpected(profile.error());
  PlacementMapInput in;
  const PlacementConfig placement = std::visit([](const auto& p) { return p.placement; }, *profile);
  in.title = std::visit([](const auto& p) { return p.name; }, *profile);
  auto topology = resolve_topology({placement.topology_snapshot}, placement.cpuset_limit);
  if (!topology)
    return std::unexpected(topology.error());
  in.topology = std::move(*topology);
  // The source label depends only on whether the profile names a topology snapshot.
  in.topology_source = placement.topology_snapshot ? "snapshot" : "sysfs";
  auto siblings = placement_smt_siblings(placement, in.topology, cpu_sysfs);
  if (!siblings)
    return std::unexpected(siblings.error());
  in.siblings = std::move(*siblings);
  auto pools = compute_pools_for_strategy(placement.strategy, in.topology, placement.scale_pct,
                                          placement.hk_per_numa_min, in.siblings);
  if (!pools)
    return std::unexpected(pools.error());
  in.pools = std::move(*pools);
  in.pods = map_pods_from_planned(pods);
  return in;
}

// Copies the stage's computed topology and pools instead of recomputing them. Pod i gets
// assignments[pod_assignment[i]], so pod_assignment needs a valid index for every manifest pod.
// With a snapshot that has no smtSiblings, `siblings` stays empty and no SMT lines appear.
std::expected<PlacementMapInput, std::string> placement_map_for_stage(
    const StagePlacement& placement, const fs::path& cpu_sysfs) {
  PlacementMapInput in;
  in.title = placement.profile_name;
  in.topology_source = placement.topology_source;
  in.topology = placement.topology;
  in.pools = placement.pools;
  for (std::size_t i = 0; i < placement.manifest.pods.size(); ++i) {
    const CpuAssignment& a = placement.assignments[placement.pod_assignment[i]];
    in.pods.push_back({placement.manifest.pods[i].pod_name, a.load_cpus, a.measurement_cpus});
  }
  // Both sibling readers receive the measurement CPUs sorted.
  const shared::CpuSet measurement = sorted_copy(in.pools.measurement);
  if (placement.topology_source == "sysfs") {
    in.siblings = read_smt_siblings(cpu_sysfs, measurement);
  } else if (placement.smt_siblings) {
    auto siblings = smt_siblings_from_snapshot(*placement.smt_siblings, measurement);
    if (!siblings)
      return std::unexpected(siblings.error());
    in.siblings = std::move(*siblings);
  }
  return in;
}

}  // namespace tarnwell::system

namespace tarnwell::system {

// Reads the profile file a second time and uses the default cpu sysfs path. Read and input
// failures print one error line and return 1.
int32_t emit_placement_map(const std::filesystem::path& profile_path,
                           const std::vector<PlannedPod>& pods, bool text,
                           const std::optional<std::string>& svg_path,
                           const std::function<void(std::string_view)>& err) {
  auto profile = shared::read_file(profile_path);
  if (!profile) {
    err(fmt::format("Error: placement map: cannot read profile '{}': {}\n", profile_path.string(),
                    profile.error()));
    return 1;
  }
  auto input = placement_map_for_profile(*profile, pods);
  if (!input) {
    err(fmt::format("Error: placement map: {}\n", input.error()));
    return 1;
  }
  return emit_placement_map_input(*input, text, svg_path, err);
}

// Requires i < args.size(). Only --placement-svg advances `i`, past its value; true means the
// argument was consumed.
std::expected<bool, std::string> take_placement_map_option(const std::vector<std::string>& args,
                                                           std::size_t& i,
                                                           PlacementMapOptions& options) {
  if (args[i] == "--placement-map") {
    options.text = true;
    return true;
  }
  if (args[i] != "--placement-svg")
    return false;
  if (i + 1 >= args.size())
    return std::unexpected("--placement-svg requires a value.");
  options.svg_path = args[++i];
  return true;
}

int32_t emit_placement_map_input(const PlacementMapInput& input, bool text,
                                 const std::optional<std::string>& svg_path,
                                 const std::function<void(std::string_view)>& err) {
  // The text map goes through `err` before the SVG is attempted, so it is still printed when the
  // write fails.
  if (text)
    err(format_placement_map(input));
  if (svg_path) {
    if (auto written = shared::write_file_atomic(*svg_path, placement_map_svg(input)); !written) {
      err(fmt::format("Error: placement map: cannot write '{}': {}\n", *svg_path, written.error()));
      return 1;
    }
  }
  return 0;
}

}  // namespace tarnwell::system
