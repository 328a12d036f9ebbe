#pragma once

// Stage directories: staging a profile into a reusable folder, opening a stage, and
// materializing it (placing CPUs into its configuration files and writing its Pod YAML).
//
//   <stage_root>/<stage_name>/
//     profile.yaml     byte copy of the profile
//     system.yaml      runtime configuration (optional; copied in from a registry entry)
//     configs/         <pod>.config.yaml, one runner configuration file per pod
//     pods/            <pod>.pod.yaml, written by materialization
//     manifest.json

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "system/stage_manifest.hpp"
#include "system/system_placement.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {

inline constexpr std::string_view k_default_stage_root = "/var/lib/tarnwell/stages";
inline constexpr std::string_view k_default_container_base_dir = "/var/log/tarnwell";

struct StageOptions {
  std::string stage_root;
  std::string container_base_dir;         // the base run directory inside the containers
  std::optional<std::string> stage_name;  // default: the profile's metadata.name
  bool overwrite = false;                 // stage into an existing directory, writing over it
  bool verbose = false;                   // report written files through the sink
};

// A read or write inside a stage that failed: a refused symbolic link is a Usage error with its own
// text (the stage's layout is wrong, not the disk); an I/O failure is Io, its system text passed
// through `io_message` when given ("cannot write {}: {}").
using StageIoMessage = std::function<std::string(const std::string&)>;
SystemRenderError stage_write_error(shared::BeneathError error,
                                    const StageIoMessage& io_message = {});

// The pod that runs a staged pod's runner: the staged name, image and runner, never restarted, the
// image pulled only when missing, and `env` as its environment.
PlannedPod staged_runner_pod(const StagedPodEntry& pod, PodEnv env);

// A stage name becomes a folder under the stage root: it must be one path component. Usage error
// "invalid stage name '{}': ..." otherwise.
std::expected<void, SystemRenderError> check_stage_name(std::string_view name);

// Renders the profile's pods without CPUs and writes the stage. The stage name must be one path
// component (Usage error otherwise, nothing written). Existing stages are refused unless
// `overwrite`; nothing is removed then, files are written over. Every file is replaced
// atomically. With `verbose`, each written file is reported to `sink` ("  wrote configs/{}",
// "  wrote manifest.json", "stage: {}"). The first failure ends the call; what was written stays.
std::expected<StageManifest, SystemRenderError> stage_from_path(
    const std::filesystem::path& profile, const StageOptions& options,
    const shared::MessageSink& sink = {});

// Reads `dir`/manifest.json. Io errors: "cannot read manifest '{}': {}", "invalid manifest '{}':
// {}" (also for pod paths that would leave the stage directory, and for oversized files).
std::expected<StageManifest, SystemRenderError> read_stage_manifest(
    const std::filesystem::path& dir);

// Error text when `dir` lacks manifest.json or a configs/ directory.
std::expected<void, std::string> validate_stage_dir(const std::filesystem::path& dir);

struct MaterializeResult {
  std::vector<CpuAssignment> assignments;  // by workload name, then replica
  std::string stage_dir;                   // as passed in
};

// Steps shared by materialize and its dry run: manifest, runtime configuration (default
// `stage`/system.yaml), profile placement, topology (`sysfs` when no snapshot applies), pools,
// slide, allocation. Writes nothing.
struct StagePlacement {
  StageManifest manifest;
  std::vector<CpuAssignment> assignments;
  std::vector<std::size_t> pod_assignment;  // per manifest pod, its index in `assignments`
  // What a placement map of the stage shows: the profile's name, the topology and where it came
  // from ("sysfs" or "snapshot"), the pools after the slide, and the snapshot's smtSiblings.
  std::string profile_name;
  NumaTopology topology;
  std::string topology_source;
  CpuPools pools;
  std::optional<std::vector<std::string>> smt_siblings;
  // The staged profile: its pod settings reach the materialized Pod YAML as render writes them.
  std::optional<ParsedProfile> profile;
};
std::expected<StagePlacement, SystemRenderError> compute_stage_placement(
    const std::filesystem::path& stage, const std::optional<std::filesystem::path>& runtime_config,
    const std::filesystem::path& sysfs_path);

// Places CPUs for this host and writes them into the stage: LOAD_CPUS/MEASUREMENT_CPUS into every
// configuration file and one Pod YAML per pod, rebuilt from the manifest entry and the
// configuration alone. The manifest is not rewritten.
// Writes a computed placement into the stage (the writing half of materialize_stage).
std::expected<MaterializeResult, SystemRenderError> write_stage_placement(
    const std::filesystem::path& stage, const StagePlacement& placement);

std::expected<MaterializeResult, SystemRenderError> materialize_stage(
    const std::filesystem::path& stage,
    const std::optional<std::filesystem::path>& runtime_config = std::nullopt);

// materialize_stage reading the topology under `sysfs_path` when no snapshot applies.
std::expected<MaterializeResult, SystemRenderError> materialize_stage_at(
    const std::filesystem::path& stage, const std::optional<std::filesystem::path>& runtime_config,
    const std::filesystem::path& sysfs_path);

}  // namespace tarnwell::system
