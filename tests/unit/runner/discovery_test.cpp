/*
 * Tests config discovery against real directory trees built in temporary directories. The trees
 * check which files count as configs, how several roots are merged, and how runner directories map
 * to suite names. They also check the order of candidate config directories, filtering by trace
 * suite and finding the tarnwell executable. Paths are compared relative to the tree's base, so
 * the temporary location never matters, and each list is checked in its exact order.
 */
#include "runner_impl/test_runner/discovery.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::runner_impl::test_runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates parent directories as needed. The body is a minimal YAML document, and the tests never
// depend on it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "env: []\n";
}

// Works lexically and never touches the filesystem, so links are not resolved.
std::vector<std::string> relative_to(const fs::path& base, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    out.push_back(fs::path(p).lexically_relative(base).string());
  return out;
}

// A tree with nested directories, look-alike extensions and a link back to the top.
class ConfigTree : public ::testing::Test {
 protected:
  // Only lower-case .yaml and .yml names with a stem should count. x.YAML, the bare .yaml and
  // notes.txt are decoys, and sub/loop points back at the root.
  void SetUp() override {
    touch(root() / "b.yaml");
    touch(root() / "a.yml");
    touch(root() / "x.YAML");
    touch(root() / "notes.txt");
    touch(root() / ".yaml");
    touch(root() / "sub" / "deeper" / "c.yaml");
    touch(root() / "sub" / "trace_d.yaml");
    fs::create_directory_symlink(root(), root() / "sub" / "loop");
  }
  fs::path root() const { return m_tmp.path() / "examples"; }
  testing::TempDir m_tmp;
};

// Each file appears once, sorted by path, although the loop could reach the root again.
TEST_F(ConfigTree, CollectsOnlyYamlAndYmlSortedAndSurvivesALinkLoop) {
  EXPECT_THAT(relative_to(root(), collect_yaml_files(root())),
              ElementsAre("a.yml", "b.yaml", "sub/deeper/c.yaml", "sub/trace_d.yaml"));
}

// Lists files of any extension but nothing reached through sub/loop. The order is not promised,
// hence the sort.
TEST_F(ConfigTree, WalkdirListsEveryNonDirectoryEntry) {
  std::vector<std::string> all;
  for (const auto& p : walkdir(root()))
    all.push_back(p.lexically_relative(root()).string());
  std::sort(all.begin(), all.end());
  EXPECT_THAT(all, ElementsAre(".yaml", "a.yml", "b.yaml", "notes.txt", "sub/deeper/c.yaml",
                               "sub/trace_d.yaml", "x.YAML"));
  // A missing directory yields an empty list rather than an error.
  EXPECT_THAT(walkdir(m_tmp.path() / "missing"), IsEmpty());
}

TEST_F(ConfigTree, CollectConfigsMergesOverlappingDirectoriesWithoutDuplicates) {
  fs::remove(root() / "sub" / "loop");  // through the link, sub/ would reach the top again
  // sub is given before its parent and one directory does not exist. The result is still each file
  // once, in sorted order.
  const auto merged = collect_configs({root() / "sub", root(), m_tmp.path() / "missing"});
  EXPECT_THAT(relative_to(root(), merged),
              ElementsAre("a.yml", "b.yaml", "sub/deeper/c.yaml", "sub/trace_d.yaml"));
}

// Suite names turn hyphens into underscores. Directories whose examples hold no counted file are
// reported as skipped under that converted name. Directories without test_config_examples and
// loose files are neither suites nor skipped.
TEST(DiscoverAllRunnerConfigs, HyphensBecomeUnderscoresAndEmptySuitesAreSkipped) {
  testing::TempDir tmp;
  const fs::path base = tmp.path();
  touch(base / "stress-ng" / "test_config_examples" / "s.yml");
  touch(base / "rteval" / "test_config_examples" / "nested" / "r.yaml");
  touch(base / "only-upper" / "test_config_examples" / "x.YAML");
  fs::create_directories(base / "empty" / "test_config_examples");
  touch(base / "no_examples" / "configs" / "n.yaml");
  touch(base / "loose.yaml");

  const DiscoveredSuites found = discover_all_runner_configs(base);
  ASSERT_EQ(found.suites.size(), 2u);
  EXPECT_THAT(relative_to(base, found.suites.at("rteval")),
              ElementsAre("rteval/test_config_examples/nested/r.yaml"));
  EXPECT_THAT(relative_to(base, found.suites.at("stress_ng")),
              ElementsAre("stress-ng/test_config_examples/s.yml"));
  EXPECT_THAT(found.skipped, ElementsAre("empty", "only_upper"));

  // A base that is a file yields nothing and reports nothing.
  const DiscoveredSuites none = discover_all_runner_configs(base / "loose.yaml");
  EXPECT_TRUE(none.suites.empty());
  EXPECT_THAT(none.skipped, IsEmpty());
}

TEST(ResolveConfigDirsForRunner, GivenDirThenBuildTreeThenInstalledKeepingOnlyDistinctOnes) {
  testing::TempDir tmp;
  const fs::path exe_dir = tmp.path() / "build";
  const fs::path build_examples =
      tmp.path() / "examples" / "runner" / "stress-ng" / "test_config_examples";
  fs::create_directories(exe_dir);
  fs::create_directories(build_examples);
  const fs::path mine = tmp.path() / "mine";
  fs::create_directories(mine);
  const fs::path installed = tmp.path() / "installed";
  const fs::path installed_examples = installed / "stress-ng" / "test_config_examples";
  fs::create_directories(installed_examples);
  const auto resolve = [&](std::string_view runner, const std::optional<fs::path>& config_dir,
                           const fs::path& exe) {
    return resolve_config_dirs_for_runner(runner, config_dir, exe, installed);
  };

  // The order is the given directory, then the build tree beside the executable's parent, then the
  // installed tree. stress_ng maps to the stress-ng directory.
  EXPECT_THAT(resolve("stress_ng", mine, exe_dir),
              ElementsAre(mine, build_examples, installed_examples));
  // The same directory reached twice is searched once; a missing one is dropped.
  EXPECT_THAT(resolve("stress_ng", build_examples, exe_dir),
              ElementsAre(build_examples, installed_examples));
  EXPECT_THAT(resolve("stress_ng", installed_examples, exe_dir),
              ElementsAre(installed_examples, build_examples));
  EXPECT_THAT(resolve("stress_ng", tmp.path() / "absent", exe_dir),
              ElementsAre(build_examples, installed_examples));
  // With no directory given and none existing for the runner, the result is empty.
  EXPECT_THAT(resolve("rteval", std::nullopt, exe_dir), IsEmpty());

  // Relative executable directories: the parent of "build" and of "." is the working directory.
  const fs::path old_cwd = fs::current_path();
  // Changes the working directory of the whole process, so it is restored below. The expected path
  // stays relative, not made absolute.
  fs::current_path(tmp.path());
  const fs::path relative = fs::path("examples/runner/stress-ng/test_config_examples");
  for (const char* dir : {"build", "."})
    EXPECT_THAT(resolve("stress_ng", std::nullopt, dir), ElementsAre(relative, installed_examples))
        << dir;
  fs::current_path(old_cwd);
}

// trace keeps files whose own name matches, so a trace directory alone does not count. non-trace
// keeps the rest in input order. all, an upper-case TRACE and an empty name return the input
// unchanged.
TEST(FilterConfigsBySuite, TraceNamesAreMatchedOnTheFileNameOnly) {
  const std::vector<std::string> configs = {"/e/trace_dir/plain.yaml", "/e/trace_min.yaml",
                                            "/e/hist-trace_x.yml", "/e/tracing.yaml"};
  struct Case {
    const char* suite;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"trace", {"/e/trace_min.yaml", "/e/hist-trace_x.yml"}},
      {"non-trace", {"/e/trace_dir/plain.yaml", "/e/tracing.yaml"}},
      {"all", configs},
      {"TRACE", configs},
      {"", configs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filter_configs_by_suite(configs, c.suite), c.expected) << "suite " << c.suite;
}

// A directory named tarnwell is passed over for tarnwell.exe. A link to a regular file counts and
// wins over tarnwell.exe. A dangling link counts as nothing.
TEST(TarnwellInDir, PrefersTarnwellOverExeAndCountsOnlyRegularFiles) {
  testing::TempDir tmp;
  const fs::path d = tmp.path();
  EXPECT_EQ(tarnwell_in_dir(d), std::nullopt);
  fs::create_directory(d / "tarnwell");  // a directory does not count
  touch(d / "tarnwell.exe");
  EXPECT_EQ(tarnwell_in_dir(d), d / "tarnwell.exe");

  const fs::path other = d / "other";
  touch(d / "real" / "binary");
  fs::create_directories(other);
  fs::create_symlink(d / "real" / "binary", other / "tarnwell");
  touch(other / "tarnwell.exe");
  EXPECT_EQ(tarnwell_in_dir(other), other / "tarnwell");

  fs::create_symlink(d / "real" / "gone", d / "real" / "tarnwell");  // dangling link
  EXPECT_EQ(tarnwell_in_dir(d / "real"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::runner_impl::test_runner
