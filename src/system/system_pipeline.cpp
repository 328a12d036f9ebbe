#include "system/system_pipeline.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "system/materialized_pod.hpp"
#include "system/pod_confinement.hpp"
#include "system/pod_yaml.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_runtime_config.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

using Kind = SystemRenderError::Kind;

// Far beyond the largest placeable profile (65,536 pods make about 30 MB of manifest).
constexpr std::size_t k_max_manifest_bytes = 256 * 1024 * 1024;

std::unexpected<SystemRenderError> fail(Kind kind, std::string message) {
  return std::unexpected(SystemRenderError{kind, std::move(message)});
}

void report(const StageOptions& options, const shared::MessageSink& sink, std::string_view line) {
  if (options.verbose && sink)
    sink(line);
}

// The profile copy is skipped when the source already is the staged file (a registry entry is
// copied into the stage first and then staged from there).
std::expected<void, std::string> copy_profile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec))
    return {};
  auto text = shared::read_file(from);
  if (!text)
    return std::unexpected(text.error());
  return shared::write_file_atomic(to, *text);
}

std::expected<void, std::string> check_relpaths(const StageManifest& manifest) {
  for (std::size_t i = 0; i < manifest.pods.size(); ++i) {
    const StagedPodEntry& pod = manifest.pods[i];
    for (const auto& [key, value] : {std::pair{"config_relpath", &pod.config_relpath},
                                     std::pair{"pod_yaml_relpath", &pod.pod_yaml_relpath}}) {
      if (!shared::is_safe_relative_path(*value)) {
        return std::unexpected(fmt::format(
            "pods[{}].{} '{}' must be a relative path inside the stage directory", i, key, *value));
      }
    }
  }
  return {};
}

WorkloadRole role_of(const std::optional<std::string>& role) {
  if (role == "mixed")
    return WorkloadRole::Mixed;
  if (role == "measurement")
    return WorkloadRole::Measurement;
  return WorkloadRole::Load;
}

WorkloadInstance instance_of(const StagedPodEntry& pod) {
  return WorkloadInstance{pod.workload_name.value_or(pod.pod_name),
                          static_cast<std::size_t>(pod.replica_index.value_or(0)),
                          role_of(pod.role)};
}

std::expected<void, SystemRenderError> write_pod(const fs::path& stage,
                                                 const StageManifest& manifest,
                                                 const StagedPodEntry& pod,
                                                 const CpuAssignment& assignment,
                                                 const ParsedProfile* profile) {
  const fs::path config = stage / pod.config_relpath;
  if (auto updated = update_config_cpus(config, shared::format_cpu_range(assignment.load_cpus),
                                        shared::format_cpu_range(assignment.measurement_cpus));
      !updated) {
    return fail(Kind::Io, std::move(updated.error()));
  }
  auto env = read_runner_config(config);
  if (!env)
    return fail(Kind::Io, std::move(env.error()));
  (*env)["CONFIG_NAME"] = config.filename().string();
  (*env)["RUNNER"] = pod.runner_name;

  PodYaml yaml = materialized_pod_yaml(materialized_planned_pod(pod, PodEnv(*env), profile),
                                       derive_cpuset(*env), is_realtime_role(pod.role));
  apply_staging_volumes(yaml, stage.string(), manifest.container_base_dir, pod.runner_name);
  auto text = serialize_pod_yaml(yaml);
  if (!text)
    return fail(Kind::Io, std::move(text.error()));
  const fs::path out = stage / pod.pod_yaml_relpath;
  if (auto written = shared::write_file_atomic(out, *text); !written)
    return fail(Kind::Io, fmt::format("cannot write {}: {}", out.string(), written.error()));
  return {};
}

}  // namespace

PlannedPod staged_runner_pod(const StagedPodEntry& pod, PodEnv env) {
  PlannedPod planned;
  planned.pod_name = pod.pod_name;
  planned.tool_name = pod.runner_name;
  planned.image = pod.image;
  planned.restart_policy = "Never";
  planned.image_pull_policy = "IfNotPresent";
  planned.args = std::vector<std::string>{pod.runner_name};
  planned.env = std::move(env);
  return planned;
}

std::expected<void, SystemRenderError> check_stage_name(std::string_view name) {
  if (shared::is_safe_path_component(name))
    return {};
  return fail(Kind::Usage, fmt::format("invalid stage name '{}': it must be a single path "
                                       "component (not empty, '.' or '..', no '/')",
                                       name));
}

std::expected<StageManifest, SystemRenderError> stage_from_path(const fs::path& profile,
                                                                const StageOptions& options,
                                                                const shared::MessageSink& sink) {
  auto rendered = render_template_from_path(profile);
  if (!rendered)
    return std::unexpected(rendered.error());

  const std::string stage_name = options.stage_name.value_or(rendered->profile_name);
  if (auto ok = check_stage_name(stage_name); !ok)
    return std::unexpected(ok.error());
  const fs::path stage = fs::path(options.stage_root) / stage_name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(stage, ec)) && !options.overwrite) {
    return fail(Kind::Io, fmt::format("stage directory '{}' already exists (use --overwrite to "
                                      "replace)",
                                      stage.string()));
  }
  for (const char* sub : {"pods", "configs"}) {
    const fs::path dir = stage / sub;
    fs::create_directories(dir, ec);
    if (ec)
      return fail(Kind::Io, fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  }
  const fs::path staged_profile = stage / "profile.yaml";
  if (auto copied = copy_profile(profile, staged_profile); !copied) {
    return fail(Kind::Io, fmt::format("cannot copy profile to '{}': {}", staged_profile.string(),
                                      copied.error()));
  }

  StageManifest manifest;
  manifest.stage_version = 1;
  manifest.profile_name = rendered->profile_name;
  manifest.profile_relpath = "profile.yaml";
  manifest.system_config_relpath = std::string(k_runtime_config_file);
  manifest.stage_root = options.stage_root;
  manifest.stage_name = stage_name;
  manifest.stage_path = stage.string();
  manifest.container_base_dir = options.container_base_dir;
  manifest.profile_backend = rendered->backend;
  manifest.profile_path = staged_profile.string();
  manifest.pods.reserve(rendered->templates.size());

  std::set<std::string_view> seen;
  for (const TemplatePod& t : rendered->templates) {
    const PlannedPod& pod = t.pod;
    // Pod names come from sanitize_k8s_name, so they are safe; a clash would let two pods share
    // one configuration file.
    if (!shared::is_safe_path_component(pod.pod_name))
      return fail(Kind::ProfileValidation, fmt::format("invalid pod name '{}'", pod.pod_name));
    if (!seen.insert(pod.pod_name).second)
      return fail(Kind::ProfileValidation, fmt::format("duplicate pod name '{}'", pod.pod_name));
    const std::string config_file = fmt::format("{}.config.yaml", pod.pod_name);
    shared::EnvMap env = pod.env.to_map();
    env["RUNNER"] = pod.tool_name;
    if (auto written = write_runner_config(stage / "configs" / config_file, env); !written)
      return fail(Kind::Io, std::move(written.error()));
    report(options, sink, fmt::format("  wrote configs/{}", config_file));

    StagedPodEntry entry;
    entry.pod_name = pod.pod_name;
    entry.pod_yaml_relpath = fmt::format("pods/{}.pod.yaml", pod.pod_name);
    entry.config_relpath = fmt::format("configs/{}", config_file);
    entry.runner_name = pod.tool_name;
    entry.image = pod.image;
    entry.role = std::string(role_name(t.role));
    entry.workload_name = t.workload_name;
    entry.replica_index = t.replica_index;
    manifest.pods.push_back(std::move(entry));
  }

  const fs::path manifest_path = stage / k_manifest_file;
  if (auto written = shared::write_file_atomic(manifest_path, serialize_stage_manifest(manifest));
      !written) {
    return fail(Kind::Io,
                fmt::format("cannot write {}: {}", manifest_path.string(), written.error()));
  }
  report(options, sink, "  wrote manifest.json");
  report(options, sink, fmt::format("stage: {}", stage.string()));
  return manifest;
}

std::expected<StageManifest, SystemRenderError> read_stage_manifest(const fs::path& dir) {
  const fs::path path = dir / k_manifest_file;
  const std::string shown = path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) > k_max_manifest_bytes) {
    return fail(Kind::Io, fmt::format("invalid manifest '{}': larger than {} bytes", shown,
                                      k_max_manifest_bytes));
  }
  auto text = shared::read_file(path, k_max_manifest_bytes);
  if (!text)
    return fail(Kind::Io, fmt::format("cannot read manifest '{}': {}", shown, text.error()));
  auto manifest = parse_stage_manifest(*text);
  if (!manifest)
    return fail(Kind::Io, fmt::format("invalid manifest '{}': {}", shown, manifest.error()));
  if (auto inside = check_relpaths(*manifest); !inside)
    return fail(Kind::Io, fmt::format("invalid manifest '{}': {}", shown, inside.error()));
  return std::move(*manifest);
}

std::expected<void, std::string> validate_stage_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / k_manifest_file, ec))
    return std::unexpected(
        fmt::format("'{}' is not a stage directory (missing manifest.json)", dir.string()));
  if (!fs::is_directory(dir / "configs", ec))
    return std::unexpected(
        fmt::format("'{}' is not a stage directory (missing configs/)", dir.string()));
  return {};
}

std::expected<StagePlacement, SystemRenderError> compute_stage_placement(
    const fs::path& stage, const std::optional<fs::path>& runtime_config,
    const fs::path& sysfs_path) {
  auto manifest = read_stage_manifest(stage);
  if (!manifest)
    return std::unexpected(manifest.error());
  auto runtime = parse_runtime_config(runtime_config.value_or(stage / k_runtime_config_file));
  if (!runtime)
    return std::unexpected(runtime.error());

  const fs::path profile_path = stage / "profile.yaml";
  auto text = shared::read_file(profile_path);
  if (!text) {
    return fail(Kind::Io,
                fmt::format("cannot read profile '{}': {}", profile_path.string(), text.error()));
  }
  auto profile = parse_profile(*text);
  if (!profile)
    return fail(Kind::ProfileParse, std::move(profile.error()));
  const PlacementConfig placement = apply_runtime_overrides(
      std::visit([](const auto& p) -> const PlacementConfig& { return p.placement; }, *profile),
      *runtime);

  auto topology = resolve_topology_at({runtime->snapshot_nodes, placement.topology_snapshot},
                                      placement.cpuset_limit, sysfs_path);
  if (!topology)
    return fail(Kind::Topology, std::move(topology.error()));
  auto pools = placement_pools(placement, *topology);
  if (!pools)
    return std::unexpected(std::move(pools.error()));
  apply_slide(*pools, *runtime);

  std::vector<WorkloadInstance> instances;
  instances.reserve(manifest->pods.size());
  for (const auto& pod : manifest->pods)
    instances.push_back(instance_of(pod));
  auto assignments = allocate_replicas(*pools, instances);
  if (!assignments)
    return fail(Kind::ProfileValidation, std::move(assignments.error()));
  StagePlacement out{std::move(*manifest), std::move(*assignments)};
  std::map<std::pair<std::string_view, std::size_t>, std::size_t> by_identity;
  for (std::size_t i = 0; i < out.assignments.size(); ++i)
    by_identity.emplace(std::pair<std::string_view, std::size_t>(out.assignments[i].workload_name,
                                                                 out.assignments[i].replica_index),
                        i);
  // allocate_replicas gives every instance exactly one assignment.
  for (const WorkloadInstance& id : instances)
    out.pod_assignment.push_back(by_identity.at({id.workload_name, id.replica_index}));
  out.profile_name = std::visit([](const auto& p) { return p.name; }, *profile);
  out.topology = std::move(*topology);
  // The snapshot that gave the nodes also gives the siblings.
  if (runtime->snapshot_nodes) {
    out.topology_source = "snapshot";
    out.smt_siblings = runtime->snapshot_smt_siblings;
  } else if (placement.topology_snapshot) {
    out.topology_source = "snapshot";
    out.smt_siblings = placement.topology_smt_siblings;
  } else {
    out.topology_source = "sysfs";
  }
  out.pools = std::move(*pools);
  out.profile = std::move(*profile);
  return out;
}

std::expected<MaterializeResult, SystemRenderError> materialize_stage_at(
    const fs::path& stage, const std::optional<fs::path>& runtime_config,
    const fs::path& sysfs_path) {
  auto placement = compute_stage_placement(stage, runtime_config, sysfs_path);
  if (!placement)
    return std::unexpected(placement.error());
  return write_stage_placement(stage, *placement);
}

std::expected<MaterializeResult, SystemRenderError> write_stage_placement(
    const fs::path& stage, const StagePlacement& placement) {
  std::error_code ec;
  fs::create_directories(stage / "pods", ec);
  if (ec)
    return fail(Kind::Io, fmt::format("cannot create pods dir: {}", ec.message()));

  for (std::size_t i = 0; i < placement.manifest.pods.size(); ++i) {
    const CpuAssignment& assignment = placement.assignments[placement.pod_assignment[i]];
    if (auto written = write_pod(stage, placement.manifest, placement.manifest.pods[i], assignment,
                                 placement.profile ? &*placement.profile : nullptr);
        !written)
      return std::unexpected(written.error());
  }
  return MaterializeResult{placement.assignments, stage.string()};
}

std::expected<MaterializeResult, SystemRenderError> materialize_stage(
    const fs::path& stage, const std::optional<fs::path>& runtime_config) {
  return materialize_stage_at(stage, runtime_config, std::string(k_sysfs_node_path));
}

}  // namespace tarnwell::system
