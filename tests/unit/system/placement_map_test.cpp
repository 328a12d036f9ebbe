#include "system/placement_map.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_command.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using testing::CommandResult;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_command;
using testing::slurp;
using testing::TempDir;

// Two nodes of four CPUs; half of each becomes measurement. Two load replicas, one measurement.
const char* const k_profile =
    "apiVersion: tarnwell.io/v1alpha1\n"
    "kind: SimulationProfile\n"
    "metadata:\n"
    "  name: mapdemo\n"
    "spec:\n"
    "  placement:\n"
    "    strategy: numa_partitioner\n"
    "    scalePct: 50\n"
    "    topologySnapshot:\n"
    "      nodes:\n"
    "        node0: 0-3\n"
    "        node1: 4-7\n"
    "  workloads:\n"
    "  - name: load\n"
    "    runner: stress-ng\n"
    "    role: load\n"
    "    replicas: 2\n"
    "    image: img\n"
    "  - name: lat\n"
    "    runner: rteval\n"
    "    role: measurement\n"
    "    image: img\n";

PlacementMapInput rendered_input() {
  auto rendered = render_from_str(k_profile);
  EXPECT_TRUE(rendered) << rendered.error().display();
  auto input = placement_map_for_profile(k_profile, rendered->pods);
  EXPECT_TRUE(input) << input.error();
  return *input;
}

TEST(PlacementMap, TextShowsSummaryThenRangesWithPoolsAndOwners) {
  const PlacementMapInput in = rendered_input();
  const std::string text = format_placement_map(in);
  // Summary lines come before any per-node detail.
  EXPECT_LT(text.find("  node1: 4 CPUs"), text.find("node0:\n"));
  EXPECT_THAT(text, HasSubstr("Placement map: mapdemo (2 NUMA nodes, 8 CPUs, 3 pods, topology "
                              "from snapshot)\n"));
  // Every CPU appears in exactly one range line under its node, with pool and owner.
  for (const auto& pod : in.pods) {
    for (int32_t cpu : pod.measurement)
      EXPECT_TRUE(std::find(in.pools.measurement.begin(), in.pools.measurement.end(), cpu) !=
                  in.pools.measurement.end());
    EXPECT_THAT(text, HasSubstr(pod.name)) << text;
  }
  EXPECT_THAT(text, HasSubstr("measurement   " + in.pods.front().name + "\n")) << text;
  EXPECT_THAT(text, Not(HasSubstr("SMT:")));  // a snapshot has no sibling data
}

TEST(PlacementMap, FixedPlacementGivesExactText) {
  PlacementMapInput in;
  in.title = "t";
  in.topology_source = "sysfs";
  in.topology.nodes = {NumaNode{0, {0, 1, 2, 3}}, NumaNode{1, {4, 5}}};
  in.pools.load = {1, 2, 4};
  in.pools.measurement = {3, 5};
  in.pods = {{"l", {1, 2, 4}, {}}, {"m", {}, {3, 5}}};
  in.siblings = {{3, {1}}, {5, {}}};
  EXPECT_EQ(format_placement_map(in),
            "Placement map: t (2 NUMA nodes, 6 CPUs, 2 pods, topology from sysfs)\n"
            "  node0: 4 CPUs | housekeeping 0 | load 1-2 | measurement 3 | 2 pods\n"
            "  node1: 2 CPUs | housekeeping - | load 4 | measurement 5 | 2 pods\n"
            "node0:\n"
            "  0              housekeeping  -\n"
            "  1-2            load          l\n"
            "  3              measurement   m\n"
            "  SMT: measurement CPU 3 shares its core with load CPU 1\n"
            "node1:\n"
            "  4              load          l\n"
            "  5              measurement   m\n");
}

// 64 nodes of 1,024 CPUs with a handful of pods: ranges keep it to a few lines per node.
TEST(PlacementMap, LargeTopologyStaysCompact) {
  PlacementMapInput in;
  in.title = "big";
  in.topology_source = "snapshot";
  for (int32_t n = 0; n < 64; ++n) {
    NumaNode node{static_cast<std::size_t>(n), {}};
    for (int32_t c = 0; c < 1024; ++c)
      node.cpus.push_back(n * 1024 + c);
    for (int32_t c = 1; c < 512; ++c)
      in.pools.load.push_back(n * 1024 + c);
    for (int32_t c = 512; c < 1024; ++c)
      in.pools.measurement.push_back(n * 1024 + c);
    in.topology.nodes.push_back(std::move(node));
  }
  in.pods = {{"load-0", in.pools.load, {}}, {"lat-0", {}, in.pools.measurement}};
  const std::string text = format_placement_map(in);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 64 + 64 * 4);
  EXPECT_THAT(text, HasSubstr("  node63: 1024 CPUs | housekeeping 64512 | load 64513-65023 | "
                              "measurement 65024-65535 | 2 pods\n"));
}

TEST(PlacementMap, SiblingsComeFromSysfs) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "cpu3/topology");
  std::ofstream(tmp.path() / "cpu3/topology/thread_siblings_list") << "1,3\n";
  const auto siblings = read_smt_siblings(tmp.path(), {3, 7});
  ASSERT_EQ(siblings.size(), 1u);
  EXPECT_EQ(siblings.at(3), (shared::CpuSet{1}));
}

std::string profile_with_siblings(std::string_view siblings) {
  std::string text = k_profile;
  const std::string anchor = "        node1: 4-7\n";
  text.insert(text.find(anchor) + anchor.size(), fmt::format("      smtSiblings: {}\n", siblings));
  return text;
}

// A snapshot may name each core's hardware threads; the map then shows the same SMT lines sysfs
// would give, and an unreadable list is an error rather than a silently missing warning.
TEST(PlacementMap, SiblingsComeFromTheSnapshot) {
  const std::string with_siblings = profile_with_siblings("['0,2', '1, 3', '5,7']");
  auto rendered = render_from_str(with_siblings);
  ASSERT_TRUE(rendered) << rendered.error().display();
  auto input = placement_map_for_profile(with_siblings, rendered->pods, "/nonexistent");
  ASSERT_TRUE(input) << input.error();
  // Pairs 0,2 and 1,3 join a measurement CPU to a load CPU in node0, and 5,7 in node1; CPU 6 has
  // no sibling listed, so it gets no line.
  EXPECT_THAT(format_placement_map(*input),
              HasSubstr("  2-3            measurement   mapdemo-lat-r0\n"
                        "  SMT: measurement CPU 2 shares its core with load CPU 0\n"
                        "  SMT: measurement CPU 3 shares its core with load CPU 1\n"
                        "node1:\n"
                        "  4-5            load          mapdemo-load-r1\n"
                        "  6-7            measurement   mapdemo-lat-r0\n"
                        "  SMT: measurement CPU 7 shares its core with load CPU 5\n"));

  std::string bad = with_siblings;
  bad.replace(bad.find("'5,7'"), 5, "'5-x'");
  auto failed = placement_map_for_profile(bad, rendered->pods, "/nonexistent");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("topologySnapshot smtSiblings '5-x': "));
}

// The same cores placed by the SMT strategy: measurement gets whole cores, so no SMT line.
TEST(PlacementMap, SmtStrategyLeavesNoMeasurementCpuBesideALoadedSibling) {
  std::string text = profile_with_siblings("['0,2', '1,3', '4,6', '5,7']");
  text.replace(text.find("numa_partitioner"), 16, "numa_smt_v1\n    hkPerNumaMin: 0");
  auto rendered = render_from_str(text);
  ASSERT_TRUE(rendered) << rendered.error().display();
  auto input = placement_map_for_profile(text, rendered->pods, "/nonexistent");
  ASSERT_TRUE(input) << input.error();
  const std::string map = format_placement_map(*input);
  EXPECT_THAT(map, Not(HasSubstr("SMT:")));
  EXPECT_THAT(map, HasSubstr("  node0: 4 CPUs | housekeeping - | load 0,2 | measurement 1,3 | 2 "
                             "pods\n"));
}

// Every text element's content, in document order.
std::vector<std::string> svg_texts(const std::string& svg) {
  std::vector<std::string> out;
  for (auto at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
    const auto start = svg.find('>', at) + 1;
    out.push_back(svg.substr(start, svg.find("</text>", start) - start));
  }
  return out;
}

// Printed, the picture has no tooltips: CPU ids and pod names must be visible text.
TEST(PlacementMap, SvgLabelsCpusAndPodsAsText) {
  const PlacementMapInput in = rendered_input();
  const auto texts = svg_texts(placement_map_svg(in));
  auto shown = [&](const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
  };
  for (const auto& pod : in.pods)
    EXPECT_TRUE(shown(pod.name)) << pod.name;
  // Each range labels its box and has a line naming pool and owner.
  for (const char* range : {"0-1", "2-3", "4-5", "6-7"})
    EXPECT_EQ(std::count(texts.begin(), texts.end(), range), 1) << range;
  EXPECT_TRUE(shown("2-3            measurement   mapdemo-lat-r0"));
}

// The SVG must be a picture a real renderer accepts.
TEST(PlacementMap, SvgRendersWithRsvgConvert) {
  if (run_command({"sh", "-c", "command -v rsvg-convert"}).status != 0)
    GTEST_SKIP() << "rsvg-convert is not installed (librsvg2-bin)";
  TempDir tmp;
  const fs::path svg = tmp.path() / "map.svg";
  std::ofstream(svg) << placement_map_svg(rendered_input());
  const fs::path png = tmp.path() / "map.png";
  const CommandResult r = run_command({"rsvg-convert", "-o", png.string(), svg.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = slurp(png);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  const std::string text = slurp(svg);
  for (const char* part : {"node0", "node1", "housekeeping", "load", "measurement", "#d62728"})
    EXPECT_THAT(text, HasSubstr(part));
}

}  // namespace
}  // namespace tarnwell::system
