#pragma once

// Running a stage: materialize it, derive run ids, clean up leftovers of an earlier run, and run
// every pod through the chosen backend (kube-play, podman-run or taskset) with the termination
// handler installed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/cli_streams.hpp"
#include "system/lifecycle_adapters.hpp"
#include "system/stage_manifest.hpp"
#include "system/system_backends.hpp"
#include "system/system_placement.hpp"

namespace tarnwell::system {

// What an apply needs of the host besides the executor, so units run without it.
struct ApplyHost {
  std::filesystem::path sysfs_path;  // topology when no snapshot applies
  // Installs the handler for SIGINT, SIGTERM and SIGHUP; the error is the system's text.
  std::function<std::expected<void, std::string>()> install_signals;
  // The number of the first termination signal that arrived, 0 while none has.
  std::function<int()> first_signal;
  // Waits between polls of pods that run side by side.
  Sleeper sleeper;
  // Milliseconds between those polls.
  uint64_t concurrent_poll_ms = 200;
  // Milliseconds between polls of kube-play pods while an apply waits for them.
  uint64_t kube_wait_poll_ms = 1000;
  // The program the taskset backend runs as the runner: this very executable, so a `tarnwell`
  // elsewhere on PATH is never picked up.
  std::string self_program = "tarnwell";
  // The root under which this host's /sys and /proc are read to check that the placement's CPUs
  // exist ("" = not checked).
  std::filesystem::path host_root;
  // The cpu cgroup controller's mount, where real-time budgets are given ("" = none: the host is
  // not touched), and the text of this process's /proc/self/cgroup.
  std::filesystem::path cpu_cgroup_root;
  std::function<std::string()> own_cgroups;
  // Watching the process groups the apply starts, so a second signal reaches them too.
  std::function<void(uint32_t)> watch_group;
  std::function<void(uint32_t)> unwatch_group;
};

// The real host: /sys, the process-wide terminator, real sleeping.
ApplyHost real_apply_host();

// One apply of a stage directory.
struct StageApplyRequest {
  std::filesystem::path stage_dir;
  std::optional<std::string> backend;  // "kube-play" when absent
  std::optional<std::filesystem::path> runtime_config;
  std::string mount_dir;               // host side of the podman-run run-tree mount
  std::string container_base_run_dir;  // base run directory inside the containers
  std::vector<std::string> backend_args;
  bool stop_on_error = true;
  bool force = false;
  bool verbose = false;
  bool concurrent = false;       // podman-run and taskset: every pod at once
  bool mount_dir_given = false;  // --mount-dir was on the command line (taskset: --output-dir)
  bool wait = false;  // kube-play: wait until every pod has exited and report their statuses
  // The stage is a temporary directory removed after the apply: its latency report is summed up
  // on the terminal, not written.
  bool stage_is_temporary = false;
};

// What an apply of a stage did, for the profile flow that owns the work directory.
struct StageApplyOutcome {
  int32_t status = 0;
  bool pods_started = false;  // a backend command ran, so the stage may hold run trees
  // The stage's latency report, when the apply waited for measurement pods and wrote it.
  std::optional<std::filesystem::path> report_dir;
};

// The stage flow of `tarnwell system apply`. Messages go to `streams.err`. Returns the pods'
// combined status, 1 for file, lifecycle and start failures, 2 for a bad stage directory, an
// unknown backend and profile, validation or topology errors.
int32_t handle_apply_from_stage(const StageApplyRequest& request, CommandExecutor& executor,
                                const ApplyHost& host, const CliStreams& streams);

// As handle_apply_from_stage, also telling whether any pod was started.
StageApplyOutcome apply_stage(const StageApplyRequest& request, CommandExecutor& executor,
                              const ApplyHost& host, const CliStreams& streams);

// The lock file an apply holds inside its stage for as long as it runs.
inline constexpr std::string_view k_apply_lock_file = ".tarnwell-apply.lock";

// The CPU assignment of a staged pod: matched by workload name (the pod name when the entry has
// none) and replica index (0 when it has none).
const CpuAssignment* assignment_for(const StagedPodEntry& pod,
                                    const std::vector<CpuAssignment>& assignments);

// The container a podman-run pod becomes: runner, image, the runner name as its only argument,
// and LOAD_CPUS, MEASUREMENT_CPUS (from `assignment`, empty when there is none) and RUNNER.
PlannedPod podman_run_pod(const StagedPodEntry& pod, const CpuAssignment* assignment);

}  // namespace tarnwell::system
