#pragma once

// The three backends behind BackendAdapter: podman pods from Pod YAML files (kube-play), one
// podman container per pod (podman-run), and the runner itself pinned with taskset (taskset).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/backend_kind.hpp"
#include "system/lifecycle_types.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

// Waits for the given number of milliseconds; tests pass one that only records.
using Sleeper = std::function<void(uint64_t milliseconds)>;
Sleeper real_sleeper();

// Pods made by `podman kube play`, named by their run id.
class KubePlayAdapter final : public BackendAdapter {
 public:
  explicit KubePlayAdapter(CommandExecutor& executor);

  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;

 private:
  CommandExecutor& m_executor;
};

// One podman container per pod, named by its run id.
class PodmanRunAdapter final : public BackendAdapter, public ConcurrentStart {
 public:
  explicit PodmanRunAdapter(CommandExecutor& executor);

  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;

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
  std::map<std::string, uint32_t> m_attached;  // run id -> pid of its `podman start --attach`
};

// The runner started on the host with taskset. Nothing exists before this adapter's own
// `start_nowait` and its records live only as long as the adapter.
//
// Unlike a bare `kill PID`, runners start in their own process group, which `forward_signal`
// addresses as a whole (through the executor's external kill), and the adapter reaps what it
// started, so an ended runner (a zombie until reaped) never reads as alive.
class TasksetAdapter final : public BackendAdapter, public ConcurrentStart {
 public:
  explicit TasksetAdapter(CommandExecutor& executor);

  // Stores the command of `run_id` (replacing an earlier one); runs nothing.
  void create(const std::string& run_id, TasksetCommand command);
  // Forgets the command and the process (reaping it if it has ended); sends no signal.
  std::expected<void, LifecycleError> remove(const std::string& run_id) override;
  // RUNNING / STOPPED for a started process, CREATED for a stored command, else EMPTY.
  std::expected<RunState, LifecycleError> status(const std::string& run_id) override;
  std::expected<bool, LifecycleError> exists(const std::string& run_id) override;

  // Starts build_taskset_argv of the stored command in its own process group, not waited for.
  std::expected<void, LifecycleError> start_nowait(const std::string& run_id) override;
  std::expected<std::optional<int32_t>, LifecycleError> poll_exit(
      const std::string& run_id) override;
  std::expected<int32_t, LifecycleError> wait_exit(const std::string& run_id) override;
  std::expected<void, LifecycleError> forward_signal(const std::string& run_id,
                                                     int signal_number) override;
  // The process started for `run_id` (also its process group id), if one is recorded.
  std::optional<uint32_t> process_group(const std::string& run_id) const override;

 private:
  // True while the started process, or any process left in its group, is alive.
  std::expected<bool, LifecycleError> alive(uint32_t pid);
  // Reaps the process if it has ended; true once it has (now or earlier).
  std::expected<bool, LifecycleError> leader_ended(uint32_t pid);

  CommandExecutor& m_executor;
  std::map<std::string, TasksetCommand> m_commands;
  std::map<std::string, uint32_t> m_pids;
  std::map<uint32_t, int32_t> m_exit_status;  // reaped processes
};

// The adapter of `backend` as the pre-run cleanup uses it.
std::unique_ptr<BackendAdapter> make_backend_adapter(Backend backend, CommandExecutor& executor);

}  // namespace tarnwell::system
