#pragma once

// The registry of shipped simulation templates: each sub-directory of the registry root that holds
// profile.yaml and system.yaml (and optionally README.md) is one entry.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/data_dir.hpp"
#include "shared/env.hpp"
#include "system/stage_manifest.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {

inline constexpr std::string_view k_registry_root_env = "TARNWELL_SYSTEM_REGISTRY_ROOT";

struct RegistryEntry {
  std::string name;
  std::filesystem::path dir;
  std::filesystem::path profile_file;
  std::filesystem::path system_file;
  std::optional<std::filesystem::path> readme_file;  // only when README.md exists
  bool operator==(const RegistryEntry&) const = default;
};

// The first that applies: the command-line root as given; a non-empty
// TARNWELL_SYSTEM_REGISTRY_ROOT; the templates of the installed tree the executable runs from; the
// source tree's system_registry/ (fixed at build time, when it is a directory); the templates of
// the data directory (shared::data_directory()).
std::filesystem::path resolve_registry_root(const std::optional<std::string>& cli_root,
                                            const shared::EnvMap& env);

// resolve_registry_root with the build-time fallback and the data directory given explicitly.
std::filesystem::path resolve_registry_root_explicit(const std::optional<std::string>& cli_root,
                                                     const shared::EnvMap& env,
                                                     const std::filesystem::path& dev_fallback,
                                                     const shared::DataDirectory& data);

// Entries sorted by name (byte order). Io errors: "registry root '{}' is not a directory or does
// not exist", "cannot read registry root '{}': {}".
std::expected<std::vector<RegistryEntry>, SystemRenderError> list_entries(
    const std::filesystem::path& root);

// Usage errors: a name that is not a single path component, "registry entry '{}' not found in
// '{}'", "registry entry '{}' is missing profile.yaml", "... system.yaml".
std::expected<RegistryEntry, SystemRenderError> get_entry(const std::filesystem::path& root,
                                                          std::string_view name);

// Copies the entry's files into a new stage directory and stages the copied profile there.
// Verbose lines go to `sink`.
std::expected<StageManifest, SystemRenderError> stage_entry(
    const RegistryEntry& entry, const std::string& stage_root,
    const std::optional<std::string>& stage_name, bool overwrite, bool verbose,
    const std::string& container_base_dir, const shared::MessageSink& sink = {});

}  // namespace tarnwell::system
