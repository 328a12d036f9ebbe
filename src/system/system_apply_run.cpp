#include "system/system_apply_run.hpp"

#include <fmt/format.h>

#include <system_error>

#include "shared/cpu.hpp"
#include "system/lifecycle_manager.hpp"
#include "system/lifecycle_naming.hpp"
#include "system/lifecycle_terminator.hpp"
#include "system/pod_yaml.hpp"
#include "system/podman_tool.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/system_apply_concurrent.hpp"
#include "system/system_pipeline.hpp"
#include "system/system_topology.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

// Why the pods' commands could not run: an ExecError's case and the text to print.
struct PodsFailure {
  bool usage = false;
  std::string text;

  static PodsFailure from(const ExecError& e) {
    return {e.kind == ExecError::Kind::Usage, e.display()};
  }
  // A backend error already carries an ExecError's display text, or the adapter's own message.
  static PodsFailure from(const LifecycleError& e) {
    return {false, e.kind == LifecycleError::Kind::Backend ? e.message : e.display()};
  }
};
using PodsResult = std::expected<int32_t, PodsFailure>;

// Everything the backends' runs share.
struct PodsRun {
  const StageApplyRequest& request;
  fs::path stage;  // absolute: podman takes relative mount sources for volume names
  const StageManifest& manifest;
  const std::vector<CpuAssignment>& assignments;
  const std::vector<std::string>& run_ids;
  CommandExecutor& executor;
  const ApplyHost& host;
};

// Absolute form of a directory; the text unchanged when it cannot be made absolute.
fs::path absolute_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal();
}

std::string config_name_of(const StagedPodEntry& pod) {
  return fs::path(pod.config_relpath).filename().string();
}

PodsResult run_kube_play(const PodsRun& run) {
  std::vector<std::string> files;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    const fs::path file = run.stage / run.manifest.pods[slot].pod_yaml_relpath;
    if (auto renamed = rewrite_pod_name(file, run.run_ids[slot]); !renamed)
      return std::unexpected(PodsFailure::from(ExecError{ExecError::Kind::Io, renamed.error()}));
    files.push_back(file.string());
  }
  auto status =
      apply_kube_play(files, run.request.backend_args, run.request.stop_on_error, run.executor);
  if (!status)
    return std::unexpected(PodsFailure::from(status.error()));
  return *status;
}

// Creates the container of one slot (its host run directory first: podman refuses to
// bind-mount a missing one). The status is podman create's.
std::expected<int32_t, ExecError> create_container(const PodsRun& run, std::size_t slot) {
  const StagedPodEntry& entry = run.manifest.pods[slot];
  const PlannedPod pod = podman_run_pod(entry, assignment_for(entry, run.assignments));
  const std::string mount_dir = absolute_dir(run.request.mount_dir).string();
  if (auto dir = ensure_file_mode_host_run_dir(mount_dir, entry.runner_name); !dir)
    return std::unexpected(dir.error());
  const FileModeMounts mounts{mount_dir, run.request.container_base_run_dir,
                              (run.stage / "configs").string(), config_name_of(entry)};
  return run.executor.run(
      build_podman_create_file_mode(pod, mounts, run.run_ids[slot], run.request.backend_args));
}

PodsResult run_podman_run(const PodsRun& run) {
  int32_t remembered = 0;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    auto created = create_container(run, slot);
    if (!created)
      return std::unexpected(PodsFailure::from(created.error()));
    int32_t status = *created;
    if (status == 0) {
      auto ended = run.executor.run(podman::start_attach(run.run_ids[slot]));
      if (!ended)
        return std::unexpected(PodsFailure::from(ended.error()));
      status = *ended;
    }
    if (status != 0) {
      if (run.request.stop_on_error)
        return status;
      remembered = status;
    }
  }
  return remembered;
}

// The stored pieces of a taskset command: the pod's CPUs from its configuration file (an
// unreadable one counts as empty), the runner and the configuration path.
ConfigMap taskset_config(const PodsRun& run, const StagedPodEntry& pod) {
  const fs::path config = run.stage / pod.config_relpath;
  const shared::EnvMap env = read_runner_config(config).value_or(shared::EnvMap{});
  return ConfigMap{{"cpuset", derive_cpuset(env)},
                   {"runner_name", pod.runner_name},
                   {"config_path", config.string()}};
}

PodsResult run_taskset(const PodsRun& run) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& pod : run.manifest.pods) {
    const ConfigMap c = taskset_config(run, pod);
    std::vector<std::string> argv{
        "taskset",           "-c",       c.at("cpuset"),     "tarnwell", "runner",
        c.at("runner_name"), "--config", c.at("config_path")};
    argv.insert(argv.end(), run.request.backend_args.begin(), run.request.backend_args.end());
    commands.push_back(std::move(argv));
  }
  auto status = run_sequence(commands, run.request.stop_on_error, run.executor);
  if (!status)
    return std::unexpected(PodsFailure::from(status.error()));
  return *status;
}

SideBySideHooks side_by_side_hooks(const ApplyHost& host) {
  return SideBySideHooks{host.first_signal, host.sleeper, host.concurrent_poll_ms};
}

// Every container is created first; with stop-on-error a failed create starts none of them (the
// created ones are removed with the rest afterwards).
PodsResult run_podman_run_concurrent(const PodsRun& run) {
  std::vector<SideBySideSlot> slots;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    auto created = create_container(run, slot);
    if (!created)
      return std::unexpected(PodsFailure::from(created.error()));
    if (*created != 0 && run.request.stop_on_error)
      return *created;
    slots.push_back(SideBySideSlot{run.run_ids[slot], *created});
  }
  PodmanRunAdapter adapter(run.executor, {});
  auto status = run_side_by_side(adapter, slots, side_by_side_hooks(run.host));
  if (!status)
    return std::unexpected(PodsFailure::from(status.error()));
  return *status;
}

PodsResult run_taskset_concurrent(const PodsRun& run) {
  TasksetAdapter adapter(run.executor, run.request.backend_args, 1000, run.host.sleeper);
  std::vector<SideBySideSlot> slots;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    (void)adapter.create(run.run_ids[slot], taskset_config(run, run.manifest.pods[slot]), {});
    slots.push_back(SideBySideSlot{run.run_ids[slot], 0});
  }
  auto status = run_side_by_side(adapter, slots, side_by_side_hooks(run.host));
  if (!status)
    return std::unexpected(PodsFailure::from(status.error()));
  return *status;
}

PodsResult run_pods(const std::string& backend, const PodsRun& run) {
  if (backend == "kube-play")
    return run_kube_play(run);  // kube play starts pods detached: they always run side by side
  if (backend == "podman-run")
    return run.request.concurrent ? run_podman_run_concurrent(run) : run_podman_run(run);
  return run.request.concurrent ? run_taskset_concurrent(run) : run_taskset(run);
}

// After the pods' commands: podman-run containers always go, kube-play pods only when the apply
// was interrupted (otherwise they are the simulation, still running). Statuses do not matter.
void clean_up(const std::string& backend, const std::vector<std::string>& run_ids,
              CommandExecutor& executor, bool interrupted) {
  for (const auto& id : run_ids) {
    if (backend == "podman-run")
      (void)executor.run(podman::rm_container(id));
    else if (backend == "kube-play" && interrupted)
      (void)executor.run(podman::rm_pod(id));
  }
}

bool is_known_backend(const std::string& backend) {
  return backend == "kube-play" || backend == "podman-run" || backend == "taskset";
}

}  // namespace

ApplyHost real_apply_host() {
  return ApplyHost{std::string(k_sysfs_node_path), install_terminator, terminator_first_signal,
                   real_sleeper()};
}

const CpuAssignment* assignment_for(const StagedPodEntry& pod,
                                    const std::vector<CpuAssignment>& assignments) {
  const std::string& name = pod.workload_name ? *pod.workload_name : pod.pod_name;
  const std::size_t replica = static_cast<std::size_t>(pod.replica_index.value_or(0));
  for (const auto& a : assignments)
    if (a.workload_name == name && a.replica_index == replica)
      return &a;
  return nullptr;
}

PlannedPod podman_run_pod(const StagedPodEntry& pod, const CpuAssignment* assignment) {
  const std::string load = assignment ? shared::format_cpu_range(assignment->load_cpus) : "";
  const std::string measurement =
      assignment ? shared::format_cpu_range(assignment->measurement_cpus) : "";
  return staged_runner_pod(
      pod,
      PodEnv{{"LOAD_CPUS", load}, {"MEASUREMENT_CPUS", measurement}, {"RUNNER", pod.runner_name}});
}

int32_t handle_apply_from_stage(const StageApplyRequest& request, CommandExecutor& executor,
                                const ApplyHost& host, const CliStreams& streams) {
  const auto& err = streams.err;
  if (auto valid = validate_stage_dir(request.stage_dir); !valid) {
    err(fmt::format("Error: {}\n",
                    SystemRenderError{SystemRenderError::Kind::Usage, valid.error()}.display()));
    return 2;
  }
  if (request.verbose)
    err("materializing CPU placement...\n");
  auto materialized =
      materialize_stage_at(request.stage_dir, request.runtime_config, host.sysfs_path);
  if (!materialized) {
    err(fmt::format("Error: {}\n", materialized.error().display()));
    return materialized.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  auto manifest = read_stage_manifest(request.stage_dir);
  if (!manifest) {
    err(fmt::format("Error: {}\n", manifest.error().display()));
    return manifest.error().kind == SystemRenderError::Kind::Io ? 1 : 2;
  }
  const std::string backend = request.backend.value_or("kube-play");
  if (!is_known_backend(backend)) {
    err(fmt::format("Error: unknown backend '{}'.\n", backend));
    return 2;
  }
  if (request.verbose) {
    err(fmt::format("backend: {} (from-stage)\n", backend));
    err(fmt::format("stage dir: {}\n", request.stage_dir.string()));
  }

  const auto slot_count = static_cast<uint32_t>(manifest->pods.size());
  const std::vector<std::string> run_ids =
      compute_run_ids(manifest->stage_name, backend, slot_count);
  if (request.verbose)
    for (std::size_t slot = 0; slot < run_ids.size(); ++slot)
      err(fmt::format("  slot {}: {}\n", slot, run_ids[slot]));

  auto adapter = make_backend_adapter(backend, executor, host.sleeper);
  auto cleaned =
      pre_run_cleanup(*adapter, manifest->stage_name, backend, slot_count, request.force, err);
  if (!cleaned) {
    const LifecycleError& e = cleaned.error();
    if (e.kind == LifecycleError::Kind::Collision) {
      err("ERROR: Active simulation detected\n");
      err(fmt::format("  run_id:  {}\n", e.resource));
      err(fmt::format("  backend: {}\n", backend));
      err(fmt::format("  state:   {}\n", run_state_text(e.from)));
      err("\n");
      err("  This simulation is currently running. Use --force to override.\n");
    } else {
      err(fmt::format("Error: {}\n", e.display()));
    }
    return 1;
  }

  if (auto installed = host.install_signals(); !installed) {
    err(fmt::format("Error: cannot install the termination handler: {}\n", installed.error()));
    return 1;
  }
  for (const auto& id : run_ids)
    terminator_register(id);

  const PodsRun run{request,   absolute_dir(request.stage_dir),
                    *manifest, materialized->assignments,
                    run_ids,   executor,
                    host};
  const PodsResult result = run_pods(backend, run);

  clean_up(backend, run_ids, executor, host.first_signal() != 0);
  for (const auto& id : run_ids)
    terminator_deregister(id);

  if (!result) {
    err(fmt::format("Error: {}\n", result.error().text));
    return result.error().usage ? 2 : 1;
  }
  return *result;
}

}  // namespace tarnwell::system
