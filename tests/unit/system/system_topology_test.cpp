/*
 * Tests the NUMA topology helpers. They cover parsing node names of the form node<N>, turning a
 * name-to-cpulist snapshot into a NumaTopology sorted by numeric id, and narrowing a topology to a
 * cpuset limit. They also cover reading a fabricated sysfs node tree and resolve_topology_at,
 * which takes the first present snapshot candidate or falls back to sysfs, then applies the limit.
 * Most cases compare exact values and error strings. The last test reads the host's own tree when
 * there is one.
 */
#include "system/system_topology.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/cpu.hpp"
#include "support/run_command.hpp"

namespace tarnwell::system {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Cpus = std::vector<int32_t>;

// Wraps a node list without sorting it, so expected values must already be in ascending id order.
NumaTopology topo(std::vector<NumaNode> nodes) {
  return NumaTopology{std::move(nodes)};
}

TEST(ParseNodeId, AcceptsNodeAndDecimalOnly) {
  struct Case {
    std::string name;
    std::optional<std::size_t> id;
  };
  // A '+' sign and leading zeros are accepted, but a '-' sign, a doubled sign, trailing text, a
  // space, a capital N and an id too large for size_t are all refused.
  const Case cases[] = {
      {"node0", 0},    {"node7", 7},
      {"node+7", 7},   {"node007", 7},
      {"node", {}},    {"nodeX", {}},
      {"node-1", {}},  {"node+", {}},
      {"cpu0", {}},    {"node1a", {}},
      {"node++1", {}}, {"Node1", {}},
      {"node 1", {}},  {"node99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = parse_node_id(c.name);
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error(), "invalid node name '" + c.name + "'; expected format 'node<N>'");
    }
  }
}

TEST(ParseTopologySnapshot, SortsByParsedIdKeepingEqualIdsInMapOrder) {
  // The map itself already orders node0 before node1, whatever order the initializer uses.
  auto two = parse_topology_snapshot({{"node1", "4-7"}, {"node0", "0-3"}});
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(*two, topo({{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}}));

  // Map order is byte order (node10 before node2); the result is numeric.
  auto numeric = parse_topology_snapshot({{"node2", "2"}, {"node10", "10"}});
  ASSERT_TRUE(numeric.has_value()) << numeric.error();
  EXPECT_EQ(*numeric, topo({{2, {2}}, {10, {10}}}));
}

TEST(ParseTopologySnapshot, ReportsTheFirstBadEntry) {
  struct Case {
    TopologySnapshot snapshot;
    std::string error;
  };
  // " , " has no tokens and counts as empty. A reversed range gets its own message, and 70000 is
  // over the 65536 maximum. node01 is checked before node1, so the duplicate id 1 is reported at
  // node1. In the last case node10 precedes node2 in map order, so the shared cpu 1 is blamed on
  // node2.
  const Case cases[] = {
      {{}, "topologySnapshot.nodes must not be empty"},
      {{{"numa0", "0-3"}}, "invalid node name 'numa0'; expected format 'node<N>'"},
      {{{"node0", ""}}, "topologySnapshot node0: cpu list is empty"},
      {{{"node0", " , "}}, "topologySnapshot node0: cpu list is empty"},
      {{{"node0", "3-1"}},
       "topologySnapshot node0: range 3-1 is reversed, so the cpu list is empty; write the lower "
       "CPU first"},
      {{{"node0", " 7 - 4 ,"}},
       "topologySnapshot node0: range 7 - 4 is reversed, so the cpu list is empty; write the "
       "lower CPU first"},
      {{{"node0", "0-x"}}, "topologySnapshot node0: Invalid CPU token: 0-x"},
      {{{"node3", "70000"}}, "topologySnapshot node3: CPU id 70000 exceeds maximum (65536)"},
      // Map order: node0 is looked at before node1.
      {{{"node1", "zz"}, {"node0", ""}}, "topologySnapshot node0: cpu list is empty"},
      // One node listed twice, or one CPU in two nodes, would give load and measurement pods
      // the same CPU. Map order: node01 is looked at before node1.
      {{{"node1", "1"}, {"node01", "8"}},
       "topologySnapshot node1: node 1 is also listed as node01"},
      {{{"node0", "0-7"}, {"node1", "4-11"}},
       "topologySnapshot node1: cpu 4 is also listed in node0"},
      {{{"node0", "5"}, {"node2", "0-1"}, {"node10", "1"}},
       "topologySnapshot node2: cpu 1 is also listed in node10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = parse_topology_snapshot(c.snapshot);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(FilterByCpuset, KeepsLimitedCpusAndDropsEmptiedNodes) {
  const NumaTopology two = topo({{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}});
  struct Case {
    std::string limit;
    std::optional<NumaTopology> expected;
    std::string error;
  };
  // "*" keeps everything, even with surrounding white space, but "*" mixed with ids is a parse
  // error. Ids outside every node are ignored, so "5,100-200" keeps only cpu 5 in node 1. An empty
  // limit or one that matches nothing is an error, not an empty topology.
  const Case cases[] = {
      {"*", two, ""},
      {"  * \n", two, ""},
      {"2-5", topo({{0, {2, 3}}, {1, {4, 5}}}), ""},
      {"5,100-200", topo({{1, {5}}}), ""},  // CPUs of no node are ignored; ids are kept
      {"100-200", std::nullopt, "cpusetLimit filtered out all CPUs; no NUMA nodes remain"},
      {"", std::nullopt, "cpusetLimit filtered out all CPUs; no NUMA nodes remain"},
      {"x", std::nullopt, "cpusetLimit parse error: Invalid CPU token: x"},
      {"*,1", std::nullopt, "cpusetLimit parse error: Invalid CPU token: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit '" + c.limit + "'");
    auto result = filter_by_cpuset(two, c.limit);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A fabricated /sys/devices/system/node tree.
class SysfsTree : public ::testing::Test {
 protected:
  // Creates a node directory holding a cpulist file with the given text.
  void node(const std::string& name, const std::string& cpulist) {
    fs::create_directories(dir.path() / name);
    std::ofstream(dir.path() / name / "cpulist") << cpulist;
  }
  // Writes a plain file directly in the tree root, as sysfs does for online and possible.
  void file(const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name) << content;
  }
  std::string root() const { return dir.path().string(); }

  testing::TempDir dir;
};

// Plain files, the power directory and nodeX are all skipped. node2's empty cpulist marks a
// memory-only node, which is dropped. node10 ends up last by number.
TEST_F(SysfsTree, ReadsNodesSkippingFilesMemoryOnlyNodesAndOtherEntries) {
  node("node1", "4-7\n");
  node("node0", "0-3\n");
  node("node2", "\n");  // memory-only
  node("node10", "8,10\n");
  file("online", "0-2,10\n");
  file("possible", "0-15\n");
  file("has_cpu", "0-1,10\n");
  fs::create_directories(dir.path() / "power");
  fs::create_directories(dir.path() / "nodeX");  // not a node name: skipped, never read

  auto result = read_topology_from_sysfs_path(dir.path());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, topo({{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}, {10, {8, 10}}}));
}

TEST_F(SysfsTree, ReportsUnreadableAndInvalidCpulists) {
  node("node0", "0-3\n");
  // A node directory without a cpulist is a hard error, not a skipped node, and the message
  // carries the full file path.
  fs::create_directories(dir.path() / "node4");  // no cpulist inside
  auto missing = read_topology_from_sysfs_path(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot read " + root() + "/node4/cpulist: No such file or directory");

  // A parse error names the node and the cpulist, not the full path.
  node("node4", "0-3-5\n");
  auto invalid = read_topology_from_sysfs_path(dir.path());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "node4 cpulist: Invalid CPU range: 0-3-5");
}

TEST_F(SysfsTree, EmptyMissingOrMemoryOnlyTreesHaveNoNodes) {
  file("online", "0\n");
  // The only node is memory-only, so no nodes remain.
  node("node0", "");
  auto none = read_topology_from_sysfs_path(dir.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no NUMA nodes found in " + root());

  auto absent = read_topology_from_sysfs_path(dir.path() / "missing");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(),
            "cannot read NUMA topology from " + root() + "/missing: No such file or directory");

  // resolve_topology wraps sysfs failures.
  auto resolved = resolve_topology_at({std::nullopt}, std::nullopt, dir.path());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "sysfs read failed: no NUMA nodes found in " + root());
}

TEST_F(SysfsTree, UnreadableCpulistNamesTheFile) {
  // A directory where the file should be cannot be read, whoever runs the test.
  node("node0", "0-3\n");
  // A directory where cpulist should be makes the read fail with "Is a directory".
  fs::create_directories(dir.path() / "node1" / "cpulist");
  auto result = read_topology_from_sysfs_path(dir.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "cannot read " + root() + "/node1/cpulist: Is a directory");
}

TEST_F(SysfsTree, ResolveUsesTheFirstPresentCandidateThenTheLimit) {
  node("node0", "0-3\n");
  const TopologySnapshot second{{"node5", "20-21"}};
  const TopologySnapshot invalid{{"bogus", "1"}};

  // The nullopt candidate is skipped and the second snapshot is used, so the sysfs node0 is
  // ignored.
  auto only_second = resolve_topology_at({std::nullopt, second}, std::nullopt, dir.path());
  ASSERT_TRUE(only_second.has_value()) << only_second.error();
  EXPECT_EQ(*only_second, topo({{5, {20, 21}}}));

  // An invalid later candidate is never looked at.
  auto first_wins = resolve_topology_at({second, invalid}, std::string("21"), dir.path());
  ASSERT_TRUE(first_wins.has_value()) << first_wins.error();
  // The limit "21" is applied after the snapshot is chosen, leaving one of its two CPUs.
  EXPECT_EQ(*first_wins, topo({{5, {21}}}));

  // An invalid first candidate stops resolution, and its error is returned without the sysfs
  // prefix.
  auto bad_first = resolve_topology_at({invalid, second}, std::nullopt, dir.path());
  ASSERT_FALSE(bad_first.has_value());
  EXPECT_EQ(bad_first.error(), "invalid node name 'bogus'; expected format 'node<N>'");

  // With no candidates, sysfs node0 (0-3) is read and then limited to cpus 1 and 2.
  auto from_sysfs = resolve_topology_at({}, std::string("1-2"), dir.path());
  ASSERT_TRUE(from_sysfs.has_value()) << from_sysfs.error();
  EXPECT_EQ(*from_sysfs, topo({{0, {1, 2}}}));

  // A bad limit fails even when the chosen candidate is valid.
  auto limit_error = resolve_topology_at({second}, std::string("x"), dir.path());
  ASSERT_FALSE(limit_error.has_value());
  EXPECT_EQ(limit_error.error(), "cpusetLimit parse error: Invalid CPU token: x");
}

// The host's own tree: every node it reports is a real node directory with that cpulist.
TEST(HostSysfs, ReadsTheRealNodeTree) {
  if (!fs::exists(k_sysfs_node_path))
    GTEST_SKIP() << "no NUMA sysfs on this host";
  // With no candidates and no limit, the host's k_sysfs_node_path tree is read.
  auto result = resolve_topology({}, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_FALSE(result->nodes.empty());
  std::size_t cpus = 0;
  for (const NumaNode& node : result->nodes) {
    ASSERT_FALSE(node.cpus.empty());
    EXPECT_TRUE(std::is_sorted(node.cpus.begin(), node.cpus.end()));
    // Rereads each node's cpulist on its own, so the check does not go through the code under
    // test's directory walk.
    std::ifstream in(fs::path(k_sysfs_node_path) / ("node" + std::to_string(node.id)) / "cpulist");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "node" << node.id;
    auto listed = shared::parse_cpu_list(line);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(node.cpus, *listed) << "node" << node.id;
    cpus += node.cpus.size();
  }
  // The CPUs across all nodes cannot exceed the number of configured processors.
  EXPECT_LE(cpus, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_TRUE(std::is_sorted(result->nodes.begin(), result->nodes.end(),
                             [](const NumaNode& a, const NumaNode& b) { return a.id < b.id; }));
}

}  // namespace
}  // namespace tarnwell::system
