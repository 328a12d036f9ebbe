/*
 * Reads an optional runtime configuration YAML that overrides a profile's placement numbers,
 * topology source and Kubernetes settings, then applies those overrides. Parsing runs in two
 * stages: read_runtime_config and its per-section readers fill the Raw* structs, where every key
 * is an optional, and parse_runtime_config_str then validates them and converts them into a
 * RuntimeConfig, filling in defaults. apply_runtime_overrides merges that config into a profile's
 * PlacementConfig before pools are computed. apply_slide then rotates the CpuPools once they
 * exist. A file that is absent yields a default RuntimeConfig, which overrides nothing.
 */
#include "system/system_runtime_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "shared/fs.hpp"
#include "shared/yaml.hpp"
#include "shared/yaml_fields.hpp"

namespace tarnwell::system {

namespace yaml = shared::yaml;

namespace {

using Kind = SystemRenderError::Kind;
using yaml::Fields;
using yaml::Read;
using yaml::read_optional;

// A runtime configuration is a few lines; these bounds only stop hostile files.
constexpr yaml::ParseLimits k_runtime_config_limits{
    .max_bytes = 1024 * 1024,
    .max_depth = 32,
    .max_nodes = 200'000,
};

// Keys exactly as read; defaults are filled in later by parse_runtime_config_str: enabled false,
// step 1, offset 0.
struct RawRuntimeSlide {
  std::optional<bool> enabled;
  std::optional<uint64_t> step;
  std::optional<uint64_t> offset;
};

// Read from the keys scalePct and hkPerNuma; hk_per_numa ends up in
// PlacementConfig::hk_per_numa_min.
struct RawRuntimePlacement {
  std::optional<int32_t> scale_pct;
  std::optional<uint64_t> hk_per_numa;
  std::optional<RawRuntimeSlide> slide;
};

// nodes is read as a map of text to text, and smtSiblings as a list of text.
struct RawRuntimeSnapshot {
  std::optional<TopologySnapshot> nodes;
  std::optional<std::vector<std::string>> smt_siblings;
};

struct RawRuntimeTopology {
  std::optional<std::string> source;
  std::optional<RawRuntimeSnapshot> snapshot;
};

struct RawRuntimeKubernetes {
  std::optional<std::string> memory;
  std::optional<std::string> results_claim;
};

// An absent section leaves every override it could carry unset.
struct RawRuntimeConfig {
  std::optional<RawRuntimeTopology> topology;
  std::optional<RawRuntimePlacement> placement;
  std::optional<RawRuntimeKubernetes> kubernetes;
};

// Only reads the two texts; the memory and claim checks happen in parse_runtime_config_str, and
// errors from opening the fields are passed on unchanged.
Read<RawRuntimeKubernetes> read_kubernetes(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawRuntimeKubernetes raw;
  TW_ASSIGN(raw.memory, read_optional<std::string>(*fields, "memory", yaml::read_text));
  TW_ASSIGN(raw.results_claim,
            read_optional<std::string>(*fields, "resultsClaim", yaml::read_text));
  return raw;
}

Read<RawRuntimeSlide> read_slide(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawRuntimeSlide raw;
  TW_ASSIGN(raw.enabled, read_optional<bool>(*fields, "enabled", yaml::read_bool));
  TW_ASSIGN(raw.step, read_optional<uint64_t>(*fields, "step", yaml::read_u64));
  TW_ASSIGN(raw.offset, read_optional<uint64_t>(*fields, "offset", yaml::read_u64));
  return raw;
}

// The range of scalePct is not checked here; slide is read by read_slide under this path.
Read<RawRuntimePlacement> read_runtime_placement(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawRuntimePlacement raw;
  TW_ASSIGN(raw.scale_pct, read_optional<int32_t>(*fields, "scalePct", yaml::read_i32));
  TW_ASSIGN(raw.hk_per_numa, read_optional<uint64_t>(*fields, "hkPerNuma", yaml::read_u64));
  TW_ASSIGN(raw.slide, read_optional<RawRuntimeSlide>(*fields, "slide", read_slide));
  return raw;
}

Read<RawRuntimeSnapshot> read_snapshot(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawRuntimeSnapshot raw;
  TW_ASSIGN(raw.nodes, read_optional<TopologySnapshot>(*fields, "nodes", yaml::read_text_map));
  TW_ASSIGN(raw.smt_siblings,
            read_optional<std::vector<std::string>>(*fields, "smtSiblings", yaml::read_text_list));
  return raw;
}

Read<RawRuntimeTopology> read_topology(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawRuntimeTopology raw;
  TW_ASSIGN(raw.source, read_optional<std::string>(*fields, "source", yaml::read_text));
  TW_ASSIGN(raw.snapshot, read_optional<RawRuntimeSnapshot>(*fields, "snapshot", read_snapshot));
  return raw;
}

// Errors come back as plain text, which parse_runtime_config_str wraps as a ProfileParse error.
Read<RawRuntimeConfig> read_runtime_config(const YAML::Node& root) {
  RawRuntimeConfig raw;
  if (root.IsNull())  // an empty file: nothing overridden
    return raw;
  auto fields = Fields::open(root, "");
  if (!fields)
    return std::unexpected(fields.error());
  TW_ASSIGN(raw.topology, read_optional<RawRuntimeTopology>(*fields, "topology", read_topology));
  TW_ASSIGN(raw.placement,
            read_optional<RawRuntimePlacement>(*fields, "placement", read_runtime_placement));
  TW_ASSIGN(raw.kubernetes,
            read_optional<RawRuntimeKubernetes>(*fields, "kubernetes", read_kubernetes));
  return raw;
}

std::unexpected<SystemRenderError> fail(Kind kind, std::string message) {
  return std::unexpected(SystemRenderError{kind, std::move(message)});
}

// Digits with an optional binary or decimal suffix: 512Mi, 1G, 1073741824.
bool is_memory_quantity(std::string_view text) {
  // Counts leading digits, then accepts only an exact suffix from the table. For "512Mi", digits
  // is 3 and the suffix "Mi" matches; for "1.5G" the '.' ends the digits and ".5G" matches
  // nothing; for "Mi" digits is 0, so it is refused.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  if (digits == 0)
    return false;
  const std::string_view suffix = text.substr(digits);
  for (std::string_view s : {"", "k", "M", "G", "T", "P", "E", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"})
    if (suffix == s)
      return true;
  return false;
}

template <typename T>
void rotate_left(std::vector<T>& pool, std::size_t step, std::size_t offset) {
  // An empty pool returns here, which also keeps the modulo below from dividing by zero.
  if (pool.empty())
    return;
  // (step x offset) mod n without overflowing the product.
  const std::size_t n = pool.size();
  // Both factors are reduced below n first, so their product fits in 128 bits. With n=5, step=2
  // and offset=4 the shift is (2*4)%5=3, and element 3 becomes the first.
  const auto shift =
      static_cast<std::size_t>((static_cast<unsigned __int128>(step % n) * (offset % n)) % n);
  std::rotate(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(shift), pool.end());
}

}  // namespace

std::expected<RuntimeConfig, SystemRenderError> parse_runtime_config(
    const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec)  // no such file (or its status cannot be read): nothing to override
    return RuntimeConfig{};
  // The read is capped at the same byte limit that the parser enforces.
  auto text = shared::read_file(path, k_runtime_config_limits.max_bytes);
  if (!text) {
    return fail(Kind::Io,
                fmt::format("cannot read runtime config '{}': {}", path.string(), text.error()));
  }
  return parse_runtime_config_str(*text);
}

std::expected<RuntimeConfig, SystemRenderError> parse_runtime_config_str(std::string_view text) {
  auto document = yaml::parse_document(text, k_runtime_config_limits);
  if (!document) {
    return fail(Kind::ProfileParse,
                fmt::format("runtime config: {}", yaml::reader_error_text(document.error())));
  }
  auto raw = read_runtime_config(*document);
  if (!raw)
    return fail(Kind::ProfileParse, fmt::format("runtime config: {}", raw.error()));

  RuntimeConfig config;
  if (raw->placement) {
    const RawRuntimePlacement& p = *raw->placement;
    if (p.scale_pct && (*p.scale_pct < 0 || *p.scale_pct > 100)) {
      return fail(Kind::ProfileValidation,
                  fmt::format("scalePct must be 0..100, got {}", *p.scale_pct));
    }
    // Copied even when absent, so an unset scalePct stays unset.
    config.scale_pct = p.scale_pct;
    if (p.hk_per_numa)
      config.hk_per_numa = static_cast<std::size_t>(*p.hk_per_numa);
    if (p.slide) {
      // A slide section without enabled set to true leaves sliding off, whatever step and offset
      // say.
      config.slide_enabled = p.slide->enabled.value_or(false);
      config.slide_step = static_cast<std::size_t>(p.slide->step.value_or(1));
      config.slide_offset = static_cast<std::size_t>(p.slide->offset.value_or(0));
    }
  }
  if (raw->topology) {
    const RawRuntimeTopology& t = *raw->topology;
    // An absent source counts as sysfs; any value other than sysfs or snapshot is refused.
    const std::string source = t.source.value_or("sysfs");
    if (source == "snapshot") {
      config.use_snapshot = true;
    } else if (source != "sysfs") {
      return fail(
          Kind::ProfileValidation,
          fmt::format("unknown topology source '{}'; expected 'sysfs' or 'snapshot'", source));
    }
    if (t.snapshot) {
      // Snapshot data is stored even when the source is sysfs; apply_runtime_overrides keys on
      // whether snapshot_nodes is present, not on use_snapshot.
      config.snapshot_nodes = t.snapshot->nodes;
      config.snapshot_smt_siblings = t.snapshot->smt_siblings;
    }
    // Runs after the snapshot is copied, so it sees whether nodes were actually given.
    if (config.use_snapshot && !config.snapshot_nodes) {
      return fail(Kind::ProfileValidation,
                  "topology source is 'snapshot' but no snapshot.nodes provided");
    }
  }
  if (raw->kubernetes) {
    // A quantity the API server would refuse is refused here, before any pod is written.
    if (raw->kubernetes->memory) {
      if (!is_memory_quantity(*raw->kubernetes->memory))
        return fail(Kind::ProfileValidation,
                    fmt::format("kubernetes.memory '{}' is not a memory quantity (e.g. 512Mi)",
                                *raw->kubernetes->memory));
      config.kubernetes.memory = *raw->kubernetes->memory;
    }
    if (raw->kubernetes->results_claim) {
      // Refuses any name that sanitize_k8s_name would change, so the name used is exactly the one
      // written in the file.
      if (sanitize_k8s_name(*raw->kubernetes->results_claim) != *raw->kubernetes->results_claim)
        return fail(Kind::ProfileValidation,
                    fmt::format("kubernetes.resultsClaim '{}' is not a valid claim name",
                                *raw->kubernetes->results_claim));
      config.kubernetes.results_claim = raw->kubernetes->results_claim;
    }
  }
  return config;
}

PlacementConfig apply_runtime_overrides(const PlacementConfig& placement,
                                        const RuntimeConfig& config) {
  // Fields that the config leaves unset keep the profile's values.
  PlacementConfig out = placement;
  // The runtime snapshot, when given, is the topology placed on, and its siblings go with it.
  if (config.snapshot_nodes) {
    out.topology_snapshot = config.snapshot_nodes;
    // The siblings are replaced together with the nodes: a runtime snapshot without smtSiblings
    // leaves the result with no siblings, even if the profile had some.
    out.topology_smt_siblings = config.snapshot_smt_siblings;
  }
  if (config.scale_pct)
    out.scale_pct = *config.scale_pct;
  if (config.hk_per_numa)
    out.hk_per_numa_min = *config.hk_per_numa;
  return out;
}

void apply_slide(CpuPools& pools, const RuntimeConfig& config) {
  if (!config.slide_enabled)
    return;
  // The load pool is always rotated as one flat list.
  rotate_left(pools.load, config.slide_step, config.slide_offset);
  // With no measurement cores, the measurement CPUs are rotated one by one, the same way as load.
  if (pools.measurement_cores.empty()) {
    rotate_left(pools.measurement, config.slide_step, config.slide_offset);
    return;
  }
  // An SMT placement slides whole cores, so a core's threads stay with one measurement pod.
  rotate_left(pools.measurement_cores, config.slide_step, config.slide_offset);
  // Rebuilt from the rotated cores, so the measurement order follows the new core order. For
  // example, with cores {0,4},{1,5}, a step of 1 and an offset of 1, the measurement list becomes
  // 1,5,0,4.
  pools.measurement.clear();
  for (const auto& core : pools.measurement_cores)
    pools.measurement.insert(pools.measurement.end(), core.begin(), core.end());
}

}  // namespace tarnwell::system
