/*
 * Builds a stage directory from a profile and later places the staged pods onto CPUs.
 * stage_from_path renders the profile's templates into a StageManifest and checks names before
 * writing anything. It then creates pods/ and configs/, copies the profile, writes one runner
 * configuration per pod, and writes the manifest last. compute_stage_placement reads back the
 * manifest, the runtime configuration and the staged profile, resolves the CPU topology, and
 * allocates CPUs to each workload replica. write_stage_placement then writes those CPUs into each
 * configuration and emits the pod YAML. Writes below the stage root go through the *_beneath
 * helpers, whose errors stage_write_error turns into usage or I/O errors.
 */
#include "system/system_pipeline.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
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

// With the default empty io_message, the helper's own message is kept unchanged.
std::unexpected<SystemRenderError> fail_beneath(shared::BeneathError error,
                                                const StageIoMessage& io_message = {}) {
  return std::unexpected(stage_write_error(std::move(error), io_message));
}

// Reporting needs both --verbose and a non-empty sink.
void report(const StageOptions& options, const shared::MessageSink& sink, std::string_view line) {
  if (options.verbose && sink)
    sink(line);
}

// The profile copy is skipped when the source already is the staged file (a registry entry is
// copied into the stage first and then staged from there); a link there is never written through.
std::expected<void, SystemRenderError> copy_profile(const fs::path& from, const fs::path& root,
                                                    const std::string& relpath) {
  const fs::path to = root / relpath;
  auto failed = [&](const std::string& text) {
    return fmt::format("cannot copy profile to '{}': {}", to.string(), text);
  };
  std::error_code ec;
  // fs::equivalent returns false, with ec set, when the target does not exist yet, so a fresh
  // stage always copies the profile. When the target is a link, the copy is always written rather
  // than skipped.
  if (!fs::is_symlink(fs::symlink_status(to, ec)) && fs::equivalent(from, to, ec))
    return {};
  auto text = shared::read_file(from);
  if (!text)
    return fail(Kind::Io, failed(text.error()));
  if (auto written = shared::write_file_atomic_beneath(root, relpath, *text); !written)
    return fail_beneath(std::move(written.error()), failed);
  return {};
}

// Any other value maps to Load, including an absent role or, for example, "realtime".
WorkloadRole role_of(const std::optional<std::string>& role) {
  if (role == "mixed")
    return WorkloadRole::Mixed;
  if (role == "measurement")
    return WorkloadRole::Measurement;
  return WorkloadRole::Load;
}

// A pod without workload data counts as replica 0 of a workload named after the pod itself.
WorkloadInstance instance_of(const StagedPodEntry& pod) {
  return WorkloadInstance{pod.workload_name.value_or(pod.pod_name),
                          static_cast<std::size_t>(pod.replica_index.value_or(0)),
                          role_of(pod.role)};
}

// `host_stage` is the stage's absolute path: a Kubernetes hostPath must be absolute, and a relative
// one would make podman create a stray directory wherever the pod is played.
std::expected<void, SystemRenderError> write_pod(
    const fs::path& stage, const std::string& host_stage, const StageManifest& manifest,
    const StagedPodEntry& pod, const CpuAssignment& assignment, const ParsedProfile* profile) {
  const fs::path config = stage / pod.config_relpath;
  // The CPU ranges are written into the configuration before it is read back. Only then do the
  // env, and therefore derive_cpuset, see the new assignment; reading first would give the stale
  // CPUs.
  if (auto updated = update_config_cpus_beneath(
          stage, pod.config_relpath, shared::format_cpu_range(assignment.load_cpus),
          shared::format_cpu_range(assignment.measurement_cpus));
      !updated) {
    return fail_beneath(std::move(updated.error()));
  }
  auto env = read_runner_config_beneath(stage, pod.config_relpath);
  if (!env)
    return fail_beneath(std::move(env.error()));
  (*env)["CONFIG_NAME"] = config.filename().string();
  (*env)["RUNNER"] = pod.runner_name;

  PodYaml yaml = materialized_pod_yaml(materialized_planned_pod(pod, PodEnv(*env), profile),
                                       derive_cpuset(*env), is_realtime_role(pod.role));
  // host_stage is absolute, while `stage` itself may be relative.
  apply_staging_volumes(yaml, host_stage, manifest.container_base_dir, pod.runner_name);
  auto text = serialize_pod_yaml(yaml);
  if (!text)
    return fail(Kind::Io, std::move(text.error()));
  const fs::path out = stage / pod.pod_yaml_relpath;
  if (auto written = shared::write_file_atomic_beneath(stage, pod.pod_yaml_relpath, *text);
      !written) {
    return fail_beneath(std::move(written.error()), [&](const std::string& text) {
      return fmt::format("cannot write {}: {}", out.string(), text);
    });
  }
  return {};
}

// The absolute, normalised form of a stage directory, without a trailing separator.
std::string absolute_stage(const fs::path& stage) {
  std::error_code ec;
  fs::path abs = fs::absolute(stage, ec);
  if (ec)
    return stage.string();
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path())
    abs = abs.parent_path();
  return abs.string();
}

// podman-run mounts the stage's configs/ with "-v SOURCE:TARGET:ro", which podman splits at every
// ':' (checked with podman 4.3: "incorrect volume format"); ',' is taken as it is.
std::expected<void, SystemRenderError> check_volume_path(const fs::path& stage) {
  // The absolute form is checked, so a ':' in the working directory also refuses a relative stage
  // root.
  const std::string abs = absolute_stage(stage);
  if (abs.find(':') == std::string::npos)
    return {};
  return fail(Kind::Usage,
              fmt::format("stage path '{}' contains ':', which podman cannot take in a "
                          "volume; choose a stage root and name without ':'",
                          abs));
}

}  // namespace

// Errors about symbolic links become usage errors and keep their own message. Every other error is
// an I/O error, with its message passed through io_message when one is given.
SystemRenderError stage_write_error(shared::BeneathError error, const StageIoMessage& io_message) {
  if (error.kind == shared::BeneathError::Kind::SymbolicLink)
    return SystemRenderError{Kind::Usage, std::move(error.message)};
  return SystemRenderError{Kind::Io, io_message ? io_message(error.message) : error.message};
}

// The container's arguments hold only the runner name. The restart and pull policies are fixed for
// every staged pod.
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

// Everything that can be refused on its own terms is checked before the first write: the stage
// name, an existing directory, a ':' in the path, the pod names, and check_staged_pods.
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
  // symlink_status makes a dangling link at the stage path count as existing. With --overwrite,
  // staging goes ahead into the existing directory.
  if (fs::exists(fs::symlink_status(stage, ec)) && !options.overwrite) {
    return fail(Kind::Io, fmt::format("stage directory '{}' already exists (use --overwrite to "
                                      "replace)",
                                      stage.string()));
  }
  if (auto ok = check_volume_path(stage); !ok)
    return std::unexpected(ok.error());

  const fs::path staged_profile = stage / "profile.yaml";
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
  // The views point into rendered->templates, which outlives this loop.
  std::set<std::string_view> seen;
  for (const TemplatePod& t : rendered->templates) {
    const PlannedPod& pod = t.pod;
    // Pod names come from sanitize_k8s_name, so they are safe; a clash would let two pods share
    // one configuration file.
    if (!shared::is_safe_path_component(pod.pod_name))
      return fail(Kind::ProfileValidation, fmt::format("invalid pod name '{}'", pod.pod_name));
    if (!seen.insert(pod.pod_name).second)
      return fail(Kind::ProfileValidation, fmt::format("duplicate pod name '{}'", pod.pod_name));
    StagedPodEntry entry;
    entry.pod_name = pod.pod_name;
    entry.pod_yaml_relpath = fmt::format("pods/{}.pod.yaml", pod.pod_name);
    entry.config_relpath = fmt::format("configs/{}.config.yaml", pod.pod_name);
    entry.runner_name = pod.tool_name;
    entry.image = pod.image;
    entry.role = std::string(role_name(t.role));
    entry.workload_name = t.workload_name;
    entry.replica_index = t.replica_index;
    manifest.pods.push_back(std::move(entry));
  }
  // What a later read of the manifest would refuse is refused before anything is written.
  if (auto ok = check_staged_pods(manifest); !ok)
    return fail(Kind::ProfileValidation, std::move(ok.error()));

  // The stage root is the caller's and may be reached through links; nothing below it is.
  const fs::path root = options.stage_root.empty() ? fs::path(".") : fs::path(options.stage_root);
  fs::create_directories(root, ec);
  if (ec)
    return fail(Kind::Io, fmt::format("cannot create {}: {}", root.string(), ec.message()));
  for (const char* sub : {"pods", "configs"}) {
    const fs::path dir = stage / sub;
    // The stage directory itself is created beneath the root as part of "<stage_name>/pods", so a
    // link at the stage path is not followed.
    if (auto made = shared::create_directories_beneath(root, fmt::format("{}/{}", stage_name, sub));
        !made) {
      return fail_beneath(std::move(made.error()), [&](const std::string& text) {
        return fmt::format("cannot create {}: {}", dir.string(), text);
      });
    }
  }
  if (auto copied = copy_profile(profile, root, stage_name + "/profile.yaml"); !copied)
    return std::unexpected(copied.error());

  // Index i matches templates to manifest entries, because the loop above pushed exactly one entry
  // per template, in order.
  for (std::size_t i = 0; i < manifest.pods.size(); ++i) {
    const PlannedPod& pod = rendered->templates[i].pod;
    shared::EnvMap env = pod.env.to_map();
    env["RUNNER"] = pod.tool_name;
    const std::string& relpath = manifest.pods[i].config_relpath;
    if (auto written = write_runner_config_beneath(root, stage_name + "/" + relpath, env); !written)
      return fail_beneath(std::move(written.error()));
    report(options, sink, fmt::format("  wrote {}", relpath));
  }

  // The manifest is written after every configuration. If a fresh stage fails earlier, it has no
  // manifest.json, and validate_stage_dir refuses it.
  const fs::path manifest_path = stage / k_manifest_file;
  if (auto written =
          shared::write_file_atomic_beneath(root, fmt::format("{}/{}", stage_name, k_manifest_file),
                                            serialize_stage_manifest(manifest));
      !written) {
    return fail_beneath(std::move(written.error()), [&](const std::string& text) {
      return fmt::format("cannot write {}: {}", manifest_path.string(), text);
    });
  }
  report(options, sink, "  wrote manifest.json");
  report(options, sink, fmt::format("stage: {}", stage.string()));
  return manifest;
}

std::expected<StageManifest, SystemRenderError> read_stage_manifest(const fs::path& dir) {
  const fs::path path = dir / k_manifest_file;
  const std::string shown = path.string();
  // For a regular file, the stat check gives a clear size error up front. The limit passed to
  // read_file still bounds other kinds of file.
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
  return std::move(*manifest);
}

std::expected<void, std::string> validate_stage_dir(const fs::path& dir) {
  std::error_code ec;
  // With an error_code, exists returns false on failure, so a path that cannot be examined is
  // reported as a missing manifest.
  if (!fs::exists(dir / k_manifest_file, ec))
    return std::unexpected(
        fmt::format("'{}' is not a stage directory (missing manifest.json)", dir.string()));
  if (!fs::is_directory(dir / "configs", ec))
    return std::unexpected(
        fmt::format("'{}' is not a stage directory (missing configs/)", dir.string()));
  return {};
}

// The runtime configuration defaults to the stage's own file. The profile is read from the staged
// copy, not from its original path, so placement depends only on the stage directory and the
// runtime configuration.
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
  // Both profile variants carry a placement block. The runtime configuration may override parts of
  // it before the topology is resolved.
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
  // pod_assignment[i] is the index of the assignment for manifest pod i, found by its workload
  // name and replica. For example, pods ("w",0) and ("w",1) find their CPUs even if the
  // assignments come back in a different order. The keys view names held in out.assignments.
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

// Placement is computed in full before anything is written, so a placement error leaves the stage
// untouched.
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
  // The stage directory is the caller's to name (and may be reached through a link); nothing
  // below it is followed.
  if (auto made = shared::create_directories_beneath(stage, "pods"); !made) {
    return fail_beneath(std::move(made.error()), [](const std::string& text) {
      return fmt::format("cannot create pods dir: {}", text);
    });
  }

  const std::string host_stage = absolute_stage(stage);
  // Pods are written one by one. A failure stops the loop, leaving the earlier pods'
  // configurations and YAML already updated.
  for (std::size_t i = 0; i < placement.manifest.pods.size(); ++i) {
    const CpuAssignment& assignment = placement.assignments[placement.pod_assignment[i]];
    if (auto written = write_pod(stage, host_stage, placement.manifest, placement.manifest.pods[i],
                                 assignment, placement.profile ? &*placement.profile : nullptr);
        !written)
      return std::unexpected(written.error());
  }
  return MaterializeResult{placement.assignments, stage.string()};
}

std::expected<MaterializeResult, SystemRenderError> materialize_stage(
    const fs::path& stage, const std::optional<fs::path>& runtime_config) {
  // Uses the host's sysfs node path. materialize_stage_at takes another path, which lets the
  // topology be read from a different tree.
  return materialize_stage_at(stage, runtime_config, std::string(k_sysfs_node_path));
}

}  // namespace tarnwell::system
