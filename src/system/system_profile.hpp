#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarnwell::system {

// The placement strategy that keeps a core's hardware threads together (whole cores to
// measurement, housekeeping left out of both pools); beside the three NUMA strategies.
inline constexpr std::string_view k_smt_strategy = "numa_smt_v1";

// The only API group a profile may declare.
inline constexpr std::string_view k_profile_api_version = "tarnwell.io/v1alpha1";

// ---- Validated model -------------------------------------------------------------------------

// What a workload instance needs: load CPUs, measurement CPUs, or both. Declaration order is the
// instance sort order (Load < Measurement < Mixed).
enum class WorkloadRole { Load, Measurement, Mixed };

// "load", "measurement" or "mixed".
std::string_view role_name(WorkloadRole role);

// Exact, case-sensitive; error "invalid workload role '{}'; expected load, measurement, or mixed".
std::expected<WorkloadRole, std::string> parse_workload_role(std::string_view text);

// Pod settings of podDefaults / podOverrides. Absent and present-but-empty are distinct.
struct PodConfig {
  std::optional<std::string> restart_policy;
  std::optional<std::string> runtime_class_name;
  std::optional<std::string> image_pull_policy;
  std::optional<std::map<std::string, std::string>> node_selector;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<bool> privileged;
  bool operator==(const PodConfig&) const = default;
};

// containerOverrides of a workload.
struct ContainerOverrides {
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> args;
  bool operator==(const ContainerOverrides&) const = default;
};

// Node name ("node<N>") to CPU list text, sorted by name in byte order; not yet parsed.
using TopologySnapshot = std::map<std::string, std::string>;

// The placement block; a plain value, copied freely.
struct PlacementConfig {
  std::string strategy;   // one of the strategy names validate_strategy accepts
  int32_t scale_pct = 0;  // 0..100
  std::size_t hk_per_numa_min = 1;
  std::optional<std::string> cpuset_limit;  // CPU list or "*", not yet parsed
  std::optional<TopologySnapshot> topology_snapshot;
  // The snapshot's optional `smtSiblings`: one CPU list per core naming its hardware threads.
  std::optional<std::vector<std::string>> topology_smt_siblings;
  bool operator==(const PlacementConfig&) const = default;
};

// One validated workload; `name`, `runner` and `image` are non-empty, `replicas` >= 1.
struct WorkloadEntry {
  std::string name;
  std::string runner;
  std::string variant = "base";
  std::size_t replicas = 1;
  WorkloadRole role = WorkloadRole::Load;
  std::string image;
  std::map<std::string, std::string> env;
  std::optional<PodConfig> pod_overrides;
  std::optional<ContainerOverrides> container_overrides;
  bool operator==(const WorkloadEntry&) const = default;
};

// kind SimulationProfile: workloads (non-empty, document order) run together.
struct SimulationProfile {
  std::string name;
  std::optional<std::string> backend;
  PlacementConfig placement;
  std::optional<PodConfig> pod_defaults;
  std::vector<WorkloadEntry> workloads;
  bool operator==(const SimulationProfile&) const = default;
};

// kind RunnerVariantRenderProfile: one runner in one image, one pod per variant.
struct RunnerVariantRenderProfile {
  std::string name;
  std::optional<std::string> backend;
  std::string runner;  // non-empty
  std::string image;   // non-empty
  // Absent means every variant of the runner; when present non-empty, document order, duplicates
  // kept.
  std::optional<std::vector<std::string>> variants;
  PlacementConfig placement;
  std::optional<PodConfig> pod_defaults;
  bool operator==(const RunnerVariantRenderProfile&) const = default;
};

// Result of parse_profile: index 0 is the Simulation case, index 1 the RunnerVariant case.
using ParsedProfile = std::variant<SimulationProfile, RunnerVariantRenderProfile>;

// ---- Raw documents (typed as read, not yet validated) ----------------------------------------

struct RawPodConfig {
  std::optional<std::string> restart_policy;
  std::optional<std::string> runtime_class_name;
  std::optional<std::map<std::string, std::string>> node_selector;
  std::optional<std::string> image_pull_policy;
  std::optional<bool> privileged;
  std::optional<std::map<std::string, std::string>> annotations;
};

struct RawContainerOverrides {
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> args;
};

struct RawPlacement {
  std::string strategy;
  int32_t scale_pct = 0;
  std::optional<uint64_t> hk_per_numa_min;
  std::optional<std::string> cpuset_limit;
  std::optional<TopologySnapshot> topology_snapshot_nodes;
  std::optional<std::vector<std::string>> topology_smt_siblings;
};

struct RawWorkload {
  std::string name;
  std::string runner;
  std::optional<std::string> variant;
  std::optional<uint64_t> replicas;
  std::string role;
  std::string image;
  // The `env` mapping in document order (keys are unique: the reader rejects repeats).
  std::optional<std::vector<std::pair<std::string, YAML::Node>>> env;
  std::optional<RawPodConfig> pod_overrides;
  std::optional<RawContainerOverrides> container_overrides;
};

struct RawSimulationProfile {
  std::string name;
  std::optional<std::string> backend;
  RawPlacement placement;
  std::vector<RawWorkload> workloads;
  std::optional<RawPodConfig> pod_defaults;
};

struct RawRunnerVariantProfile {
  std::string name;
  std::optional<std::string> backend;
  std::string runner;
  std::string image;
  YAML::Node variants;  // any YAML value; checked by validation
  RawPlacement placement;
  std::optional<RawPodConfig> pod_defaults;
};

// ---- Operations ------------------------------------------------------------------------------

// Reads and validates a profile document. Errors are complete message texts ("failed to parse
// profile: ...", "unsupported apiVersion ...", validation messages). Pure; never prints.
std::expected<ParsedProfile, std::string> parse_profile(std::string_view text);

// Validates a raw SimulationProfile; the first failing check gives the error text.
std::expected<SimulationProfile, std::string> validate_and_convert_simulation(
    const RawSimulationProfile& raw);

// Validates a raw RunnerVariantRenderProfile; the first failing check gives the error text.
std::expected<RunnerVariantRenderProfile, std::string> validate_and_convert_runner_variant(
    const RawRunnerVariantProfile& raw);

// Absent passes; otherwise "kube-play", "podman-run" or "taskset".
std::expected<void, std::string> validate_backend(const std::optional<std::string>& backend);

// "numa_percent_v1", "numa_partitioner", "numa_partitioner_v1" or k_smt_strategy.
std::expected<void, std::string> validate_strategy(std::string_view strategy);

// Field-by-field copy with defaults (hkPerNumaMin 1); never fails, checks nothing.
PlacementConfig convert_placement(const RawPlacement& raw);

// Field-by-field copy; never fails.
PodConfig convert_pod_config(const RawPodConfig& raw);

// Each value turned into text by the shared YAML-value rule; sorted by key.
std::map<std::string, std::string> convert_env(
    const std::vector<std::pair<std::string, YAML::Node>>& raw);

// The variant a workload runs when none is named: "base".
std::string default_variant();

// A Kubernetes object name of at most 63 bytes: the DNS label of `text`, or when longer its first
// 54 bytes (trailing '-' removed), '-' and 8 hex digits of the label's SHA-256.
std::string sanitize_k8s_name(std::string_view text);

}  // namespace tarnwell::system
