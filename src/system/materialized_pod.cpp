/*
 * Builds the Pod YAML for a staged pod in two steps. materialized_planned_pod starts from the
 * staged runner pod and, when a profile is given, copies in the pod settings render would produce
 * for it. materialized_pod_yaml then converts that plan to YAML and adds placement cpuset
 * annotations and, for real-time pods that are not privileged, extra capabilities.
 */
#include "system/materialized_pod.hpp"

#include <fmt/format.h>

#include <utility>

#include "system/system_pipeline.hpp"
#include "system/system_plan.hpp"

namespace tarnwell::system {

namespace {

// The pod render would build for this staged pod; nullopt when the profile has no such workload.
std::optional<PlannedPod> rendered_settings(const StagedPodEntry& pod,
                                            const ParsedProfile& profile) {
  // A simulation profile is searched by workload name, and the first match wins. Any other profile
  // supplies only its pod defaults, with no overrides.
  if (const auto* sim = std::get_if<SimulationProfile>(&profile)) {
    const std::string& name = pod.workload_name ? *pod.workload_name : pod.pod_name;
    for (const auto& w : sim->workloads) {
      if (w.name == name)
        return build_planned_pod(pod.pod_name, pod.runner_name, pod.image, {}, sim->pod_defaults,
                                 w.pod_overrides, w.container_overrides);
    }
    return std::nullopt;
  }
  const auto& variants = std::get<RunnerVariantRenderProfile>(profile);
  return build_planned_pod(pod.pod_name, pod.runner_name, pod.image, {}, variants.pod_defaults,
                           std::nullopt, std::nullopt);
}

}  // namespace

std::string cpuset_annotation_key(std::string_view container) {
  return fmt::format("io.podman.annotations.cpuset/{}", container);
}

PlannedPod materialized_planned_pod(const StagedPodEntry& pod, PodEnv env,
                                    const ParsedProfile* profile) {
  PlannedPod planned = staged_runner_pod(pod, std::move(env));
  if (!profile)
    return planned;
  // Without a profile, or when no workload matches, the staged pod is returned unchanged.
  auto settings = rendered_settings(pod, *profile);
  if (!settings)
    return planned;
  // Only these fields are taken from the render result; everything else, including the environment
  // passed in, stays as staged_runner_pod set it.
  planned.restart_policy = std::move(settings->restart_policy);
  planned.image_pull_policy = std::move(settings->image_pull_policy);
  planned.runtime_class_name = std::move(settings->runtime_class_name);
  planned.node_selector = std::move(settings->node_selector);
  planned.annotations = std::move(settings->annotations);
  planned.privileged = settings->privileged;
  planned.command = std::move(settings->command);
  // The runner image's entrypoint needs the runner name unless the profile says otherwise.
  if (settings->args)
    planned.args = std::move(settings->args);
  return planned;
}

PodYaml materialized_pod_yaml(const PlannedPod& pod, const std::string& cpuset, bool realtime) {
  PodYaml yaml = planned_pod_to_pod_yaml(pod);
  for (auto& container : yaml.spec.containers) {
    if (!cpuset.empty())
      yaml.metadata.annotations[cpuset_annotation_key(container.name)] = cpuset;
    if (realtime && !pod.privileged) {
      // emplace replaces any security context the conversion gave this container, so it ends up
      // holding only the real-time capabilities.
      SecurityContext& context = container.security_context.emplace();
      context.add_capabilities.assign(std::begin(k_realtime_capabilities),
                                      std::end(k_realtime_capabilities));
    }
  }
  return yaml;
}

}  // namespace tarnwell::system
