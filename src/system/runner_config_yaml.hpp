#pragma once

// The runner configuration file the system side writes for each pod: a YAML mapping with one
// `env` key holding name/value items, the format the runner side loads with --config or through
// CONFIG_NAME, so a pod's runner finds its settings there.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.hpp"
#include "shared/fs.hpp"

namespace tarnwell::system {

struct RunnerConfigEnvEntry {
  std::string name;
  std::string value;
  bool operator==(const RunnerConfigEnvEntry&) const = default;
};

// Entries in ascending byte order of name, one per name.
struct RunnerConfigYaml {
  std::vector<RunnerConfigEnvEntry> env;
  bool operator==(const RunnerConfigYaml&) const = default;
};

// The document for an environment, entries in name order.
RunnerConfigYaml runner_config_from_env(const shared::EnvMap& env);

// Block-style YAML; a value is quoted only where its plain form would not read back as the same
// string. Error: "YAML serialization failed: {}".
std::expected<std::string, std::string> serialize_runner_config(const RunnerConfigYaml& config);

// Reads the `env` items of a configuration file. Items whose `name` or `value` is not a string
// count as empty; empty names are skipped; a later item replaces an earlier one of the same name.
// Errors: "cannot read {}: {}", "invalid YAML in {}: {}", "{}: missing or invalid 'env' list".
std::expected<shared::EnvMap, std::string> read_runner_config(const std::filesystem::path& path);

// Writes the configuration for `env`, replacing the file atomically (mode and owner kept).
// Errors: "YAML serialization failed: {}", "cannot write {}: {}".
std::expected<void, std::string> write_runner_config(const std::filesystem::path& path,
                                                     const shared::EnvMap& env);

// Sets LOAD_CPUS and MEASUREMENT_CPUS in the file, keeping every other entry; the entries come
// out sorted by name. Errors: those of read_runner_config and write_runner_config.
std::expected<void, std::string> update_config_cpus(const std::filesystem::path& path,
                                                    std::string_view load_cpus,
                                                    std::string_view measurement_cpus);

// The forms confined to a stage: the file `relpath` under `dir`, with no symbolic link below `dir`
// followed (shared::BeneathError::Kind::SymbolicLink, nothing read or written). Io messages are
// those of the path forms above.
std::expected<shared::EnvMap, shared::BeneathError> read_runner_config_beneath(
    const std::filesystem::path& dir, std::string_view relpath);
std::expected<void, shared::BeneathError> write_runner_config_beneath(
    const std::filesystem::path& dir, std::string_view relpath, const shared::EnvMap& env);
std::expected<void, shared::BeneathError> update_config_cpus_beneath(
    const std::filesystem::path& dir, std::string_view relpath, std::string_view load_cpus,
    std::string_view measurement_cpus);

// derive_cpuset, the taskset CPU list of a configuration, lives with the backend command lines
// (system/system_backends.hpp), which also take it from a pod's environment.

}  // namespace tarnwell::system
