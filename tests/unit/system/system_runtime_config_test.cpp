/*
 * Tests reading the runtime config from YAML text or a file into RuntimeConfig, and apply_slide,
 * which rotates CPU pools by that config. Empty text, empty sections and a missing file all yield
 * the default RuntimeConfig. Malformed YAML, duplicate keys, wrong types and negative counts are
 * ProfileParse errors, while out-of-range or inconsistent values are ProfileValidation errors.
 * Messages carry the failing key's path.
 */
#include "system/system_runtime_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/config_files.hpp"
#include "support/run_command.hpp"

namespace tarnwell::system {
namespace {

using Kind = SystemRenderError::Kind;

TEST(RuntimeConfig, ReadsOverridesAndDefaults) {
  auto full = parse_runtime_config_str(
      "topology:\n"
      "  source: snapshot\n"
      "  snapshot:\n"
      "    nodes:\n"
      "      node1: 4-7\n"
      "      node0: 0-3\n"
      "    smtSiblings: ['0,4', '1,5']\n"
      "placement:\n"
      "  scalePct: 100\n"
      "  hkPerNuma: 2\n"
      "  hkPerNumaMin: 9\n"  // not this file's key: ignored
      "  slide: {enabled: true, step: 2, offset: 3}\n"
      "unknown: [1, 2]\n");
  ASSERT_TRUE(full) << full.error().display();
  // Snapshot nodes come out sorted by name even though node1 was listed first, and the unknown
  // top-level key is ignored.
  EXPECT_EQ(*full,
            (RuntimeConfig{2, 100, 3, 2, true, TopologySnapshot{{"node0", "0-3"}, {"node1", "4-7"}},
                           true, std::vector<std::string>{"0,4", "1,5"}}));

  for (const char* text : {"", "{}\n", "placement: {}\n", "topology:\n  source: sysfs\n"}) {
    SCOPED_TRACE(text);
    auto defaults = parse_runtime_config_str(text);
    ASSERT_TRUE(defaults) << defaults.error().display();
    EXPECT_EQ(*defaults, RuntimeConfig{});
  }
  // Enabling the slide alone gives a step of 1 and an offset of 0.
  auto only_enabled = parse_runtime_config_str("placement:\n  slide:\n    enabled: true\n");
  ASSERT_TRUE(only_enabled);
  EXPECT_EQ(only_enabled->slide_step, 1u);
  EXPECT_EQ(only_enabled->slide_offset, 0u);
}

TEST(RuntimeConfig, Errors) {
  struct Case {
    const char* text;
    Kind kind;
    std::string message;  // a prefix
  };
  // Messages are checked as prefixes. The topology source is case-sensitive, and with a bad
  // scalePct and a bad source together, the scalePct error is the one reported.
  for (const Case& c : std::vector<Case>{
           {"placement:\n  scalePct: 101\n", Kind::ProfileValidation,
            "scalePct must be 0..100, got 101"},
           {"placement:\n  scalePct: -1\n", Kind::ProfileValidation,
            "scalePct must be 0..100, got -1"},
           {"topology:\n  source: Snapshot\n", Kind::ProfileValidation,
            "unknown topology source 'Snapshot'; expected 'sysfs' or 'snapshot'"},
           {"topology:\n  source: snapshot\n  snapshot: {}\n", Kind::ProfileValidation,
            "topology source is 'snapshot' but no snapshot.nodes provided"},
           {"topology:\n  source: snapshot\n", Kind::ProfileValidation,
            "topology source is 'snapshot' but no snapshot.nodes provided"},
           {"placement:\n  scalePct: 200\ntopology:\n  source: x\n", Kind::ProfileValidation,
            "scalePct must be 0..100, got 200"},
           {"placement:\n  scalePct: 1\n  scalePct: 2\n", Kind::ProfileParse,
            "runtime config: duplicate field `scalePct`"},
           {"placement:\n  hkPerNuma: -1\n", Kind::ProfileParse,
            "runtime config: placement.hkPerNuma: invalid value: integer `-1`"},
           {"placement:\n  slide:\n    enabled: 'yes'\n", Kind::ProfileParse,
            "runtime config: placement.slide.enabled: invalid type: string, expected a boolean"},
           {"- a\n", Kind::ProfileParse, "runtime config: invalid type: sequence"},
           {"topology:\n  snapshot:\n    nodes: {node0: 0-3}\n    smtSiblings: 0-3\n",
            Kind::ProfileParse, "runtime config: topology.snapshot.smtSiblings: invalid type"},
           {"placement: [\n", Kind::ProfileParse, "runtime config: "},
       }) {
    SCOPED_TRACE(c.text);
    auto config = parse_runtime_config_str(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, c.kind);
    EXPECT_TRUE(config.error().message.starts_with(c.message)) << config.error().message;
  }
}

TEST(RuntimeConfig, FileMissingGivesDefaultsUnreadableIsAnIoError) {
  tarnwell::testing::TempDir tmp;
  auto missing = parse_runtime_config(tmp.path() / "system.yaml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, RuntimeConfig{});
  // A missing file means defaults, but a path that exists and cannot be read as a file is an Io
  // error.
  auto directory = parse_runtime_config(tmp.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, Kind::Io);
  EXPECT_EQ(directory.error().message,
            "cannot read runtime config '" + tmp.path().string() + "': Is a directory");
  tarnwell::testing::write(tmp.path() / "s.yaml", "placement:\n  scalePct: 7\n");
  auto file = parse_runtime_config(tmp.path() / "s.yaml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->scale_pct, 7);
}

// Each pool is rotated left by (step × offset) mod its own length, and a disabled slide leaves
// both alone. In the SIZE_MAX case the exact product is used: SIZE_MAX mod 4 is 3, and 3 × 3 mod 4
// is 1, so load moves one place; SIZE_MAX mod 3 is 0, so measurement stays.
TEST(RuntimeConfig, SlideRotatesEachPoolByItsOwnLength) {
  struct Case {
    bool enabled;
    std::size_t step, offset;
    std::vector<int32_t> load, measurement;
  };
  for (const Case& c : std::vector<Case>{
           {true, 2, 3, {6, 7, 4, 5}, {8, 9, 10}},  // shift 6: 6 mod 4 = 2, 6 mod 3 = 0
           {true, 1, 1, {5, 6, 7, 4}, {9, 10, 8}},
           {true, 1, 0, {4, 5, 6, 7}, {8, 9, 10}},
           {false, 3, 5, {4, 5, 6, 7}, {8, 9, 10}},
           {true, SIZE_MAX, SIZE_MAX, {5, 6, 7, 4}, {8, 9, 10}},  // no overflow of step x offset
       }) {
    SCOPED_TRACE(::testing::Message() << c.enabled << " " << c.step << " " << c.offset);
    CpuPools pools{{4, 5, 6, 7}, {8, 9, 10}};
    RuntimeConfig config;
    config.slide_enabled = c.enabled;
    config.slide_step = c.step;
    config.slide_offset = c.offset;
    apply_slide(pools, config);
    EXPECT_EQ(pools.load, c.load);
    EXPECT_EQ(pools.measurement, c.measurement);
  }
  CpuPools empty{{}, {1}};
  RuntimeConfig config;
  config.slide_enabled = true;
  config.slide_offset = 5;
  // An empty load pool is left empty, and a one-CPU pool cannot move whatever the offset.
  apply_slide(empty, config);
  EXPECT_EQ(empty, (CpuPools{{}, {1}}));

  // An SMT placement's measurement pool moves by whole cores (offset 5 of 2 cores is 1 core).
  CpuPools smt{{0, 4}, {1, 5, 2, 6}, {{1, 5}, {2, 6}}};
  // The load pool still rotates by single CPUs: offset 5 mod 2 CPUs is 1, turning {0,4} into
  // {4,0}.
  apply_slide(smt, config);
  EXPECT_EQ(smt, (CpuPools{{4, 0}, {2, 6, 1, 5}, {{2, 6}, {1, 5}}}));
}

}  // namespace
}  // namespace tarnwell::system
