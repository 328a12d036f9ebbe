#pragma once

// The Pod YAML that materialization writes for one staged pod: the staged runner, image and
// configuration environment, with the pod settings the profile gives it (as render writes them)
// and what the pod needs to run as placed.

#include <string>
#include <string_view>

#include "system/pod_env.hpp"
#include "system/pod_yaml.hpp"
#include "system/stage_manifest.hpp"
#include "system/system_profile.hpp"

namespace tarnwell::system {

// The annotation newer podman reads as a container's cpuset when it plays a pod:
// "io.podman.annotations.cpuset/<container>".
std::string cpuset_annotation_key(std::string_view container);

// Capabilities a real-time pod that is not privileged gets, so its measurement may switch to
// SCHED_FIFO (SYS_NICE) and lock its memory (IPC_LOCK).
inline constexpr std::string_view k_realtime_capabilities[] = {"SYS_NICE", "IPC_LOCK"};

// The staged pod (staged_runner_pod) with, when `profile` is given, the settings render takes from
// it: podDefaults and the workload's podOverrides (restart policy, pull policy, runtime class,
// node selector, annotations, privileged) and containerOverrides (command; args, else the runner
// name). The environment is `env` (the pod's runner configuration); the workload is found by the
// pod's workload name (its pod name when absent).
PlannedPod materialized_planned_pod(const StagedPodEntry& pod, PodEnv env,
                                    const ParsedProfile* profile);

// The Pod YAML of `pod` placed on `cpuset` (the union of its LOAD_CPUS and MEASUREMENT_CPUS): the
// cpuset annotation for each container when `cpuset` is not empty, and for a real-time pod
// (`realtime`) that is not privileged the real-time capabilities.
PodYaml materialized_pod_yaml(const PlannedPod& pod, const std::string& cpuset, bool realtime);

}  // namespace tarnwell::system
