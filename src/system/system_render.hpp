#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/kubernetes_pod.hpp"
#include "system/system_placement.hpp"
#include "system/system_plan.hpp"
#include "system/system_profile.hpp"

namespace tarnwell::system {

// A rendering (or runtime-configuration) failure: a kind and one message text.
struct SystemRenderError {
  enum class Kind { Usage, ProfileParse, ProfileValidation, Topology, Io };
  Kind kind = Kind::Usage;
  std::string message;

  // The kind's prefix and the message, e.g. "topology error: {}".
  std::string display() const;
  bool operator==(const SystemRenderError&) const = default;
};

// A fully rendered profile: pods with their CPUs and the pods as one Pod YAML stream.
struct RenderResult {
  std::vector<PlannedPod> pods;  // render order
  std::string yaml;              // every pod introduced by its own "---" line
  std::string profile_name;
  std::optional<std::string> backend;
};

// A pod planned without CPUs, with the identity materialization uses to place them later.
struct TemplatePod {
  PlannedPod pod;  // env has no LOAD_CPUS or MEASUREMENT_CPUS
  std::string workload_name;
  std::size_t replica_index = 0;
  WorkloadRole role = WorkloadRole::Load;
};

struct TemplateRenderResult {
  PlacementConfig placement;
  std::vector<TemplatePod> templates;
  std::string profile_name;
  std::optional<std::string> backend;
};

// Parses the profile, resolves its topology, computes pools, places every replica and renders
// the pods and their YAML. Every failure ends the call; no partial result. With `cluster` the YAML
// is the cluster form of each pod (kubernetes_pod_from_rendered); the pods are the same.
std::expected<RenderResult, SystemRenderError> render_from_str(
    std::string_view text, const std::optional<KubernetesSettings>& cluster = std::nullopt);

// render_from_str of the file's whole content; a read failure is an Io error
// "cannot read profile '{}': {}".
std::expected<RenderResult, SystemRenderError> render_from_path(
    const std::filesystem::path& path,
    const std::optional<KubernetesSettings>& cluster = std::nullopt);

// Plans the pods without topology or CPUs: workloads in document order, then replica.
std::expected<TemplateRenderResult, SystemRenderError> render_template_from_str(
    std::string_view text);

// render_template_from_str of the file's whole content (read errors as in render_from_path).
std::expected<TemplateRenderResult, SystemRenderError> render_template_from_path(
    const std::filesystem::path& path);

// The CPU pools the placement's strategy draws from the topology; a strategy failure is a
// ProfileValidation error. The SMT strategy reads the siblings (placement_smt_siblings, sysfs
// under k_sysfs_cpu_path); an unreadable smtSiblings entry is a Topology error.
std::expected<CpuPools, SystemRenderError> placement_pools(const PlacementConfig& placement,
                                                           const NumaTopology& topology);

// One instance per replica (0 .. replicas-1) of each workload, workloads in document order.
std::vector<WorkloadInstance> expand_workload_instances(
    const std::vector<WorkloadEntry>& workloads);

}  // namespace tarnwell::system
