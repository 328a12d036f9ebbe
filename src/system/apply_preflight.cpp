/*
 * Checks run before an apply, each returning success or a finished message for the user.
 * check_images_present asks podman through the executor whether each pod image is present.
 * check_placement_on_host reads the host's online CPUs and rejects a placement that uses CPUs the
 * host lacks, through missing_host_cpus and missing_cpus_message. empty_manifest_warning only
 * produces a warning text.
 */
#include "system/apply_preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runner_impl/cpu_service.hpp"
#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"
#include "system/podman_tool.hpp"

namespace tarnwell::system {

std::expected<void, std::string> check_images_present(CommandExecutor& executor,
                                                      const StageManifest& manifest) {
  // Views into the manifest's image strings, valid only while manifest lives; an image that
  // repeats is asked about once.
  std::set<std::string_view> asked;
  for (const StagedPodEntry& pod : manifest.pods) {
    if (!asked.insert(pod.image).second)
      continue;
    auto answer = executor.run_capture(podman::image_exists(pod.image));
    if (!answer)
      return std::unexpected(
          fmt::format("cannot check image {}: {}", pod.image, answer.error().display()));
    // Status 1 means the image is absent and 0 means it is present; any other status is a failure
    // to answer, not absence.
    if (answer->status == 1)
      return std::unexpected(
          fmt::format("image {} is not present; build it with scripts/build-image.sh", pod.image));
    if (answer->status != 0)
      return std::unexpected(fmt::format(
          "cannot check image {}: podman image exists exited with {}", pod.image, answer->status));
  }
  return {};
}

std::vector<int32_t> missing_host_cpus(const std::vector<CpuAssignment>& assignments,
                                       const std::vector<int32_t>& online) {
  // Sets give an ascending, duplicate-free result: load CPUs {0,1,4} and measurement CPUs {4,5} on
  // online {0,1} give missing 4,5.
  const std::set<int32_t> present(online.begin(), online.end());
  std::set<int32_t> missing;
  for (const CpuAssignment& a : assignments) {
    for (const auto* cpus : {&a.load_cpus, &a.measurement_cpus}) {
      for (int32_t cpu : *cpus) {
        if (!present.contains(cpu))
          missing.insert(cpu);
      }
    }
  }
  return {missing.begin(), missing.end()};
}

std::string missing_cpus_message(const std::vector<int32_t>& missing,
                                 const std::vector<int32_t>& online) {
  return fmt::format(
      "placement uses {} {} that this host does not have (online: {}); materialize with this "
      "host's topology or a matching snapshot",
      missing.size() == 1 ? "CPU" : "CPUs", shared::format_cpu_range(missing),
      online.empty() ? std::string("none") : shared::format_cpu_range(online));
}

std::expected<void, std::string> check_placement_on_host(
    const std::vector<CpuAssignment>& assignments, const std::filesystem::path& host_root) {
  const auto online = runner_impl::read_online_cpus(host_root);
  if (!online)
    return {};  // nothing tells which CPUs exist: the placement is taken as it is
  const std::vector<int32_t> missing = missing_host_cpus(assignments, *online);
  if (missing.empty())
    return {};
  return std::unexpected(missing_cpus_message(missing, *online));
}

std::optional<std::string> empty_manifest_warning(const StageManifest& manifest,
                                                  const std::filesystem::path& stage) {
  // The result is only a warning text, never a failure; a manifest with pods yields nothing.
  if (!manifest.pods.empty())
    return std::nullopt;
  return fmt::format("WARNING: stage '{}' lists no pods; nothing will run", stage.string());
}

}  // namespace tarnwell::system
