#include "system/system_apply_run.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <system_error>

#include "shared/cpu.hpp"
#include "shared/file_lock.hpp"
#include "shared/fs.hpp"
#include "system/apply_preflight.hpp"
#include "system/backend_kind.hpp"
#include "system/kube_pod_wait.hpp"
#include "system/lifecycle_manager.hpp"
#include "system/lifecycle_naming.hpp"
#include "system/lifecycle_terminator.hpp"
#include "system/pod_confinement.hpp"
#include "system/pod_yaml.hpp"
#include "system/podman_tool.hpp"
#include "system/runner_config_yaml.hpp"
#include "system/stage_latency.hpp"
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
  const CliStreams& streams;
  const RtBudget& rt_budget;  // the real-time budget of measurement pods
};

// What the backends' runs give: the combined status, and whether any backend command ran.
struct PodsOutcome {
  PodsResult result;
  bool started = false;
  // Each pod that ran: its runner's status, and (kube-play) the run directory the wait found.
  std::map<std::string, int32_t> statuses;
  std::map<std::string, fs::path> run_dirs;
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

// Where a kube-play pod's runner writes and which container runs it (kube play names a pod's
// containers POD-CONTAINER, and the staged container is named like the staged pod).
KubePodWatch kube_pod_watch(const PodsRun& run, std::size_t slot) {
  const StagedPodEntry& pod = run.manifest.pods[slot];
  return KubePodWatch{run.run_ids[slot], run.run_ids[slot] + "-" + pod.pod_name,
                      run.stage / (pod.runner_name + "-runner"), config_name_of(pod)};
}

// Waits for the played pods, one progress line per pod as it ends. A first termination signal
// ends the wait; the pods are then removed by the clean-up.
PodsResult wait_for_played(const PodsRun& run, const std::vector<std::size_t>& played,
                           int32_t play_status, PodsOutcome& outcome) {
  std::vector<KubePodWatch> watches;
  for (std::size_t slot : played)
    watches.push_back(kube_pod_watch(run, slot));
  const auto& err = run.streams.err;
  err(fmt::format("waiting for {} pod{} to finish (Ctrl-C stops them)\n", watches.size(),
                  watches.size() == 1 ? "" : "s"));
  const KubePodWaitHooks hooks{run.host.first_signal, run.host.sleeper, run.host.kube_wait_poll_ms,
                               [&](std::string_view line) { err(fmt::format("{}\n", line)); }};
  auto waited = wait_for_kube_pods(run.executor, watches, hooks);
  if (!waited)
    return std::unexpected(PodsFailure::from(waited.error()));
  for (const auto& end : waited->ended) {
    outcome.statuses[end.run_id] = end.status;
    if (end.run_dir)
      outcome.run_dirs[end.run_id] = *end.run_dir;
  }
  if (waited->signal != 0)
    return play_status;  // the interruption decides the status
  std::vector<std::string> ids;
  for (std::size_t slot : played)
    ids.push_back(run.run_ids[slot]);
  const int32_t pods_status = combined_status(ids, waited->ended);
  std::size_t failed = 0;
  for (const auto& end : waited->ended)
    failed += end.status != 0 ? 1 : 0;
  err(fmt::format("{} pod{} ended, {} failed\n", waited->ended.size(),
                  waited->ended.size() == 1 ? "" : "s", failed));
  return play_status != 0 ? play_status : pods_status;
}

PodsOutcome run_kube_play(const PodsRun& run) {
  std::vector<fs::path> files;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    const std::string& relpath = run.manifest.pods[slot].pod_yaml_relpath;
    // A link inside the stage is never written through (a usage error, like materialize's).
    if (auto renamed = rewrite_pod_name_beneath(run.stage, relpath, run.run_ids[slot]); !renamed)
      return {std::unexpected(
          PodsFailure{renamed.error().kind == shared::BeneathError::Kind::SymbolicLink,
                      ExecError{ExecError::Kind::Io, renamed.error().message}.display()})};
    files.push_back(run.stage / relpath);
  }
  // One pod file after another, as a sequence would run them, but no further pod is played once
  // a termination signal has arrived.
  PodsOutcome outcome{0};
  std::vector<std::size_t> played;
  int32_t status = 0;
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    if (run.host.first_signal() != 0)
      break;
    const StagedPodEntry& pod = run.manifest.pods[slot];
    const shared::EnvMap env =
        read_runner_config(run.stage / pod.config_relpath).value_or(shared::EnvMap{});
    auto played_status = play_confined_pod(
        run.executor, files[slot].string(), run.run_ids[slot], run.request.backend_args,
        pod_confinement(env, is_realtime_role(pod.role), run.rt_budget, run.host.cpu_cgroup_root));
    outcome.started = true;
    if (!played_status) {
      outcome.result = std::unexpected(PodsFailure::from(played_status.error()));
      return outcome;
    }
    if (*played_status == 0) {
      played.push_back(slot);
      continue;
    }
    status = *played_status;
    if (run.request.stop_on_error)
      break;
  }
  if (!run.request.wait || played.empty() || run.host.first_signal() != 0) {
    outcome.result = status;
    return outcome;
  }
  outcome.result = wait_for_played(run, played, status, outcome);
  return outcome;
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
  // A measurement container's real-time runtime goes with the backend arguments, before the image.
  std::vector<std::string> args = run.request.backend_args;
  const shared::EnvMap cpus{
      {"LOAD_CPUS", std::string(pod.env.value_or_empty("LOAD_CPUS"))},
      {"MEASUREMENT_CPUS", std::string(pod.env.value_or_empty("MEASUREMENT_CPUS"))}};
  for (auto& a : podman_create_confinement_args(pod_confinement(
           cpus, is_realtime_role(entry.role), run.rt_budget, run.host.cpu_cgroup_root)))
    args.push_back(std::move(a));
  return run.executor.run(build_podman_create_file_mode(pod, mounts, run.run_ids[slot], args));
}

SideBySideHooks side_by_side_hooks(const ApplyHost& host, PodsOutcome* outcome = nullptr) {
  SideBySideHooks hooks{host.first_signal, host.sleeper,       host.concurrent_poll_ms,
                        host.watch_group,  host.unwatch_group, {}};
  if (outcome != nullptr)
    hooks.ended = [outcome](const std::string& id, int32_t status) {
      outcome->statuses[id] = status;
    };
  return hooks;
}

// One pod after another. Each is prepared (`prepare` gives its status: 0 = ready), then started
// and waited for like a pod of a concurrent apply, so a first termination signal reaches the
// running pod and no further pod starts.
PodsOutcome run_one_by_one(
    const PodsRun& run, ConcurrentStart& starter,
    const std::function<std::expected<int32_t, ExecError>(std::size_t)>& prepare) {
  PodsOutcome outcome{0};
  int32_t remembered = 0;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    if (run.host.first_signal() != 0)
      break;
    outcome.started = true;
    auto prepared = prepare(slot);
    if (!prepared) {
      outcome.result = std::unexpected(PodsFailure::from(prepared.error()));
      return outcome;
    }
    int32_t status = *prepared;
    if (status == 0) {
      auto ended = run_side_by_side(starter, {SideBySideSlot{run.run_ids[slot], 0}},
                                    side_by_side_hooks(run.host));
      if (!ended) {
        outcome.result = std::unexpected(PodsFailure::from(ended.error()));
        return outcome;
      }
      status = *ended;
    }
    outcome.statuses[run.run_ids[slot]] = status;
    if (status != 0) {
      if (run.request.stop_on_error) {
        outcome.result = status;
        return outcome;
      }
      remembered = status;
    }
  }
  outcome.result = remembered;
  return outcome;
}

PodsOutcome run_podman_run(const PodsRun& run) {
  PodmanRunAdapter adapter(run.executor);
  return run_one_by_one(run, adapter,
                        [&](std::size_t slot) { return create_container(run, slot); });
}

// The taskset command of one pod: its CPUs from its configuration file (an unreadable one counts
// as empty), this executable as the runner with the configuration path, then the run trees under
// --mount-dir when one was given (the runner's --output-dir) and the backend arguments.
TasksetCommand taskset_command(const PodsRun& run, const StagedPodEntry& pod) {
  const fs::path config = run.stage / pod.config_relpath;
  const shared::EnvMap env = read_runner_config(config).value_or(shared::EnvMap{});
  TasksetCommand command{
      derive_cpuset(env), run.host.self_program, pod.runner_name, config.string(), {}};
  if (run.request.mount_dir_given) {
    command.extra_args.push_back("--output-dir");
    command.extra_args.push_back(absolute_dir(run.request.mount_dir).string());
  }
  command.extra_args.insert(command.extra_args.end(), run.request.backend_args.begin(),
                            run.request.backend_args.end());
  return command;
}

PodsOutcome run_taskset(const PodsRun& run) {
  TasksetAdapter adapter(run.executor);
  return run_one_by_one(run, adapter, [&](std::size_t slot) -> std::expected<int32_t, ExecError> {
    adapter.create(run.run_ids[slot], taskset_command(run, run.manifest.pods[slot]));
    return 0;
  });
}

// Every container is created first; with stop-on-error a failed create starts none of them (the
// created ones are removed with the rest afterwards).
PodsOutcome run_podman_run_concurrent(const PodsRun& run) {
  PodsOutcome outcome{0, true};
  std::vector<SideBySideSlot> slots;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    auto created = create_container(run, slot);
    if (!created) {
      outcome.result = std::unexpected(PodsFailure::from(created.error()));
      return outcome;
    }
    if (*created != 0 && run.request.stop_on_error) {
      outcome.result = *created;
      return outcome;
    }
    slots.push_back(SideBySideSlot{run.run_ids[slot], *created});
  }
  PodmanRunAdapter adapter(run.executor);
  auto status = run_side_by_side(adapter, slots, side_by_side_hooks(run.host, &outcome));
  if (!status)
    outcome.result = std::unexpected(PodsFailure::from(status.error()));
  else
    outcome.result = *status;
  return outcome;
}

PodsOutcome run_taskset_concurrent(const PodsRun& run) {
  TasksetAdapter adapter(run.executor);
  std::vector<SideBySideSlot> slots;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    adapter.create(run.run_ids[slot], taskset_command(run, run.manifest.pods[slot]));
    slots.push_back(SideBySideSlot{run.run_ids[slot], 0});
  }
  PodsOutcome outcome{0, true};
  auto status = run_side_by_side(adapter, slots, side_by_side_hooks(run.host, &outcome));
  if (!status)
    outcome.result = std::unexpected(PodsFailure::from(status.error()));
  else
    outcome.result = *status;
  return outcome;
}

PodsOutcome run_pods(Backend backend, const PodsRun& run) {
  switch (backend) {
    case Backend::KubePlay:
      return run_kube_play(run);  // kube play starts pods detached: they always run side by side
    case Backend::PodmanRun:
      return run.request.concurrent ? run_podman_run_concurrent(run) : run_podman_run(run);
    case Backend::Taskset:
      break;
  }
  return run.request.concurrent ? run_taskset_concurrent(run) : run_taskset(run);
}

// After the pods' commands: podman-run containers always go, kube-play pods only when the apply
// was interrupted (otherwise they are the simulation, still running). Statuses do not matter.
void clean_up(Backend backend, const std::vector<std::string>& run_ids, CommandExecutor& executor,
              bool interrupted) {
  for (const auto& id : run_ids) {
    if (backend == Backend::PodmanRun)
      (void)executor.run(podman::rm_container(id));
    else if (backend == Backend::KubePlay && interrupted)
      (void)executor.run(podman::rm_pod(id));
  }
}

}  // namespace

ApplyHost real_apply_host() {
  ApplyHost host{std::string(k_sysfs_node_path), install_terminator, terminator_first_signal,
                 real_sleeper()};
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute())
    host.self_program = self.string();
  host.host_root = "/";
  host.cpu_cgroup_root = shared::k_cpu_cgroup_root;
  host.own_cgroups = [] { return shared::read_file("/proc/self/cgroup", 1 << 20).value_or(""); };
  host.watch_group = [](uint32_t group) { terminator_watch_group(group); };
  host.unwatch_group = [](uint32_t group) { terminator_unwatch_group(group); };
  return host;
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

namespace {

void print_active_simulation(const CliStreams& streams, const std::string& run_id,
                             const std::string& backend, RunState state) {
  const auto& err = streams.err;
  err("ERROR: Active simulation detected\n");
  err(fmt::format("  run_id:  {}\n", run_id));
  err(fmt::format("  backend: {}\n", backend));
  err(fmt::format("  state:   {}\n", run_state_text(state)));
}

void print_collision_hint(const CliStreams& streams) {
  streams.err("\n");
  streams.err("  This simulation is currently running. Use --force to override.\n");
}

// How long a forced apply waits for the apply it replaces to stop its pods and let go of the
// stage: podman stops a container within its 10 s grace period, so 60 polls 1 s apart is ample.
constexpr uint32_t k_force_polls = 60;

// Takes the stage's apply lock. Another apply holding it is an active simulation: without force
// the collision block names it; with force it is sent SIGTERM (it then stops its pods and cleans
// up) and, should it outlast the polls, SIGKILL.
std::expected<shared::FileLock, int32_t> lock_stage(
    const StageApplyRequest& request, const std::string& first_run_id, const std::string& backend,
    CommandExecutor& executor, const ApplyHost& host, const CliStreams& streams) {
  const fs::path lock_path = request.stage_dir / k_apply_lock_file;
  auto lock = shared::FileLock::try_acquire(lock_path);
  if (lock)
    return std::move(*lock);
  if (lock.error().kind != shared::FileLockError::Kind::Held) {
    streams.err(fmt::format("Error: cannot lock the stage ({}): {}\n", lock_path.string(),
                            lock.error().message));
    return std::unexpected(1);
  }
  const std::optional<pid_t> holder = lock.error().holder;
  const std::string holder_text =
      holder ? fmt::format("pid {}", *holder) : std::string("a process that did not say its pid");
  if (!request.force) {
    print_active_simulation(streams, first_run_id, backend, RunState::RUNNING);
    streams.err(fmt::format("  holder:  {} (another apply of this stage; {})\n", holder_text,
                            lock_path.string()));
    print_collision_hint(streams);
    return std::unexpected(1);
  }
  streams.err(
      fmt::format("WARNING: Forcing the apply that holds this stage ({}) to stop\n", holder_text));
  for (uint32_t poll = 0; poll <= k_force_polls + 5; ++poll) {
    if (holder && (poll == 0 || poll == k_force_polls))
      (void)executor.run({"kill", poll == 0 ? "-TERM" : "-KILL", "--", std::to_string(*holder)});
    host.sleeper(1000);
    auto again = shared::FileLock::try_acquire(lock_path);
    if (again)
      return std::move(*again);
    if (again.error().kind != shared::FileLockError::Kind::Held)
      break;
  }
  streams.err(fmt::format("Error: the apply holding {} did not stop\n", lock_path.string()));
  return std::unexpected(1);
}

// Measurement pods must really run SCHED_FIFO. With RT group scheduling podman's containers hold
// no real-time budget until one is given; the host runners need one in tarnwell's own cgroup.
// Where none can be had the apply refuses (status 2) rather than measure without real-time
// priority.
std::expected<RtBudget, int32_t> prepare_realtime(const StageManifest& manifest, Backend backend,
                                                  const ApplyHost& host,
                                                  const CliStreams& streams) {
  std::size_t realtime = 0;
  for (const auto& pod : manifest.pods)
    realtime += is_realtime_role(pod.role) ? 1 : 0;
  if (host.cpu_cgroup_root.empty() || realtime == 0)
    return RtBudget{};
  if (backend == Backend::Taskset) {
    const std::string own = host.own_cgroups ? host.own_cgroups() : std::string();
    if (auto ok = check_own_rt_budget(host.cpu_cgroup_root, own); !ok) {
      streams.err(fmt::format("Error: {}\n", rt_refusal_message(ok.error())));
      return std::unexpected(2);
    }
    return RtBudget{};
  }
  auto budget = prepare_rt_budget(host.cpu_cgroup_root, realtime);
  if (!budget) {
    streams.err(fmt::format("Error: {}\n", rt_refusal_message(budget.error())));
    return std::unexpected(2);
  }
  if (const std::string warning = rt_budget_warning(*budget); !warning.empty())
    streams.err(warning + "\n");
  return *budget;
}

// How long before the apply started a run directory may have been written and still count as
// this apply's (file times are coarser than the clock).
constexpr auto k_run_dir_slack = std::chrono::seconds(2);

// Where the run of one pod landed: kube-play's wait found it in the stage; podman-run's runner
// wrote below MOUNT/RUNNER-runner (the container's base run directory), its log naming its
// CONFIG_NAME; a taskset runner wrote below --mount-dir or its own BASE_RUN_DIR, its log naming
// its CPUs. Only runs written since the apply started count.
std::optional<fs::path> applied_run_dir(const PodsRun& run, Backend backend,
                                        const PodsOutcome& pods, std::size_t slot,
                                        const shared::EnvMap& env, fs::file_time_type since) {
  const StagedPodEntry& pod = run.manifest.pods[slot];
  const std::string tree_name = pod.runner_name + "-runner";
  switch (backend) {
    case Backend::KubePlay: {
      const auto it = pods.run_dirs.find(run.run_ids[slot]);
      if (it == pods.run_dirs.end())
        return std::nullopt;
      std::error_code ec;
      const auto written = fs::last_write_time(it->second, ec);
      return !ec && written >= since ? std::optional<fs::path>(it->second) : std::nullopt;
    }
    case Backend::PodmanRun:
      return find_run_dir_since(
          fs::path(file_mode_host_run_dir(absolute_dir(run.request.mount_dir).string(),
                                          pod.runner_name)) /
              tree_name,
          {fmt::format("CONFIG_NAME={}\n", config_name_of(pod))}, since);
    case Backend::Taskset:
      break;
  }
  const fs::path base =
      run.request.mount_dir_given
          ? absolute_dir(run.request.mount_dir)
          : absolute_dir(shared::env_or(env, "BASE_RUN_DIR", k_default_container_base_dir));
  return find_run_dir_since(
      base / tree_name,
      {fmt::format("LOAD_CPUS={}\n", shared::env_or(env, "LOAD_CPUS")),
       fmt::format("MEASUREMENT_CPUS={}\n", shared::env_or(env, "MEASUREMENT_CPUS"))},
      since);
}

struct WrittenReport {
  fs::path dir;
  std::string summary;
};

// After an apply that waited for its pods: records where each pod's run went and what it ended
// with (STAGE/report/apply.json), then writes the latency report over the measurement pods.
// Nothing when the stage has none. Error: what could not be written.
std::expected<std::optional<WrittenReport>, std::string> report_latency(const PodsRun& run,
                                                                        Backend backend,
                                                                        const PodsOutcome& pods,
                                                                        fs::file_time_type since) {
  std::vector<AppliedPod> applied;
  bool measures = false;
  for (std::size_t slot = 0; slot < run.manifest.pods.size(); ++slot) {
    const StagedPodEntry& pod = run.manifest.pods[slot];
    const shared::EnvMap env =
        read_runner_config(run.stage / pod.config_relpath).value_or(shared::EnvMap{});
    measures = measures || pod_measures(pod, env);
    AppliedPod a{pod.pod_name, run.run_ids[slot], std::nullopt, std::nullopt};
    if (const auto it = pods.statuses.find(run.run_ids[slot]); it != pods.statuses.end()) {
      a.status = it->second;
      a.run_dir = applied_run_dir(run, backend, pods, slot, env, since);
    }
    applied.push_back(std::move(a));
  }
  if (!measures)
    return std::nullopt;
  auto input = load_stage_latency_input(run.stage, applied);
  if (!input)
    return std::unexpected(fmt::format("{}: not a readable stage", run.stage.string()));
  if (!*input)
    return std::unexpected(input->error());
  const auto report = runner_impl::latency::build_stage_latency_report(**input);
  if (run.request.stage_is_temporary)
    return WrittenReport{{}, runner_impl::latency::stage_report_summary(report)};
  if (auto recorded = write_apply_record(run.stage, backend_name(backend), applied); !recorded)
    return std::unexpected(recorded.error());
  auto dir = runner_impl::latency::write_stage_report(report);
  if (!dir)
    return std::unexpected(dir.error());
  return WrittenReport{*dir, runner_impl::latency::stage_report_summary(report)};
}

}  // namespace

int32_t handle_apply_from_stage(const StageApplyRequest& request, CommandExecutor& executor,
                                const ApplyHost& host, const CliStreams& streams) {
  return apply_stage(request, executor, host, streams).status;
}

StageApplyOutcome apply_stage(const StageApplyRequest& request, CommandExecutor& executor,
                              const ApplyHost& host, const CliStreams& streams) {
  const auto& err = streams.err;
  if (auto valid = validate_stage_dir(request.stage_dir); !valid) {
    err(fmt::format("Error: {}\n",
                    SystemRenderError{SystemRenderError::Kind::Usage, valid.error()}.display()));
    return {2};
  }
  const std::string backend =
      request.backend.value_or(std::string(backend_name(k_default_backend)));
  // Two applies of one stage would rewrite its files under each other and mix their pods: the
  // lock is held from before materializing until the pods have been cleaned up.
  std::optional<shared::FileLock> stage_lock;
  {
    // The manifest names the first run id for the collision block; materializing below reports
    // an unreadable manifest with the same text.
    auto early = read_stage_manifest(request.stage_dir);
    const std::string first_id = early && !early->pods.empty()
                                     ? compute_run_ids(early->stage_name, backend, 1).front()
                                     : std::string("-");
    auto lock = lock_stage(request, first_id, backend, executor, host, streams);
    if (!lock)
      return {lock.error()};
    stage_lock.emplace(std::move(*lock));
  }
  // Runs written from here on are this apply's; an earlier apply's record and report go.
  const fs::file_time_type since = fs::file_time_type::clock::now() - k_run_dir_slack;
  forget_stage_report(request.stage_dir);
  if (request.verbose)
    err("materializing CPU placement...\n");
  auto materialized =
      materialize_stage_at(request.stage_dir, request.runtime_config, host.sysfs_path);
  if (!materialized) {
    err(fmt::format("Error: {}\n", materialized.error().display()));
    return {materialized.error().kind == SystemRenderError::Kind::Io ? 1 : 2};
  }
  auto manifest = read_stage_manifest(request.stage_dir);
  if (!manifest) {
    err(fmt::format("Error: {}\n", manifest.error().display()));
    return {manifest.error().kind == SystemRenderError::Kind::Io ? 1 : 2};
  }
  const std::optional<Backend> kind = backend_from_name(backend);
  if (!kind) {
    err(fmt::format("Error: unknown backend '{}'.\n", backend));
    return {2};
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

  // Before anything starts: what would only fail half-way, named now.
  if (auto warning = empty_manifest_warning(*manifest, request.stage_dir))
    err(*warning + "\n");
  if (!host.host_root.empty()) {
    if (auto fits = check_placement_on_host(materialized->assignments, host.host_root); !fits) {
      err(fmt::format("Error: {}\n", fits.error()));
      return {2};
    }
  }
  if (*kind != Backend::Taskset) {
    if (auto images = check_images_present(executor, *manifest); !images) {
      err(fmt::format("Error: {}\n", images.error()));
      return {1};
    }
  }

  auto adapter = make_backend_adapter(*kind, executor);
  auto cleaned =
      pre_run_cleanup(*adapter, manifest->stage_name, backend, slot_count, request.force, err);
  if (!cleaned) {
    const LifecycleError& e = cleaned.error();
    if (e.kind == LifecycleError::Kind::Collision) {
      print_active_simulation(streams, e.resource, backend, e.from);
      print_collision_hint(streams);
    } else {
      err(fmt::format("Error: {}\n", e.display()));
    }
    return {1};
  }

  auto rt_budget = prepare_realtime(*manifest, *kind, host, streams);
  if (!rt_budget)
    return {rt_budget.error()};

  if (auto installed = host.install_signals(); !installed) {
    err(fmt::format("Error: cannot install the termination handler: {}\n", installed.error()));
    return {1};
  }
  for (const auto& id : run_ids)
    terminator_register(id);

  const PodsRun run{request,   absolute_dir(request.stage_dir),
                    *manifest, materialized->assignments,
                    run_ids,   executor,
                    host,      streams,
                    *rt_budget};
  const PodsOutcome pods = run_pods(*kind, run);

  const int signal_number = host.first_signal();
  clean_up(*kind, run_ids, executor, signal_number != 0);
  for (const auto& id : run_ids)
    terminator_deregister(id);

  if (!pods.result) {
    err(fmt::format("Error: {}\n", pods.result.error().text));
    return {pods.result.error().usage ? 2 : 1, pods.started};
  }
  // An interrupted simulation never passes for a finished one, whatever its pods returned.
  if (signal_number != 0)
    return {128 + signal_number, pods.started};
  StageApplyOutcome outcome{*pods.result, pods.started};
  // Once the apply has waited for every pod, the stage gets its latency report.
  const bool waited = *kind != Backend::KubePlay || request.wait;
  if (waited && pods.started) {
    auto report = report_latency(run, *kind, pods, since);
    if (!report) {
      err(fmt::format("Error: cannot write the latency report: {}\n", report.error()));
      if (outcome.status == 0)
        outcome.status = 1;
    } else if (*report && (*report)->dir.empty()) {
      err(
          fmt::format("latency report not kept: the work dir is temporary (--keep or --work-dir "
                      "DIR keeps it) ({})\n",
                      (*report)->summary));
    } else if (*report) {
      err(fmt::format("latency report: {} ({})\n", (*report)->dir.string(), (*report)->summary));
      outcome.report_dir = (*report)->dir;
    }
  }
  return outcome;
}

}  // namespace tarnwell::system
