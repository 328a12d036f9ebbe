// An install under any prefix runs on its own data: the binary finds the examples, the registry
// templates and the sequence directory in ../share/tarnwell beside its bin/, not in the source tree
// it was built from nor in /usr/share.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

// The version in the top-level project() call, read the way scripts/build-image.sh reads it.
std::string project_version() {
  std::ifstream in(fs::path(TARNWELL_SOURCE_DIR) / "CMakeLists.txt");
  const std::string marker = "project(tarnwell VERSION ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(marker, 0) == 0)
      return line.substr(marker.size(), line.find(' ', marker.size()) - marker.size());
  }
  return "";
}

class InstallPrefix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_prefix = std::make_unique<TempDir>();
    s_install = run_command(
        {TARNWELL_CMAKE, "--install", TARNWELL_BUILD_DIR, "--prefix", s_prefix->path().string()});
  }
  static void TearDownTestSuite() { s_prefix.reset(); }

  void SetUp() override { ASSERT_EQ(s_install.status, 0) << s_install.out << s_install.err; }

  static fs::path prefix() { return s_prefix->path(); }
  static fs::path data() { return prefix() / "share/tarnwell"; }

  // The installed binary, with no variable that points it at a data directory.
  static CommandResult run_installed(std::vector<std::string> args) {
    auto env = current_environment();
    env.erase("TARNWELL_SYSTEM_REGISTRY_ROOT");
    env.erase("RUNNER_SYSTEM_SEQUENCE_DIR");
    env.erase("CONFIG_PATH");
    args.insert(args.begin(), (prefix() / "bin/tarnwell").string());
    CommandOptions options;
    options.env = std::move(env);
    options.cwd = prefix();
    return run_command(args, options);
  }

  static inline std::unique_ptr<TempDir> s_prefix;
  static inline CommandResult s_install;
};

TEST_F(InstallPrefix, VersionIsTheProjectVersion) {
  const std::string version = project_version();
  ASSERT_FALSE(version.empty());
  const CommandResult r = run_installed({"--version"});
  EXPECT_EQ(r.out, "tarnwell " + version + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(InstallPrefix, RegistryShowNamesTheInstalledTemplates) {
  const CommandResult r = run_installed({"system", "registry", "show", "smoke-stress-ng"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path entry = data() / "system/profiles/smoke-stress-ng";
  EXPECT_EQ(r.out,
            "Entry: smoke-stress-ng\n"
            "  profile.yaml: " +
                (entry / "profile.yaml").string() + "\n" +
                "  system.yaml:  " + (entry / "system.yaml").string() + "\n" +
                "  README.md:    " + (entry / "README.md").string() + "\n");
}

TEST_F(InstallPrefix, HarnessListsTheInstalledExamples) {
  const CommandResult r = run_installed({"runner", "test", "--runners", "all", "--list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string expected =
      "- " + (data() / "runner/yaml_examples/stress-ng/test_config_examples").string() + "/";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(TARNWELL_SOURCE_DIR), std::string::npos) << r.out;
}

TEST_F(InstallPrefix, SequencesLandInTheInstalledTree) {
  const CommandResult r = run_installed({"runner", "--generate-runner-sequences"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(data() / "runner/system-sequences/stress-ng/base-seq.yaml"))
      << r.out;
}

}  // namespace
}  // namespace tarnwell::testing
