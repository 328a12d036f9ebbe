#pragma once

// Checks an apply makes before it starts anything, each naming the problem and what to do about
// it, so nothing is left half started (no pod in Created, no pull attempted).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/stage_manifest.hpp"
#include "system/system_backends.hpp"
#include "system/system_placement.hpp"

namespace tarnwell::system {

// Asks podman once per distinct image of the manifest's pods, in first-use order, whether it is
// in the local store (`podman image exists IMAGE`; nothing is ever pulled). The first missing one
// ends the check: "image {} is not present; build it with scripts/build-image.sh". podman failing
// to answer (status other than 0 or 1, or not startable): "cannot check image {}: {}".
std::expected<void, std::string> check_images_present(CommandExecutor& executor,
                                                      const StageManifest& manifest);

// The CPUs the assignments use (load and measurement) that are not in `online`: ascending, each
// once. Empty when the placement fits this host.
std::vector<int32_t> missing_host_cpus(const std::vector<CpuAssignment>& assignments,
                                       const std::vector<int32_t>& online);

// "placement uses CPUs 4-7 that this host does not have (online: 0-1); materialize with this
// host's topology or a matching snapshot" ("CPU 4" for one).
std::string missing_cpus_message(const std::vector<int32_t>& missing,
                                 const std::vector<int32_t>& online);

// The online CPUs of the host whose /sys and /proc live under `host_root` ("/" for this host;
// runner_impl::read_online_cpus) against the placement: missing_cpus_message when it uses CPUs the
// host lacks. A host whose online CPUs cannot be read passes.
std::expected<void, std::string> check_placement_on_host(
    const std::vector<CpuAssignment>& assignments, const std::filesystem::path& host_root);

// For a manifest without pods: "WARNING: stage '{}' lists no pods; nothing will run" (the stage
// directory as given); nothing otherwise.
std::optional<std::string> empty_manifest_warning(const StageManifest& manifest,
                                                  const std::filesystem::path& stage);

}  // namespace tarnwell::system
