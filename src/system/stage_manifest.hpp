#pragma once

// manifest.json of a stage directory: what was staged, where, and one entry per pod.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::system {

inline constexpr std::string_view k_manifest_file = "manifest.json";

// One staged pod. Paths are relative to the stage directory.
struct StagedPodEntry {
  std::string pod_name;
  std::string pod_yaml_relpath;  // "pods/{pod}.pod.yaml"
  std::string config_relpath;    // "configs/{pod}.config.yaml"
  std::string runner_name;       // the runner's tool name
  std::string image;
  std::optional<std::string> role;  // "load", "measurement" or "mixed"
  std::optional<std::string> workload_name;
  std::optional<uint64_t> replica_index;
  std::string load_cpus;         // staging writes ""; CPUs go into the configuration files
  std::string measurement_cpus;  // likewise
  bool operator==(const StagedPodEntry&) const = default;
};

struct StageManifest {
  uint32_t stage_version = 1;
  std::string profile_name;
  std::string profile_relpath;
  std::string system_config_relpath;
  std::string stage_root;
  std::string stage_name;
  std::string stage_path;
  std::string container_base_dir;
  std::optional<std::string> profile_backend;
  std::vector<StagedPodEntry> pods;  // render order
  std::string profile_path;
  bool operator==(const StageManifest&) const = default;
};

// Pretty JSON (two-space indentation), members in their fixed order, no trailing newline.
std::string serialize_stage_manifest(const StageManifest& manifest);

// Reads a manifest: members in any order, unknown ones ignored, optional ones defaulted. Never
// throws. Errors (the JSON reader's description): syntax errors with line and column, trailing
// text, "duplicate field `{}`", "missing field `{}`", "invalid type: ..., expected ...", the
// faults of check_staged_pods, each followed by " at line L column C" (a missing member: the
// closing brace of the object that lacks it), and documents nested deeper than any manifest.
std::expected<StageManifest, std::string> parse_stage_manifest(std::string_view text);

// The pods' members that become paths stay inside the stage (relative, no "", "." or "..", not
// beginning with '-'); pod_name, runner_name and image do not begin with '-' (podman would read
// them as options); runner_name is one path component without ':'. Error: "pods[{}].{} '{}' ...".
std::expected<void, std::string> check_staged_pods(const StageManifest& manifest);

}  // namespace tarnwell::system
