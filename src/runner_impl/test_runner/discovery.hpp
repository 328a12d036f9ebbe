#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::runner_impl::test_runner {

// Name of the directory that holds a runner's example configurations.
inline constexpr std::string_view k_examples_subdir = "test_config_examples";

// Runner name -> configuration paths. Ordered by runner name (byte order), which is the order in
// which runners are always run and reported.
using RunnerSuites = std::map<std::string, std::vector<std::string>>;

// Result of scanning a base directory for runner suites.
struct DiscoveredSuites {
  RunnerSuites suites;
  std::vector<std::string> skipped;  // runners whose example directory holds no configuration
};

// Every non-directory path below `dir`, recursively (directory symbolic links are followed, but a
// directory already being walked higher up is not entered again). Unreadable directories and
// entries contribute nothing.
std::vector<std::filesystem::path> walkdir(const std::filesystem::path& dir);

// True when the file name's extension is exactly "yaml" or "yml" (case-sensitive).
bool has_config_extension(const std::filesystem::path& path);

// The configuration files below `dir` (see has_config_extension), as text, sorted.
std::vector<std::string> collect_yaml_files(const std::filesystem::path& dir);

// collect_yaml_files of every directory, merged, sorted and free of duplicates.
std::vector<std::string> collect_configs(const std::vector<std::filesystem::path>& dirs);

// One suite per subdirectory of `base` that has a test_config_examples directory; the runner name
// is the subdirectory's name with "-" replaced by "_". A base that cannot be listed gives nothing.
DiscoveredSuites discover_all_runner_configs(const std::filesystem::path& base);

// The existing, distinct directories to search for `runner`'s configurations: the given
// configuration directory, the build tree's examples/runner/<runner>/test_config_examples beside
// the executable's directory, and the installed examples below `installed_dir`, in that order.
std::vector<std::filesystem::path> resolve_config_dirs_for_runner(
    std::string_view runner, const std::optional<std::filesystem::path>& config_dir,
    const std::filesystem::path& exe_dir, const std::filesystem::path& installed_dir);

// Keeps the configurations of a suite: "trace" those whose file name contains "trace_",
// "non-trace" the others, anything else all of them. Order is kept.
std::vector<std::string> filter_configs_by_suite(const std::vector<std::string>& configs,
                                                 std::string_view suite);

// The path of a regular file "tarnwell" (else "tarnwell.exe") in `dir`, following symbolic links.
std::optional<std::filesystem::path> tarnwell_in_dir(const std::filesystem::path& dir);

// The runner command for an executable: its path, then "runner".
std::vector<std::string> runner_cmd_for_exe(const std::filesystem::path& exe);

}  // namespace tarnwell::runner_impl::test_runner
