/*
 * Checks how find_data_directory picks a data directory from the executable path and a configured
 * path. An executable in opt/bin finds opt/share/tarnwell beside it and sets beside_executable; a
 * build-tree or unknown executable falls back to the configured directory when it exists; when
 * neither exists the result is k_system_data_dir.
 */
#include "shared/data_dir.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/run_command.hpp"

namespace tarnwell::shared {
namespace {

namespace fs = std::filesystem;

TEST(FindDataDirectory, PrefersTheTreeBesideTheExecutableThenTheConfiguredOne) {
  const testing::TempDir tmp;
  const fs::path installed = tmp.path() / "opt/share/tarnwell";
  const fs::path configured = tmp.path() / "usr-local/share/tarnwell";
  fs::create_directories(installed);
  fs::create_directories(configured);
  fs::create_directories(tmp.path() / "build");
  fs::create_directories(tmp.path() / "opt/bin");
  struct Case {
    const char* label;
    fs::path exe;
    fs::path configured;
    DataDirectory expected;
  };
  // The build directory has no share/tarnwell sibling, so only the configured path can match
  // there.
  const Case cases[] = {
      {"installed tree", tmp.path() / "opt/bin/tarnwell", configured, {installed, true}},
      {"build tree: configured prefix", tmp.path() / "build/tarnwell", configured, {configured}},
      {"executable unknown", "", configured, {configured}},
      {"nothing installed",
       tmp.path() / "build/tarnwell",
       tmp.path() / "none",
       {fs::path(k_system_data_dir)}},
  };
  for (const Case& c : cases) {
    const DataDirectory found = find_data_directory(c.exe, c.configured);
    EXPECT_EQ(found.path, c.expected.path) << c.label;
    EXPECT_EQ(found.beside_executable, c.expected.beside_executable) << c.label;
  }
}

}  // namespace
}  // namespace tarnwell::shared
