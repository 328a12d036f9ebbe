#include "system/kubernetes_pod.hpp"

#include <algorithm>
#include <iterator>

#include "shared/cpu.hpp"

namespace tarnwell::system {
namespace {

constexpr std::string_view k_default_base_run_dir = "/var/log/tarnwell";

shared::CpuSet cpus_of(const PlannedPod& pod, std::string_view name) {
  auto parsed = shared::parse_cpu_list(pod.env.value_or_empty(name));
  return parsed ? std::move(*parsed) : shared::CpuSet{};
}

}  // namespace

Resources kubernetes_resources(const shared::CpuSet& load, const shared::CpuSet& measurement,
                               const KubernetesSettings& settings) {
  shared::CpuSet placed;
  std::set_union(load.begin(), load.end(), measurement.begin(), measurement.end(),
                 std::back_inserter(placed));
  return Resources{static_cast<int64_t>(placed.size()), settings.memory};
}

WorkloadRole role_from_placement(const shared::CpuSet& load, const shared::CpuSet& measurement) {
  if (measurement.empty())
    return WorkloadRole::Load;
  return load.empty() ? WorkloadRole::Measurement : WorkloadRole::Mixed;
}

PodYaml kubernetes_pod_yaml(const PlannedPod& pod, WorkloadRole role, const shared::CpuSet& load,
                            const shared::CpuSet& measurement, std::string_view results_dir,
                            const KubernetesSettings& settings) {
  PlannedPod cluster = pod;
  cluster.env.erase("LOAD_CPUS");
  cluster.env.erase("MEASUREMENT_CPUS");
  cluster.env.set("PARTITION", "y");
  cluster.env.set("PARTITION_TYPE", "AFFINITY");
  cluster.env.set("RUNNER_ROLE", role_name(role));
  cluster.env.set("BASE_RUN_DIR", results_dir);
  // Without --penv the runner ignores its environment; a profile that sets the command runs
  // something else and keeps its arguments as written.
  if (!cluster.command) {
    std::vector<std::string> args = cluster.args.value_or(std::vector<std::string>{});
    // Without arguments the runner would have no name to start; the pod's tool is it.
    if (args.empty() && !cluster.tool_name.empty())
      args.push_back(cluster.tool_name);
    if (args.empty() || args.front() != "--penv")
      args.insert(args.begin(), "--penv");
    cluster.args = std::move(args);
  }
  PodYaml out = planned_pod_to_pod_yaml(cluster);
  Volume results;
  results.name = std::string(k_results_volume);
  if (settings.results_claim)
    results.claim_name = settings.results_claim;
  else
    results.empty_dir = true;
  out.spec.volumes.push_back(std::move(results));
  for (Container& c : out.spec.containers) {
    c.volume_mounts.push_back(VolumeMount{std::string(k_results_volume), std::string(results_dir)});
    c.resources = kubernetes_resources(load, measurement, settings);
  }
  return out;
}

PodYaml kubernetes_pod_from_rendered(const PlannedPod& pod, const KubernetesSettings& settings) {
  const shared::CpuSet load = cpus_of(pod, "LOAD_CPUS");
  const shared::CpuSet measurement = cpus_of(pod, "MEASUREMENT_CPUS");
  const std::string_view base = pod.env.value_or_empty("BASE_RUN_DIR");
  return kubernetes_pod_yaml(pod, role_from_placement(load, measurement), load, measurement,
                             base.empty() ? k_default_base_run_dir : base, settings);
}

}  // namespace tarnwell::system
