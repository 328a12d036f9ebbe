/*
 * Writes each staged pod's cluster-form YAML under the stage. For every manifest pod it reads the
 * runner configuration, adjusts that environment, and builds the cluster pod from the CPU
 * assignment that pod_assignment maps the pod's index to. It then writes the serialized text
 * atomically beneath the stage. pod_assignment must have one valid entry for each manifest pod,
 * because both lookups are unchecked.
 */
#include "system/kubernetes_stage.hpp"

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "system/materialized_pod.hpp"
#include "system/runner_config_yaml.hpp"

namespace tarnwell::system {
namespace {

using Kind = SystemRenderError::Kind;

// An absent or unrecognized role falls back to Mixed.
WorkloadRole role_of(const std::optional<std::string>& role) {
  if (!role)
    return WorkloadRole::Mixed;
  auto parsed = parse_workload_role(*role);
  return parsed ? *parsed : WorkloadRole::Mixed;
}

}  // namespace

std::expected<void, SystemRenderError> write_kubernetes_stage_pods(
    const std::filesystem::path& stage, const StagePlacement& placement,
    const KubernetesSettings& settings) {
  // pods/ is created before any file is written; failing to create it aborts before any pod is
  // touched.
  if (auto made = shared::create_directories_beneath(stage, "pods"); !made)
    return std::unexpected(stage_write_error(std::move(made.error())));
  // With no profile a null pointer is passed on, and only the staged entry and environment shape
  // the pod.
  const ParsedProfile* profile = placement.profile ? &*placement.profile : nullptr;
  for (std::size_t i = 0; i < placement.manifest.pods.size(); ++i) {
    const StagedPodEntry& pod = placement.manifest.pods[i];
    const CpuAssignment& assignment = placement.assignments[placement.pod_assignment[i]];
    auto env = read_runner_config_beneath(stage, pod.config_relpath);
    if (!env)
      return std::unexpected(stage_write_error(std::move(env.error())));
    // No configs/ mount on a cluster: the pod's environment carries the whole configuration.
    env->erase("CONFIG_NAME");
    (*env)["RUNNER"] = pod.runner_name;
    const PodYaml yaml =
        kubernetes_pod_yaml(materialized_planned_pod(pod, PodEnv(*env), profile), role_of(pod.role),
                            assignment.load_cpus, assignment.measurement_cpus,
                            placement.manifest.container_base_dir, settings);
    auto text = serialize_pod_yaml(yaml);
    if (!text)
      return std::unexpected(SystemRenderError{Kind::Io, std::move(text.error())});
    // On failure the message names the full output path.
    if (auto written = shared::write_file_atomic_beneath(stage, pod.pod_yaml_relpath, *text);
        !written) {
      const std::string out = (stage / pod.pod_yaml_relpath).string();
      return std::unexpected(stage_write_error(
          std::move(written.error()),
          [&](const std::string& why) { return fmt::format("cannot write {}: {}", out, why); }));
    }
  }
  return {};
}

}  // namespace tarnwell::system
