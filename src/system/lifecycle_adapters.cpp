/*
 * Implements the lifecycle adapters, which create, start, poll, signal and remove runs through
 * commands run by a CommandExecutor. KubePlayAdapter and PodmanRunAdapter map a run id to podman
 * pod or container commands. PodmanRunAdapter also spawns an attached podman start in its own
 * process group and tracks that group's pid per run id. TasksetAdapter stores a command per run
 * id, the spawned leader's pid, and the exit status of each leader it has reaped, so status,
 * poll_exit and wait_exit agree after a leader is reaped once. make_backend_adapter chooses one
 * adapter per backend.
 */
#include "system/lifecycle_adapters.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "system/podman_tool.hpp"

namespace tarnwell::system {

namespace {

// Sends `signal_number` to the process group `group` through the executor; only a failure to
// start kill is an error (a group that is already gone is not).
std::expected<void, LifecycleError> signal_group(CommandExecutor& executor, uint32_t group,
                                                 int signal_number) {
  // The exit status of kill is discarded; only a failure to run it becomes an error.
  auto status = executor.run(build_kill_group_argv(group, signal_number));
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return {};
}

}  // namespace

Sleeper real_sleeper() {
  // Blocks the calling thread for the whole interval.
  return [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// ---- kube-play ----

KubePlayAdapter::KubePlayAdapter(CommandExecutor& executor) : m_executor(executor) {}

std::expected<void, LifecycleError> KubePlayAdapter::remove(const std::string& run_id) {
  return podman::run_ignoring_status(m_executor, podman::rm_pod(run_id));
}

std::expected<RunState, LifecycleError> KubePlayAdapter::status(const std::string& run_id) {
  return podman::query_state(m_executor, podman::inspect_pod_state(run_id));
}

std::expected<bool, LifecycleError> KubePlayAdapter::exists(const std::string& run_id) {
  return podman::query_exists(m_executor, podman::pod_exists(run_id));
}

// ---- podman-run ----

PodmanRunAdapter::PodmanRunAdapter(CommandExecutor& executor) : m_executor(executor) {}

std::expected<void, LifecycleError> PodmanRunAdapter::remove(const std::string& run_id) {
  return podman::run_ignoring_status(m_executor, podman::rm_container(run_id));
}

std::expected<RunState, LifecycleError> PodmanRunAdapter::status(const std::string& run_id) {
  return podman::query_state(m_executor, podman::inspect_container_state(run_id));
}

std::expected<bool, LifecycleError> PodmanRunAdapter::exists(const std::string& run_id) {
  return podman::query_exists(m_executor, podman::container_exists(run_id));
}

std::expected<void, LifecycleError> PodmanRunAdapter::start_nowait(const std::string& run_id) {
  // A run id can be started again only after its attached process has been reaped or waited for.
  if (m_attached.contains(run_id))
    return std::unexpected(
        LifecycleError::backend(fmt::format("container '{}' is already started", run_id)));
  auto pid = m_executor.spawn_group(podman::start_attach(run_id));
  if (!pid)
    return std::unexpected(LifecycleError::backend(pid.error()));
  // The spawned pid is also the process group id that forward_signal and process_group use.
  m_attached[run_id] = *pid;
  return {};
}

std::expected<std::optional<int32_t>, LifecycleError> PodmanRunAdapter::poll_exit(
    const std::string& run_id) {
  auto it = m_attached.find(run_id);
  if (it == m_attached.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("container '{}' was not started", run_id)));
  // An empty result means the process is still running. Once a status comes back the entry is
  // dropped, and a later poll reports "was not started".
  auto reaped = m_executor.try_reap(it->second);
  if (!reaped)
    return std::unexpected(LifecycleError::backend(reaped.error()));
  if (*reaped)
    m_attached.erase(it);
  return *reaped;
}

std::expected<int32_t, LifecycleError> PodmanRunAdapter::wait_exit(const std::string& run_id) {
  auto it = m_attached.find(run_id);
  if (it == m_attached.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("container '{}' was not started", run_id)));
  auto status = m_executor.wait_child(it->second);
  // The entry is erased even when waiting fails, so a failed wait cannot be retried through this
  // adapter.
  m_attached.erase(it);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return *status;
}

std::expected<void, LifecycleError> PodmanRunAdapter::forward_signal(const std::string& run_id,
                                                                     int signal_number) {
  auto it = m_attached.find(run_id);
  if (it == m_attached.end())
    return {};  // already ended and reaped: nothing to signal
  return signal_group(m_executor, it->second, signal_number);
}

std::optional<uint32_t> PodmanRunAdapter::process_group(const std::string& run_id) const {
  auto it = m_attached.find(run_id);
  return it == m_attached.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// ---- taskset ----

TasksetAdapter::TasksetAdapter(CommandExecutor& executor) : m_executor(executor) {}

void TasksetAdapter::create(const std::string& run_id, TasksetCommand command) {
  // Creating a run id again replaces its stored command.
  m_commands[run_id] = std::move(command);
}

std::expected<void, LifecycleError> TasksetAdapter::start_nowait(const std::string& run_id) {
  auto it = m_commands.find(run_id);
  if (it == m_commands.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("no config stored for '{}'", run_id)));
  auto pid = m_executor.spawn_group(build_taskset_argv(it->second));
  if (!pid)
    return std::unexpected(LifecycleError::backend(pid.error()));
  // A pid of 0 is not recorded, so the run stays CREATED as far as status is concerned.
  if (*pid != 0)
    m_pids[run_id] = *pid;
  return {};
}

std::expected<bool, LifecycleError> TasksetAdapter::leader_ended(uint32_t pid) {
  // A leader already reaped is answered from the cache instead of being reaped a second time.
  if (m_exit_status.contains(pid))
    return true;
  auto reaped = m_executor.try_reap(pid);
  if (!reaped)
    return std::unexpected(LifecycleError::backend(reaped.error()));
  if (!*reaped)
    return false;
  m_exit_status[pid] = **reaped;
  return true;
}

std::expected<bool, LifecycleError> TasksetAdapter::alive(uint32_t pid) {
  auto ended = leader_ended(pid);
  if (!ended)
    return std::unexpected(ended.error());
  if (!*ended)
    return true;
  // The runner itself is gone; anything it left in its group still counts. The group id cannot be
  // reused while a member exists.
  auto status = m_executor.run(build_kill_group_argv(pid, 0));
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return *status == 0;
}

std::expected<void, LifecycleError> TasksetAdapter::remove(const std::string& run_id) {
  // The command and pid are forgotten, but a cached exit status stays in m_exit_status.
  m_commands.erase(run_id);
  if (auto it = m_pids.find(run_id); it != m_pids.end()) {
    (void)leader_ended(it->second);  // reap it if it has ended; a running one is left alone
    m_pids.erase(it);
  }
  return {};
}

std::expected<RunState, LifecycleError> TasksetAdapter::status(const std::string& run_id) {
  if (auto it = m_pids.find(run_id); it != m_pids.end()) {
    auto running = alive(it->second);
    if (!running)
      return std::unexpected(running.error());
    return *running ? RunState::RUNNING : RunState::STOPPED;
  }
  // For a run that was never started: CREATED if a command is stored, EMPTY otherwise.
  return m_commands.contains(run_id) ? RunState::CREATED : RunState::EMPTY;
}

std::expected<bool, LifecycleError> TasksetAdapter::exists(const std::string& run_id) {
  return m_commands.contains(run_id) || m_pids.contains(run_id);
}

std::optional<uint32_t> TasksetAdapter::process_group(const std::string& run_id) const {
  auto it = m_pids.find(run_id);
  return it == m_pids.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::expected<std::optional<int32_t>, LifecycleError> TasksetAdapter::poll_exit(
    const std::string& run_id) {
  auto it = m_pids.find(run_id);
  if (it == m_pids.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("process '{}' was not started", run_id)));
  auto ended = leader_ended(it->second);
  if (!ended)
    return std::unexpected(ended.error());
  // An empty optional means the leader is still running.
  if (!*ended)
    return std::optional<int32_t>();
  return std::optional<int32_t>(m_exit_status.at(it->second));
}

std::expected<int32_t, LifecycleError> TasksetAdapter::wait_exit(const std::string& run_id) {
  auto it = m_pids.find(run_id);
  if (it == m_pids.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("process '{}' was not started", run_id)));
  const uint32_t pid = it->second;
  // A leader reaped earlier by poll_exit or status returns its cached status without waiting.
  if (auto done = m_exit_status.find(pid); done != m_exit_status.end())
    return done->second;
  auto status = m_executor.wait_child(pid);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  m_exit_status[pid] = *status;
  return *status;
}

std::expected<void, LifecycleError> TasksetAdapter::forward_signal(const std::string& run_id,
                                                                   int signal_number) {
  auto it = m_pids.find(run_id);
  if (it == m_pids.end())
    return {};
  // Only a live group is signalled; one with no members left returns success.
  auto running = alive(it->second);
  if (!running)
    return std::unexpected(running.error());
  if (!*running)
    return {};
  return signal_group(m_executor, it->second, signal_number);
}

// Any value not matched by a case, as well as Taskset itself, gets a TasksetAdapter.
std::unique_ptr<BackendAdapter> make_backend_adapter(Backend backend, CommandExecutor& executor) {
  switch (backend) {
    case Backend::KubePlay:
      return std::make_unique<KubePlayAdapter>(executor);
    case Backend::PodmanRun:
      return std::make_unique<PodmanRunAdapter>(executor);
    case Backend::Taskset:
      break;
  }
  return std::make_unique<TasksetAdapter>(executor);
}

}  // namespace tarnwell::system
