/*
 * Turns profile YAML text into a validated SimulationProfile or RunnerVariantRenderProfile in two
 * stages. parse_profile rejects text that is not UTF-8, parses under fixed size, depth and node
 * limits, reads the apiVersion and kind envelope, and then picks a reader for that kind. The
 * read_* functions copy the document into Raw* structs, checking only which keys exist and their
 * scalar types, and pass a path string down for error messages. The validate_and_convert_*
 * functions then check ranges, names and cross-field rules and fill defaults while copying into
 * the validated model. At every step the first error ends the work and is returned as complete
 * message text.
 */
#include "system/system_profile.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/cpu.hpp"
#include "shared/dns_label.hpp"
#include "shared/sha256.hpp"
#include "shared/text.hpp"
#include "shared/yaml.hpp"
#include "shared/yaml_coerce.hpp"
#include "shared/yaml_fields.hpp"
#include "system/backend_kind.hpp"

namespace tarnwell::system {

namespace yaml = shared::yaml;

namespace {

// A profile is a few kilobytes; these bounds keep a hostile document (huge, deeply nested, or an
// alias bomb) from exhausting memory or the stack long before it could be a real profile.
constexpr yaml::ParseLimits k_profile_limits{
    .max_bytes = 1024 * 1024,
    .max_depth = 64,
    .max_nodes = 200'000,
};

// One more than the largest CPU id: the most CPUs any host can have.
constexpr uint64_t k_max_replicas = static_cast<uint64_t>(shared::k_max_cpu_id) + 1;

// The SMT-aware strategy comes last so the designed names keep their order in the message.
constexpr std::array<std::string_view, 4> k_strategies = {"numa_percent_v1", "numa_partitioner",
                                                          "numa_partitioner_v1", k_smt_strategy};

using yaml::Fields;
using yaml::Read;
using yaml::read_bool;
using yaml::read_i32;
using yaml::read_optional;
using yaml::read_required;
using yaml::read_text;
using yaml::read_text_list;
using yaml::read_text_map;
using yaml::read_u64;
using yaml::wrong_type;

// Reads the pod keys shared by podDefaults and podOverrides, all optional, so an absent key stays
// nullopt and stays distinct from an empty value. An error from Fields::open is passed back
// unchanged, and the first failing field read ends the function.
Read<RawPodConfig> read_pod_config(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawPodConfig raw;
  TW_ASSIGN(raw.restart_policy, read_optional<std::string>(*fields, "restartPolicy", read_text));
  TW_ASSIGN(raw.runtime_class_name,
            read_optional<std::string>(*fields, "runtimeClassName", read_text));
  TW_ASSIGN(raw.node_selector, (read_optional<std::map<std::string, std::string>>(
                                   *fields, "nodeSelector", read_text_map)));
  TW_ASSIGN(raw.image_pull_policy,
            read_optional<std::string>(*fields, "imagePullPolicy", read_text));
  TW_ASSIGN(raw.privileged, read_optional<bool>(*fields, "privileged", read_bool));
  TW_ASSIGN(raw.annotations, (read_optional<std::map<std::string, std::string>>(
                                 *fields, "annotations", read_text_map)));
  return raw;
}

// Reads containerOverrides; command and args are both optional text lists, and neither depends on
// the other.
Read<RawContainerOverrides> read_container_overrides(const YAML::Node& node,
                                                     std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawContainerOverrides raw;
  TW_ASSIGN(raw.command,
            read_optional<std::vector<std::string>>(*fields, "command", read_text_list));
  TW_ASSIGN(raw.args, read_optional<std::vector<std::string>>(*fields, "args", read_text_list));
  return raw;
}

// Holds the topologySnapshot mapping as read; read_placement flattens it into two members of
// RawPlacement.
struct RawTopologySnapshot {
  TopologySnapshot nodes;
  std::optional<std::vector<std::string>> smt_siblings;
};

// nodes is required inside a snapshot while smtSiblings may be left out, so a snapshot that is
// present always carries its node map.
Read<RawTopologySnapshot> read_topology_snapshot(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawTopologySnapshot raw;
  TW_ASSIGN(raw.nodes, read_required<TopologySnapshot>(*fields, "nodes", read_text_map));
  TW_ASSIGN(raw.smt_siblings,
            read_optional<std::vector<std::string>>(*fields, "smtSiblings", read_text_list));
  return raw;
}

// Only strategy and scalePct are required here; the strategy name and the 0..100 range are checked
// later by validate_common, not by this reader.
Read<RawPlacement> read_placement(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawPlacement raw;
  TW_ASSIGN(raw.strategy, read_required<std::string>(*fields, "strategy", read_text));
  TW_ASSIGN(raw.scale_pct, read_required<int32_t>(*fields, "scalePct", read_i32));
  TW_ASSIGN(raw.hk_per_numa_min, read_optional<uint64_t>(*fields, "hkPerNumaMin", read_u64));
  TW_ASSIGN(raw.cpuset_limit, read_optional<std::string>(*fields, "cpusetLimit", read_text));
  std::optional<RawTopologySnapshot> snapshot;
  TW_ASSIGN(snapshot, read_optional<RawTopologySnapshot>(*fields, "topologySnapshot",
                                                         read_topology_snapshot));
  // When topologySnapshot is absent, both topology members of RawPlacement stay nullopt. When it
  // is present, nodes is always set and smt_siblings may still be empty.
  if (snapshot) {
    raw.topology_snapshot_nodes = std::move(snapshot->nodes);
    raw.topology_smt_siblings = std::move(snapshot->smt_siblings);
  }
  return raw;
}

// Keeps each env value as an unconverted YAML::Node, in the order for_each_entry visits the
// entries. convert_env turns the values into text only after validation has passed.
Read<std::vector<std::pair<std::string, YAML::Node>>> read_env(const YAML::Node& node,
                                                               std::string_view path) {
  std::vector<std::pair<std::string, YAML::Node>> out;
  auto done = yaml::for_each_entry(
      node, path,
      [&](const std::string& key, const YAML::Node& value, const std::string&) -> Read<void> {
        out.emplace_back(key, value);
        return {};
      });
  if (!done)
    return std::unexpected(done.error());
  return out;
}

Read<RawWorkload> read_workload(const YAML::Node& node, std::string_view path) {
  auto fields = Fields::open(node, std::string(path));
  if (!fields)
    return std::unexpected(fields.error());
  RawWorkload raw;
  TW_ASSIGN(raw.name, read_required<std::string>(*fields, "name", read_text));
  TW_ASSIGN(raw.runner, read_required<std::string>(*fields, "runner", read_text));
  TW_ASSIGN(raw.variant, read_optional<std::string>(*fields, "variant", read_text));
  TW_ASSIGN(raw.replicas, read_optional<uint64_t>(*fields, "replicas", read_u64));
  TW_ASSIGN(raw.role, read_required<std::string>(*fields, "role", read_text));
  TW_ASSIGN(raw.image, read_required<std::string>(*fields, "image", read_text));
  TW_ASSIGN(raw.env, (read_optional<std::vector<std::pair<std::string, YAML::Node>>>(*fields, "env",
                                                                                     read_env)));
  TW_ASSIGN(raw.pod_overrides,
            read_optional<RawPodConfig>(*fields, "podOverrides", read_pod_config));
  TW_ASSIGN(raw.container_overrides, read_optional<RawContainerOverrides>(
                                         *fields, "containerOverrides", read_container_overrides));
  return raw;
}

// Each item is read with the path suffixed by its zero-based index, so for a path of "workloads"
// the third item reports its errors as "workloads[2]". The first bad item ends the read.
Read<std::vector<RawWorkload>> read_workloads(const YAML::Node& node, std::string_view path) {
  if (!node.IsSequence())
    return std::unexpected(wrong_type(path, node, "a sequence"));
  std::vector<RawWorkload> out;
  std::size_t index = 0;
  for (const auto& item : node) {
    auto workload = read_workload(item, fmt::format("{}[{}]", path, index++));
    if (!workload)
      return std::unexpected(workload.error());
    out.push_back(std::move(*workload));
  }
  return out;
}

// metadata.name and the `spec:` mapping, shared by both kinds.
Read<std::pair<std::string, Fields>> read_metadata_and_spec(const YAML::Node& root) {
  // Opens the root with an empty path, then requires metadata.name and a spec mapping. The opened
  // spec Fields is returned so that each kind reads its own keys from it.
  auto top = Fields::open(root, "");
  if (!top)
    return std::unexpected(top.error());
  auto metadata_node = top->required("metadata");
  if (!metadata_node)
    return std::unexpected(metadata_node.error());
  auto metadata = Fields::open(*metadata_node, "metadata");
  if (!metadata)
    return std::unexpected(metadata.error());
  std::string name;
  TW_ASSIGN(name, read_required<std::string>(*metadata, "name", read_text));
  auto spec_node = top->required("spec");
  if (!spec_node)
    return std::unexpected(spec_node.error());
  auto spec = Fields::open(*spec_node, "spec");
  if (!spec)
    return std::unexpected(spec.error());
  return std::pair<std::string, Fields>(std::move(name), std::move(*spec));
}

// backend and podDefaults may be absent, while placement and workloads are required; an empty
// workloads list still passes here and is refused during validation.
Read<RawSimulationProfile> read_simulation(const YAML::Node& root) {
  auto parts = read_metadata_and_spec(root);
  if (!parts)
    return std::unexpected(parts.error());
  const Fields& spec = parts->second;
  RawSimulationProfile raw;
  raw.name = std::move(parts->first);
  TW_ASSIGN(raw.backend, read_optional<std::string>(spec, "backend", read_text));
  TW_ASSIGN(raw.placement, read_required<RawPlacement>(spec, "placement", read_placement));
  TW_ASSIGN(raw.workloads,
            read_required<std::vector<RawWorkload>>(spec, "workloads", read_workloads));
  TW_ASSIGN(raw.pod_defaults, read_optional<RawPodConfig>(spec, "podDefaults", read_pod_config));
  return raw;
}

Read<RawRunnerVariantProfile> read_runner_variant(const YAML::Node& root) {
  auto parts = read_metadata_and_spec(root);
  if (!parts)
    return std::unexpected(parts.error());
  const Fields& spec = parts->second;
  RawRunnerVariantProfile raw;
  raw.name = std::move(parts->first);
  TW_ASSIGN(raw.backend, read_optional<std::string>(spec, "backend", read_text));
  TW_ASSIGN(raw.runner, read_required<std::string>(spec, "runner", read_text));
  TW_ASSIGN(raw.image, read_required<std::string>(spec, "image", read_text));
  // variants is kept as a raw node of any type. validate_and_convert_runner_variant decides
  // whether it is the string 'all' or a list of names.
  TW_ASSIGN(raw.variants, spec.required("variants"));
  TW_ASSIGN(raw.placement, read_required<RawPlacement>(spec, "placement", read_placement));
  TW_ASSIGN(raw.pod_defaults, read_optional<RawPodConfig>(spec, "podDefaults", read_pod_config));
  return raw;
}

// The value with any YAML tag looked through: a tagged scalar is typed as if it were plain.
yaml::Kind untagged_kind(const YAML::Node& node) {
  // A tagged scalar is re-typed by copying its text into a fresh node tagged '?', so kind_of
  // judges it by its text alone. A tagged node that is neither a sequence, a map nor a scalar
  // counts as Null.
  yaml::Kind kind = yaml::kind_of(node);
  if (kind != yaml::Kind::Tagged)
    return kind;
  if (node.IsSequence())
    return yaml::Kind::Sequence;
  if (node.IsMap())
    return yaml::Kind::Mapping;
  if (!node.IsScalar())
    return yaml::Kind::Null;
  YAML::Node plain(node.Scalar());
  plain.SetTag("?");
  return yaml::kind_of(plain);
}

// Shared steps of both kinds: backend, strategy, scalePct range.
std::expected<PlacementConfig, std::string> validate_common(
    const std::optional<std::string>& backend, const RawPlacement& raw_placement) {
  // The backend is checked before the strategy, so a profile with both wrong reports only the
  // backend. scalePct is inclusive at both ends: 0 and 100 pass, and 101 gives "scalePct must be
  // 0..100, got 101".
  if (auto ok = validate_backend(backend); !ok)
    return std::unexpected(ok.error());
  PlacementConfig placement = convert_placement(raw_placement);
  if (auto ok = validate_strategy(placement.strategy); !ok)
    return std::unexpected(ok.error());
  if (placement.scale_pct < 0 || placement.scale_pct > 100) {
    return std::unexpected(fmt::format("scalePct must be 0..100, got {}", placement.scale_pct));
  }
  return placement;
}

// Line and column (1-based, the column counted in bytes) of the first byte that is not UTF-8.
std::optional<std::pair<std::size_t, std::size_t>> invalid_utf8_position(std::string_view text) {
  const auto offset = shared::first_invalid_utf8(text);
  if (!offset)
    return std::nullopt;
  const std::string_view before = text.substr(0, *offset);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return std::pair{static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1,
                   *offset - line_start + 1};
}

// An env name becomes NAME=value in a process environment: an empty name or one holding '='
// cannot be passed on as written.
std::expected<void, std::string> check_env_names(std::size_t index, const RawWorkload& workload) {
  // An absent env passes. Names are checked in document order, so only the first bad name is
  // reported.
  if (!workload.env)
    return {};
  for (const auto& [name, value] : *workload.env) {
    if (name.empty()) {
      return std::unexpected(
          fmt::format("workload[{}] '{}': env name must not be empty", index, workload.name));
    }
    if (name.find('=') != std::string::npos) {
      return std::unexpected(fmt::format("workload[{}] '{}': env name '{}' must not contain '='",
                                         index, workload.name, name));
    }
  }
  return {};
}

// Keeps the absent-versus-present distinction: a missing pod block stays nullopt rather than
// becoming an empty PodConfig.
std::optional<PodConfig> convert_optional_pod(const std::optional<RawPodConfig>& raw) {
  if (!raw)
    return std::nullopt;
  return convert_pod_config(*raw);
}

}  // namespace

// The return after the switch is reached only for a value outside the three enumerators, such as
// one cast from an integer, and it falls back to "load".
std::string_view role_name(WorkloadRole role) {
  switch (role) {
    case WorkloadRole::Load:
      return "load";
    case WorkloadRole::Measurement:
      return "measurement";
    case WorkloadRole::Mixed:
      return "mixed";
  }
  return "load";
}

// Matching is exact, so "Load" or " load" is refused with the message below.
std::expected<WorkloadRole, std::string> parse_workload_role(std::string_view text) {
  if (text == "load")
    return WorkloadRole::Load;
  if (text == "measurement")
    return WorkloadRole::Measurement;
  if (text == "mixed")
    return WorkloadRole::Mixed;
  return std::unexpected(
      fmt::format("invalid workload role '{}'; expected load, measurement, or mixed", text));
}

// Checks run in a fixed order: UTF-8, YAML parse, envelope, apiVersion, then kind. Only the
// kind-specific reader and validator differ between the two profile kinds.
std::expected<ParsedProfile, std::string> parse_profile(std::string_view text) {
  // The reader would replace bytes that are not UTF-8, silently changing a name or a value.
  if (auto bad = invalid_utf8_position(text)) {
    return std::unexpected(fmt::format(
        "failed to parse profile: invalid UTF-8 at line {}, column {}", bad->first, bad->second));
  }
  // k_profile_limits bounds bytes, depth and node count before any field is read.
  auto document = yaml::parse_document(text, k_profile_limits);
  if (!document) {
    return std::unexpected(
        fmt::format("failed to parse profile: {}", yaml::reader_error_text(document.error())));
  }
  const YAML::Node& root = *document;

  std::string api_version;
  std::string kind;
  {
    // Reading the envelope in a lambda lets each of its early returns share the single "failed to
    // parse profile:" prefix added below.
    auto envelope = [&]() -> Read<void> {
      auto top = Fields::open(root, "");
      if (!top)
        return std::unexpected(top.error());
      auto api = read_required<std::string>(*top, "apiVersion", read_text);
      if (!api)
        return std::unexpected(api.error());
      auto k = read_required<std::string>(*top, "kind", read_text);
      if (!k)
        return std::unexpected(k.error());
      api_version = std::move(*api);
      kind = std::move(*k);
      return {};
    }();
    if (!envelope)
      return std::unexpected(fmt::format("failed to parse profile: {}", envelope.error()));
  }

  // apiVersion is compared before kind, so a document wrong in both reports the version.
  if (api_version != k_profile_api_version) {
    return std::unexpected(fmt::format("unsupported apiVersion '{}'; expected '{}'", api_version,
                                       k_profile_api_version));
  }
  if (kind == "RunnerVariantRenderProfile") {
    auto raw = read_runner_variant(root);
    if (!raw) {
      return std::unexpected(
          fmt::format("failed to parse RunnerVariantRenderProfile: {}", raw.error()));
    }
    auto profile = validate_and_convert_runner_variant(*raw);
    if (!profile)
      return std::unexpected(profile.error());
    // The in_place_index values must match the order of the ParsedProfile alternatives: 0 for
    // Simulation and 1 for RunnerVariant.
    return ParsedProfile(std::in_place_index<1>, std::move(*profile));
  }
  if (kind == "SimulationProfile") {
    auto raw = read_simulation(root);
    if (!raw) {
      return std::unexpected(fmt::format("failed to parse SimulationProfile: {}", raw.error()));
    }
    auto profile = validate_and_convert_simulation(*raw);
    if (!profile)
      return std::unexpected(profile.error());
    return ParsedProfile(std::in_place_index<0>, std::move(*profile));
  }
  return std::unexpected(fmt::format(
      "unknown kind '{}'; expected SimulationProfile or RunnerVariantRenderProfile", kind));
}

// The per-workload checks run in a fixed order: name, runner, replicas >= 1, image, role, running
// replica total, duplicate name, env names. The first workload that fails any check gives the
// error.
std::expected<SimulationProfile, std::string> validate_and_convert_simulation(
    const RawSimulationProfile& raw) {
  auto placement = validate_common(raw.backend, raw.placement);
  if (!placement)
    return std::unexpected(placement.error());
  if (raw.workloads.empty())
    return std::unexpected("workloads list must not be empty");

  SimulationProfile profile;
  profile.name = raw.name;
  profile.backend = raw.backend;
  profile.placement = std::move(*placement);
  uint64_t total_replicas = 0;
  std::map<std::string, std::size_t> first_index;  // workload name -> first index using it
  for (std::size_t i = 0; i < raw.workloads.size(); ++i) {
    const RawWorkload& w = raw.workloads[i];
    if (w.name.empty())
      return std::unexpected(fmt::format("workload[{}]: name must not be empty", i));
    if (w.runner.empty()) {
      return std::unexpected(fmt::format("workload[{}] '{}': runner must not be empty", i, w.name));
    }
    if (w.replicas && *w.replicas == 0) {
      return std::unexpected(fmt::format("workload[{}] '{}': replicas must be >= 1", i, w.name));
    }
    if (w.image.empty()) {
      return std::unexpected(fmt::format("workload[{}] '{}': image must not be empty", i, w.name));
    }
    auto role = parse_workload_role(w.role);
    if (!role)
      return std::unexpected(fmt::format("workload[{}] '{}': {}", i, w.name, role.error()));
    // Every replica needs a CPU of its own and no host has more than k_max_replicas CPU ids, so a
    // larger count can never be placed; refusing it here keeps rendering from expanding billions
    // of instances.
    const uint64_t replicas = w.replicas.value_or(1);
    // Clamping each count to k_max_replicas + 1 keeps the sum from wrapping around uint64. For
    // example, a first workload with 3 replicas and a second with 2^64 - 1 adds 3 + k_max_replicas
    // + 1, which exceeds the limit and fails at workload[1] instead of overflowing to a small
    // total.
    total_replicas += std::min<uint64_t>(replicas, k_max_replicas + 1);
    if (total_replicas > k_max_replicas) {
      return std::unexpected(
          fmt::format("workload[{}] '{}': too many replicas: the workloads ask for more than {} in "
                      "total (one CPU each)",
                      i, w.name, k_max_replicas));
    }
    // Pods and CPU assignments are keyed by workload name: a second workload of the same name
    // would render clashing pod names and silently share the first one's settings and CPUs.
    if (auto [first, inserted] = first_index.emplace(w.name, i); !inserted) {
      return std::unexpected(
          fmt::format("workload[{}] '{}': duplicate workload name (already used by workload[{}])",
                      i, w.name, first->second));
    }
    if (auto ok = check_env_names(i, w); !ok)
      return std::unexpected(ok.error());

    WorkloadEntry entry;
    entry.name = w.name;
    entry.runner = w.runner;
    // An omitted variant becomes default_variant(), which is "base".
    entry.variant = w.variant.value_or(default_variant());
    // The total check above already caps replicas at k_max_replicas, and an omitted count means 1.
    entry.replicas = static_cast<std::size_t>(w.replicas.value_or(1));
    entry.role = *role;
    entry.image = w.image;
    if (w.env)
      entry.env = convert_env(*w.env);
    entry.pod_overrides = convert_optional_pod(w.pod_overrides);
    if (w.container_overrides) {
      entry.container_overrides =
          ContainerOverrides{w.container_overrides->command, w.container_overrides->args};
    }
    profile.workloads.push_back(std::move(entry));
  }
  // pod_defaults stays absent when the document has no podDefaults.
  profile.pod_defaults = convert_optional_pod(raw.pod_defaults);
  return profile;
}

// Runs validate_common first, then the non-empty runner and image checks, then the variants shape.
// The first failure gives the error.
std::expected<RunnerVariantRenderProfile, std::string> validate_and_convert_runner_variant(
    const RawRunnerVariantProfile& raw) {
  auto placement = validate_common(raw.backend, raw.placement);
  if (!placement)
    return std::unexpected(placement.error());
  if (raw.runner.empty())
    return std::unexpected("spec.runner must not be empty");
  if (raw.image.empty())
    return std::unexpected("spec.image must not be empty");

  std::optional<std::vector<std::string>> variants;
  // "all" leaves variants nullopt, which means every variant of the runner. A list such as [a, a]
  // is kept in order with its duplicate. An empty list, a list with a non-string item, or any
  // other string or kind is refused.
  switch (untagged_kind(raw.variants)) {
    case yaml::Kind::String: {
      const std::string& text = raw.variants.Scalar();
      if (text != "all") {
        return std::unexpected(
            fmt::format("invalid variants value '{}'; expected 'all' or a list of strings", text));
      }
      break;
    }
    case yaml::Kind::Sequence: {
      std::vector<std::string> names;
      for (const auto& item : raw.variants) {
        if (untagged_kind(item) != yaml::Kind::String) {
          return std::unexpected("variants list items must be strings");
        }
        names.push_back(item.Scalar());
      }
      if (names.empty())
        return std::unexpected("variants list must not be empty");
      variants = std::move(names);
      break;
    }
    default:
      return std::unexpected("variants must be 'all' or a list of strings");
  }

  RunnerVariantRenderProfile profile;
  profile.name = raw.name;
  profile.backend = raw.backend;
  profile.runner = raw.runner;
  profile.image = raw.image;
  profile.variants = std::move(variants);
  profile.placement = std::move(*placement);
  profile.pod_defaults = convert_optional_pod(raw.pod_defaults);
  return profile;
}

// An absent backend passes, so defaulting is left to later code. The error lists every name in
// k_all_backends in that array's order.
std::expected<void, std::string> validate_backend(const std::optional<std::string>& backend) {
  if (!backend)
    return {};
  if (backend_from_name(*backend))
    return {};
  std::vector<std::string_view> names;
  for (Backend b : k_all_backends)
    names.push_back(backend_name(b));
  return std::unexpected(
      fmt::format("unsupported backend '{}'; valid values: {}", *backend, fmt::join(names, ", ")));
}

// Comparison is exact and case-sensitive against the four names in k_strategies.
std::expected<void, std::string> validate_strategy(std::string_view strategy) {
  for (auto name : k_strategies) {
    if (strategy == name)
      return {};
  }
  // The message lists the designed strategies only: its text is relied on as it stands, and
  // the SMT-aware one is documented beside them.
  return std::unexpected(fmt::format("unsupported placement strategy '{}'; valid values: {}",
                                     strategy,
                                     "numa_percent_v1, numa_partitioner, numa_partitioner_v1"));
}

// hkPerNumaMin defaults to 1 when omitted. Nothing here is range-checked, so a raw value of 0 is
// carried through as 0.
PlacementConfig convert_placement(const RawPlacement& raw) {
  PlacementConfig placement;
  placement.strategy = raw.strategy;
  placement.scale_pct = raw.scale_pct;
  placement.hk_per_numa_min = static_cast<std::size_t>(raw.hk_per_numa_min.value_or(1));
  placement.cpuset_limit = raw.cpuset_limit;
  placement.topology_snapshot = raw.topology_snapshot_nodes;
  placement.topology_smt_siblings = raw.topology_smt_siblings;
  return placement;
}

PodConfig convert_pod_config(const RawPodConfig& raw) {
  PodConfig pod;
  pod.restart_policy = raw.restart_policy;
  pod.runtime_class_name = raw.runtime_class_name;
  pod.image_pull_policy = raw.image_pull_policy;
  pod.node_selector = raw.node_selector;
  pod.annotations = raw.annotations;
  pod.privileged = raw.privileged;
  return pod;
}

// Each value is turned into text with shared::value_to_string. The result is a std::map, so
// iteration is by key rather than document order.
std::map<std::string, std::string> convert_env(
    const std::vector<std::pair<std::string, YAML::Node>>& raw) {
  std::map<std::string, std::string> env;
  for (const auto& [key, value] : raw)
    env[key] = shared::value_to_string(value);
  return env;
}

std::string default_variant() {
  return "base";
}

// Worked example: a 70-byte label takes its first 54 bytes; if the 54th byte is '-', it is
// dropped, giving 53 + 1 + 8 = 62 bytes. The hash covers the whole label, so two long names that
// share their first 54 bytes still get different suffixes.
std::string sanitize_k8s_name(std::string_view text) {
  constexpr std::size_t k_max = 63;
  constexpr std::size_t k_prefix = 54;  // 63 - '-' - 8 hex digits
  std::string label = shared::sanitize_dns_label(text);
  if (label.size() <= k_max)
    return label;
  std::string suffix = shared::sha256_hex(label).substr(0, 8);
  std::string prefix = label.substr(0, k_prefix);
  while (!prefix.empty() && prefix.back() == '-')
    prefix.pop_back();
  return fmt::format("{}-{}", prefix, suffix);
}

}  // namespace tarnwell::system
