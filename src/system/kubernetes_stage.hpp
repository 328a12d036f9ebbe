#pragma once

// `tarnwell system stage --target kubernetes`: the stage's pods/ written in cluster form from the
// placement materialize would compute, so each pod asks for as many CPUs as it was placed on.

#include <expected>
#include <filesystem>
#include <optional>

#include "system/kubernetes_pod.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {

// Writes pods/<pod>.pod.yaml of every pod of `placement` (the stage at `stage`) in cluster form:
// the environment of its configuration file (CPU lists left out), the profile's pod settings,
// results mounted at the stage's container base directory. The configuration files are not
// changed. The first failure ends the call; files already written stay.
std::expected<void, SystemRenderError> write_kubernetes_stage_pods(
    const std::filesystem::path& stage, const StagePlacement& placement,
    const KubernetesSettings& settings);

}  // namespace tarnwell::system
