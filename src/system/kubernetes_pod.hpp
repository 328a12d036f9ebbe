#pragma once

// The cluster form of a placed pod (`--target kubernetes`). On a cluster the kubelet's static CPU
// manager, not this program, chooses a Guaranteed pod's CPUs, so the pod asks for as many whole
// CPUs as its placement gave it and its runner measures on whatever cpuset it is given
// (PARTITION_TYPE=AFFINITY). Results go to an emptyDir or a persistentVolumeClaim: a host path
// names a directory on one machine only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/cpu.hpp"
#include "system/pod_yaml.hpp"
#include "system/system_plan.hpp"
#include "system/system_profile.hpp"

namespace tarnwell::system {

inline constexpr std::string_view k_kubernetes_target = "kubernetes";
inline constexpr std::string_view k_default_kubernetes_memory = "512Mi";
// The volume that holds a pod's run tree.
inline constexpr std::string_view k_results_volume = "results";

// The `kubernetes` block of system.yaml.
struct KubernetesSettings {
  std::string memory = std::string(k_default_kubernetes_memory);  // requests = limits
  std::optional<std::string> results_claim;  // persistentVolumeClaim name; emptyDir when absent
  bool operator==(const KubernetesSettings&) const = default;
};

// requests = limits: the size of the placed set (load and measurement CPUs together) as an
// integer CPU count, and the settings' memory.
Resources kubernetes_resources(const shared::CpuSet& load, const shared::CpuSet& measurement,
                               const KubernetesSettings& settings);

// The number of CPUs in `load` and `measurement` together, each counted once.
int64_t placed_cpu_count(const shared::CpuSet& load, const shared::CpuSet& measurement);

// The role a placed pod plays, told from its sets: load only, measurement only, or both (mixed).
WorkloadRole role_from_placement(const shared::CpuSet& load, const shared::CpuSet& measurement);

// The Pod YAML of `pod` (placed on `load` and `measurement`) for a cluster: the environment
// without LOAD_CPUS / MEASUREMENT_CPUS, with PARTITION=y, PARTITION_TYPE=AFFINITY, RUNNER_ROLE
// and BASE_RUN_DIR=`results_dir`; the runner told to take them (--penv ahead of the default
// arguments, the pod's tool when it has none; not when the profile sets the command); the
// resources; the results volume mounted at `results_dir`. Node selector, runtime class and
// annotations pass through as the pod has them.
PodYaml kubernetes_pod_yaml(const PlannedPod& pod, WorkloadRole role, const shared::CpuSet& load,
                            const shared::CpuSet& measurement, std::string_view results_dir,
                            const KubernetesSettings& settings);

// kubernetes_pod_yaml of a pod whose placement is already counted: `cpus` CPUs in all.
PodYaml kubernetes_pod_yaml(const PlannedPod& pod, WorkloadRole role, int64_t cpus,
                            std::string_view results_dir, const KubernetesSettings& settings);

// Where a rendered pod keeps its run tree: its BASE_RUN_DIR, default /var/log/tarnwell.
std::string_view kubernetes_results_dir(const PlannedPod& pod);

// kubernetes_pod_yaml of a rendered pod, its sets read from its LOAD_CPUS / MEASUREMENT_CPUS and
// its role told from them; results under the pod's BASE_RUN_DIR (default /var/log/tarnwell).
PodYaml kubernetes_pod_from_rendered(const PlannedPod& pod, const KubernetesSettings& settings);

// The written cluster document shared by pods that differ only in their name and CPU count (the
// replicas of one workload in one role): written once, then filled in per pod, which is what
// keeps rendering many replicas for a cluster from serializing the same env, volumes and
// resources over and over. append() gives byte for byte what serialize_pod_yaml writes for the
// document with that name (metadata and container) and that CPU count (requests and limits).
class KubernetesDocument {
 public:
  // From the cluster form of one such pod (one container named like the pod, resources set).
  // nullopt when the pod is not of that shape or its text not of the layout the fill-ins are
  // found by; such pods are written in full.
  static std::optional<KubernetesDocument> of(const PodYaml& cluster_pod);

  // Appends the document of the pod named `pod_name` that asks for `cpus` CPUs.
  void append(std::string& out, std::string_view pod_name, int64_t cpus) const;

  // The document's size without the name and the counts.
  std::size_t fixed_size() const;

 private:
  // The text between the fill-ins: name, name, CPU count, CPU count.
  std::array<std::string, 5> m_parts;
};

}  // namespace tarnwell::system
