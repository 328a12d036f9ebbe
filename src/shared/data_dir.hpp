#pragma once

// Where tarnwell's shipped data is: example configurations, registry templates and the generated
// sequences, laid out below one directory as `cmake --install` puts them.

#include <filesystem>
#include <string_view>

namespace tarnwell::shared {

// The directory used when no installed one is found.
inline constexpr std::string_view k_system_data_dir = "/usr/share/tarnwell";

// The layout below the data directory.
inline constexpr std::string_view k_runner_examples_subdir = "runner/yaml_examples";
inline constexpr std::string_view k_sequences_subdir = "runner/system-sequences";
inline constexpr std::string_view k_registry_subdir = "system/profiles";

struct DataDirectory {
  std::filesystem::path path;
  // True when `path` was found beside the executable (<exe dir>/../share/tarnwell): the executable
  // runs from an installed tree, whose data beats any build-time fallback.
  bool beside_executable = false;
};

// The first existing directory of: the parent of `exe`'s directory joined with share/tarnwell
// (share/tarnwell unless configured otherwise; skipped when `exe` is empty), `configured_dir`; else
// k_system_data_dir. Symbolic links are followed; nothing is created.
DataDirectory find_data_directory(const std::filesystem::path& exe,
                                  const std::filesystem::path& configured_dir);

// find_data_directory for the running executable (/proc/self/exe) and the data directory of the
// configured install prefix. Looked up once, on first use.
const DataDirectory& data_directory();

// data_directory() joined with `subdir` (one of the k_*_subdir above).
std::filesystem::path data_path(std::string_view subdir);

}  // namespace tarnwell::shared
