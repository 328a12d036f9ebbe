#pragma once

// The cluster form of a placed pod (`--target kubernetes`). On a cluster the kubelet's static CPU
// manager, not this program, chooses a Guaranteed pod's CPUs, so the pod asks for as many whole
// CPUs as its placement gave it and its runner measures on whatever cpuset it is given
// (PARTITION_TYPE=AFFINITY). Results go to an emptyDir or a persistentVolumeClaim: a host path
// names a directory on one machine only.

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

// kubernetes_pod_yaml of a rendered pod, its sets read from its LOAD_CPUS / MEASUREMENT_CPUS and
// its role told from them; results under the pod's BASE_RUN_DIR (default /var/log/tarnwell).
PodYaml kubernetes_pod_from_rendered(const PlannedPod& pod, const KubernetesSettings& settings);

}  // namespace tarnwell::system
