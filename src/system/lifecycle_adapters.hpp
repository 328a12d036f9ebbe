#pragma once

// The three backends behind BackendAdapter: podman pods from Pod YAML files (kube-play), one
// podman container per pod (podman-run), and the runner itself pinned with taskset (taskset).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/lifecycle_types.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

// Waits for the given number of milliseconds; tests pass one that only records.
using Sleeper = std::function<void(uint64_t milliseconds)>;
Sleeper real_sleeper();

// Pods made by `podman kube play`; the pod takes its name from the file, which the apply rewrites
// to the run id beforehand.
class KubePlayAdapter final : public BackendAdapter {
 public:
  // `extra_args` go after the file in `podman kube play`. `start` polls the pod's state up to
  // `polls` times, `poll_interval_ms` apart.
  KubePlayAdapter(CommandExecutor& executor, std::vector<std::string> extra_args,
                  uint64_t poll_interval_ms, uint32_t polls, Sleeper sleeper = real_sleeper());

  std::string backend_id() const override { return "kube-play"; }
  std::string resource_kind() const override { return "pod"; }
  // Needs `pod_yaml_path` in `config`; runs podman kube play FILE, the constructor's extra
  // arguments, then `extra_args`.
  std::expected<RunHandle, LifecycleError> create(
      const std::string& run_id, const ConfigMap& config,
      const std::vector<std::string>& extra_args) override;
  // Waits until the pod is Running; fails when it is gone, has already exited, or the polls run
  // out.
  std::expected<void, LifecycleError> start(const std::string& run_id) override;
  // podman pod stop (the time-out is not used); status ignored.
  std::expected<void, LifecycleError> stop(const std::string& run_id,
                                           uint32_t timeout_seconds) override;
  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;
  std::expected<std::vector<std::string>, LifecycleError> list(
      const std::string& name_filter) override;

 private:
  CommandExecutor& m_executor;
  std::vector<std::string> m_extra_args;
  uint64_t m_poll_interval_ms;
  uint32_t m_polls;
  Sleeper m_sleeper;
};

// One podman container per pod, named by its run id.
class PodmanRunAdapter final : public BackendAdapter, public ConcurrentStart {
 public:
  PodmanRunAdapter(CommandExecutor& executor, std::vector<std::string> extra_args);

  std::string backend_id() const override { return "podman-run"; }
  std::string resource_kind() const override { return "container"; }
  // Needs `image`. Keys, each group in ascending order: `cpuset` -> --cpuset-cpus; "_volume*" ->
  // -v VALUE; any other key not starting with '_' -> -e KEY=VALUE; then the constructor's and the
  // call's extra arguments, the image, and the values of "_arg*" keys.
  std::expected<RunHandle, LifecycleError> create(
      const std::string& run_id, const ConfigMap& config,
      const std::vector<std::string>& extra_args) override;
  // podman start --attach: returns when the container ends; its status is ignored.
  std::expected<void, LifecycleError> start(const std::string& run_id) override;
  std::expected<void, LifecycleError> stop(const std::string& run_id,
                                           uint32_t timeout_seconds) override;
  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;
  std::expected<std::vector<std::string>, LifecycleError> list(
      const std::string& name_filter) override;

  // podman start --attach in its own process group, not waited for; the attached podman's status
  // is the container's.
  std::expected<void, LifecycleError> start_nowait(const std::string& run_id) override;
  std::expected<std::optional<int32_t>, LifecycleError> poll_exit(
      const std::string& run_id) override;
  std::expected<int32_t, LifecycleError> wait_exit(const std::string& run_id) override;
  // Signals the attached podman, which passes the signal on to the container.
  std::expected<void, LifecycleError> forward_signal(const std::string& run_id,
                                                     int signal_number) override;
  std::optional<uint32_t> process_group(const std::string& run_id) const override;

 private:
  CommandExecutor& m_executor;
  std::vector<std::string> m_extra_args;
  std::map<std::string, uint32_t> m_attached;  // run id -> pid of its `podman start --attach`
};

// The runner started on the host with taskset. Nothing exists before this adapter's own `start`
// and its records live only as long as the adapter.
//
// Unlike a bare `kill PID`, runners start in their own process group, which `stop` and
// `forward_signal` address as a whole, and the adapter reaps what it started, so an ended runner
// (a zombie until reaped) never reads as alive.
class TasksetAdapter final : public BackendAdapter, public ConcurrentStart {
 public:
  TasksetAdapter(CommandExecutor& executor, std::vector<std::string> extra_args,
                 uint64_t poll_interval_ms, Sleeper sleeper = real_sleeper());

  std::string backend_id() const override { return "taskset"; }
  std::string resource_kind() const override { return "process"; }
  // Stores a copy of `config` (replacing an earlier one); runs nothing.
  std::expected<RunHandle, LifecycleError> create(
      const std::string& run_id, const ConfigMap& config,
      const std::vector<std::string>& extra_args) override;
  // Starts, without waiting, taskset -c CPUSET PROGRAM runner RUNNER --config PATH EXTRA... from
  // the stored `cpuset`, `program` ("tarnwell" when absent), `runner_name` and `config_path` (any
  // other missing key gives "").
  std::expected<void, LifecycleError> start(const std::string& run_id) override;
  // Terminates the runner's process group, polls up to max(time-out, 1) times for it to end, then
  // kills it with SIGKILL; forgets the process either way.
  std::expected<void, LifecycleError> stop(const std::string& run_id,
                                           uint32_t timeout_seconds) override;
  // Forgets the configuration and the process; sends no signal.
  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  // RUNNING / STOPPED for a started process, CREATED for a stored configuration, else EMPTY.
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;
  // Always empty: processes have no names to list.
  std::expected<std::vector<std::string>, LifecycleError> list(
      const std::string& name_filter) override;

  std::expected<void, LifecycleError> start_nowait(const std::string& run_id) override;
  std::expected<std::optional<int32_t>, LifecycleError> poll_exit(
      const std::string& run_id) override;
  std::expected<int32_t, LifecycleError> wait_exit(const std::string& run_id) override;
  std::expected<void, LifecycleError> forward_signal(const std::string& run_id,
                                                     int signal_number) override;

  // The process started for `run_id` (also its process group id), if one is recorded.
  std::optional<uint32_t> process_id(const std::string& run_id) const;
  std::optional<uint32_t> process_group(const std::string& run_id) const override {
    return process_id(run_id);
  }

 private:
  // True while the started process, or any process left in its group, is alive.
  std::expected<bool, LifecycleError> alive(uint32_t pid);
  // Reaps the process if it has ended; true once it has (now or earlier).
  std::expected<bool, LifecycleError> leader_ended(uint32_t pid);

  CommandExecutor& m_executor;
  std::vector<std::string> m_extra_args;
  uint64_t m_poll_interval_ms;
  Sleeper m_sleeper;
  std::map<std::string, ConfigMap> m_configs;
  std::map<std::string, uint32_t> m_pids;
  std::map<uint32_t, int32_t> m_exit_status;  // reaped processes
};

// The adapter of a backend named "kube-play", "podman-run" or "taskset" as an apply uses it: no
// extra arguments, polls 1000 ms apart, kube-play waiting up to 30 polls for Running. nullptr for
// any other name.
std::unique_ptr<BackendAdapter> make_backend_adapter(std::string_view backend,
                                                     CommandExecutor& executor,
                                                     Sleeper sleeper = real_sleeper());

}  // namespace tarnwell::system
