#pragma once

// system.yaml: adapts a stage's placement to the host at materialization time without editing
// the profile (scale percentage, housekeeping minimum, topology snapshot, pool rotation).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "system/kubernetes_pod.hpp"
#include "system/system_placement.hpp"
#include "system/system_profile.hpp"
#include "system/system_render.hpp"

namespace tarnwell::system {

inline constexpr std::string_view k_runtime_config_file = "system.yaml";

struct RuntimeConfig {
  std::optional<std::size_t> hk_per_numa;  // overrides the profile's hkPerNumaMin
  std::optional<int32_t> scale_pct;        // overrides the profile's scalePct; 0..100
  std::size_t slide_offset = 0;
  std::size_t slide_step = 1;
  bool slide_enabled = false;
  std::optional<TopologySnapshot> snapshot_nodes;  // not yet parsed
  bool use_snapshot = false;                       // topology.source is "snapshot"
  // topology.snapshot.smtSiblings: one CPU list per core naming its hardware threads.
  std::optional<std::vector<std::string>> snapshot_smt_siblings;
  // kubernetes.memory and kubernetes.resultsClaim: what `--target kubernetes` writes.
  KubernetesSettings kubernetes;
  bool operator==(const RuntimeConfig&) const = default;
};

// A path whose status cannot be read gives the defaults. Errors: Io "cannot read runtime config
// '{}': {}", and those of parse_runtime_config_str.
std::expected<RuntimeConfig, SystemRenderError> parse_runtime_config(
    const std::filesystem::path& path);

// Every key is optional; unknown keys are ignored; an empty document overrides nothing. Errors:
// ProfileParse "runtime config: {}" (YAML or type errors), ProfileValidation for the scalePct
// range, an unknown topology source, or a snapshot source without snapshot.nodes.
std::expected<RuntimeConfig, SystemRenderError> parse_runtime_config_str(std::string_view text);

// The profile's placement with the runtime configuration's scale and housekeeping overrides, and
// its snapshot (nodes and smtSiblings together) in place of the profile's when it has one.
PlacementConfig apply_runtime_overrides(const PlacementConfig& placement,
                                        const RuntimeConfig& config);

// With the slide enabled, rotates each non-empty pool left by (step x offset) modulo its own
// length (the measurement pool of an SMT placement by whole cores, modulo its core count);
// otherwise leaves the pools as they are.
void apply_slide(CpuPools& pools, const RuntimeConfig& config);

}  // namespace tarnwell::system
