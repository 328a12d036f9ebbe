#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/pod_env.hpp"
#include "system/system_profile.hpp"

namespace tarnwell::system {

// One pod that will run: a single container running one runner tool with its whole environment.
struct PlannedPod {
  std::string pod_name;   // Kubernetes name of the pod and of its single container
  std::string tool_name;  // the runner's tool name; not part of the manifest
  std::string image;
  std::string restart_policy = "Never";
  std::string image_pull_policy = "IfNotPresent";
  std::optional<std::string> runtime_class_name;
  std::optional<std::map<std::string, std::string>> node_selector;
  std::map<std::string, std::string> annotations;
  bool privileged = false;
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> args;
  PodEnv env;  // sorted by name

  bool operator==(const PlannedPod&) const = default;
};

// The image's base name: up to the first '@', then up to the first ':', then after the last '/'
// ("mirror/team/runner:2.1" gives "runner"; "mirror:5000/runner:1" gives "mirror").
std::string_view image_base_name(std::string_view image);

// Builds a pod from its identity and settings. Pod settings come from the overrides, else the
// defaults, else the fixed fallbacks; whole maps are taken from one side, never merged. Images
// named "runner" get the tool name as their only argument unless the container sets `args`.
PlannedPod build_planned_pod(std::string pod_name, std::string tool_name, std::string image,
                             PodEnv env, const std::optional<PodConfig>& defaults,
                             const std::optional<PodConfig>& overrides,
                             const std::optional<ContainerOverrides>& container);

}  // namespace tarnwell::system
