/*
 * Builds a PlannedPod from a pod's name, tool, image and environment, plus optional defaults,
 * overrides and container settings. Each pod setting goes through pick: it is taken whole from the
 * overrides when present there, else from the defaults, else a fixed fallback applies or the field
 * stays unset. image_base_name decides whether a runner image receives the tool name as its
 * argument.
 */
#include "system/system_plan.hpp"

#include <utility>

namespace tarnwell::system {
namespace {

// The first present value of a pod setting: overrides, then defaults.
template <typename T>
std::optional<T> pick(const std::optional<PodConfig>& overrides,
                      const std::optional<PodConfig>& defaults,
                      std::optional<T> PodConfig::*field) {
  // Only presence is tested through the member pointer, so an override holding an empty map still
  // wins over a non-empty default.
  if (overrides && (*overrides).*field)
    return (*overrides).*field;
  if (defaults && (*defaults).*field)
    return (*defaults).*field;
  return std::nullopt;
}

}  // namespace

std::string_view image_base_name(std::string_view image) {
  // For example, "reg/runner@sha256:ab" is cut at '@' to "reg/runner", has no ':', and yields
  // "runner" after the last '/'.
  image = image.substr(0, image.find('@'));
  image = image.substr(0, image.find(':'));
  const auto slash = image.rfind('/');
  return slash == std::string_view::npos ? image : image.substr(slash + 1);
}

PlannedPod build_planned_pod(std::string pod_name, std::string tool_name, std::string image,
                             PodEnv env, const std::optional<PodConfig>& defaults,
                             const std::optional<PodConfig>& overrides,
                             const std::optional<ContainerOverrides>& container) {
  PlannedPod pod;
  pod.restart_policy = pick(overrides, defaults, &PodConfig::restart_policy).value_or("Never");
  pod.image_pull_policy =
      pick(overrides, defaults, &PodConfig::image_pull_policy).value_or("IfNotPresent");
  pod.runtime_class_name = pick(overrides, defaults, &PodConfig::runtime_class_name);
  // node_selector stays nullopt when neither side sets it, while annotations is a map that always
  // exists and simply stays empty.
  if (auto selector = pick(overrides, defaults, &PodConfig::node_selector))
    pod.node_selector.emplace(selector->begin(), selector->end());
  if (auto annotations = pick(overrides, defaults, &PodConfig::annotations))
    pod.annotations.insert(annotations->begin(), annotations->end());
  pod.privileged = pick(overrides, defaults, &PodConfig::privileged).value_or(false);
  if (container && container->command)
    pod.command = container->command;
  // Container args take precedence, and the tool-name argument applies only when none are given.
  // Command is independent of this choice.
  if (container && container->args)
    pod.args = container->args;
  else if (image_base_name(image) == "runner")
    pod.args = std::vector<std::string>{tool_name};
  // The moves come after image_base_name(image) has been used. That call returns a view into
  // image, so moving image earlier would leave the view reading a moved-from string.
  pod.pod_name = std::move(pod_name);
  pod.tool_name = std::move(tool_name);
  pod.image = std::move(image);
  pod.env = std::move(env);
  return pod;
}

}  // namespace tarnwell::system
