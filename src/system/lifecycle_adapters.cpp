#include "system/lifecycle_adapters.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "system/podman_tool.hpp"

namespace tarnwell::system {

namespace {

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix);
}

void append(std::vector<std::string>& argv, const std::vector<std::string>& more) {
  argv.insert(argv.end(), more.begin(), more.end());
}

std::string value_or_empty(const ConfigMap& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

// kill through the external command, addressing the process group led by `pid`.
std::vector<std::string> kill_group(uint32_t pid, std::optional<int> signal_number) {
  std::vector<std::string> argv{"kill"};
  if (signal_number)
    argv.push_back(fmt::format("-{}", *signal_number));
  argv.push_back("--");
  argv.push_back(fmt::format("-{}", pid));
  return argv;
}

}  // namespace

Sleeper real_sleeper() {
  return [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// ---- kube-play ----

KubePlayAdapter::KubePlayAdapter(CommandExecutor& executor, std::vector<std::string> extra_args,
                                 uint64_t poll_interval_ms, uint32_t polls, Sleeper sleeper)
    : m_executor(executor),
      m_extra_args(std::move(extra_args)),
      m_poll_interval_ms(poll_interval_ms),
      m_polls(polls),
      m_sleeper(std::move(sleeper)) {}

std::expected<RunHandle, LifecycleError> KubePlayAdapter::create(
    const std::string& run_id, const ConfigMap& config,
    const std::vector<std::string>& extra_args) {
  auto path = config.find("pod_yaml_path");
  if (path == config.end())
    return std::unexpected(LifecycleError::backend("missing 'pod_yaml_path'"));
  std::vector<std::string> args = m_extra_args;
  append(args, extra_args);
  auto status = m_executor.run(build_podman_kube_play_argv(path->second, args));
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  if (*status != 0)
    return std::unexpected(
        LifecycleError::backend(fmt::format("podman kube play exited with code {}", *status)));
  return RunHandle{run_id, backend_id(), run_id};
}

std::expected<void, LifecycleError> KubePlayAdapter::start(const std::string& run_id) {
  for (uint32_t poll = 0; poll < m_polls; ++poll) {
    auto state = status(run_id);
    if (!state)
      return std::unexpected(state.error());
    switch (*state) {
      case RunState::RUNNING:
        return {};
      case RunState::EMPTY:
        return std::unexpected(LifecycleError::backend(fmt::format("pod '{}' not found", run_id)));
      case RunState::STOPPED:
        return std::unexpected(LifecycleError::backend(
            fmt::format("pod '{}' exited before reaching Running", run_id)));
      default:
        m_sleeper(m_poll_interval_ms);
    }
  }
  return std::unexpected(LifecycleError::backend(
      fmt::format("pod '{}' did not reach Running within timeout", run_id)));
}

std::expected<void, LifecycleError> KubePlayAdapter::stop(const std::string& run_id, uint32_t) {
  return podman::run_ignoring_status(m_executor, podman::stop_pod(run_id));
}

std::expected<void, LifecycleError> KubePlayAdapter::remove(const std::string& run_id) {
  return podman::run_ignoring_status(m_executor, podman::rm_pod(run_id));
}

std::expected<RunState, LifecycleError> KubePlayAdapter::status(const std::string& run_id) {
  return podman::query_state(m_executor, podman::inspect_pod_state(run_id));
}

std::expected<bool, LifecycleError> KubePlayAdapter::exists(const std::string& run_id) {
  return podman::query_exists(m_executor, podman::pod_exists(run_id));
}

std::expected<std::vector<std::string>, LifecycleError> KubePlayAdapter::list(
    const std::string& name_filter) {
  return podman::query_names(m_executor, podman::list_pods(name_filter));
}

// ---- podman-run ----

PodmanRunAdapter::PodmanRunAdapter(CommandExecutor& executor, std::vector<std::string> extra_args)
    : m_executor(executor), m_extra_args(std::move(extra_args)) {}

std::expected<RunHandle, LifecycleError> PodmanRunAdapter::create(
    const std::string& run_id, const ConfigMap& config,
    const std::vector<std::string>& extra_args) {
  auto image = config.find("image");
  if (image == config.end())
    return std::unexpected(LifecycleError::backend("missing 'image' in config"));
  std::vector<std::string> argv{"podman", "create",       "--name",
                                run_id,   "--privileged", "--pids-limit=0"};
  if (auto cpuset = config.find("cpuset"); cpuset != config.end()) {
    argv.push_back("--cpuset-cpus");
    argv.push_back(cpuset->second);
  }
  for (const auto& [key, value] : config) {
    if (starts_with(key, "_volume")) {
      argv.push_back("-v");
      argv.push_back(value);
    }
  }
  for (const auto& [key, value] : config) {
    if (!starts_with(key, "_") && key != "cpuset" && key != "image") {
      argv.push_back("-e");
      argv.push_back(key + "=" + value);
    }
  }
  append(argv, m_extra_args);
  append(argv, extra_args);
  argv.push_back(image->second);
  for (const auto& [key, value] : config) {
    if (starts_with(key, "_arg"))
      argv.push_back(value);
  }
  auto status = m_executor.run(argv);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  if (*status != 0)
    return std::unexpected(
        LifecycleError::backend(fmt::format("podman create exited with code {}", *status)));
  return RunHandle{run_id, backend_id(), run_id};
}

std::expected<void, LifecycleError> PodmanRunAdapter::start(const std::string& run_id) {
  return podman::run_ignoring_status(m_executor, podman::start_attach(run_id));
}

std::expected<void, LifecycleError> PodmanRunAdapter::stop(const std::string& run_id,
                                                           uint32_t timeout_seconds) {
  return podman::run_ignoring_status(m_executor, podman::stop_container(run_id, timeout_seconds));
}

std::expected<void, LifecycleError> PodmanRunAdapter::remove(const std::string& run_id) {
  return podman::run_ignoring_status(m_executor, podman::rm_container(run_id));
}

std::expected<RunState, LifecycleError> PodmanRunAdapter::status(const std::string& run_id) {
  return podman::query_state(m_executor, podman::inspect_container_state(run_id));
}

std::expected<bool, LifecycleError> PodmanRunAdapter::exists(const std::string& run_id) {
  return podman::query_exists(m_executor, podman::container_exists(run_id));
}

std::expected<std::vector<std::string>, LifecycleError> PodmanRunAdapter::list(
    const std::string& name_filter) {
  return podman::query_names(m_executor, podman::list_containers(name_filter));
}

std::expected<void, LifecycleError> PodmanRunAdapter::start_nowait(const std::string& run_id) {
  if (m_attached.contains(run_id))
    return std::unexpected(
        LifecycleError::backend(fmt::format("container '{}' is already started", run_id)));
  auto pid = m_executor.spawn_group(podman::start_attach(run_id));
  if (!pid)
    return std::unexpected(LifecycleError::backend(pid.error()));
  m_attached[run_id] = *pid;
  return {};
}

std::expected<std::optional<int32_t>, LifecycleError> PodmanRunAdapter::poll_exit(
    const std::string& run_id) {
  auto it = m_attached.find(run_id);
  if (it == m_attached.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("container '{}' was not started", run_id)));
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
  return podman::run_ignoring_status(m_executor, kill_group(it->second, signal_number));
}

std::optional<uint32_t> PodmanRunAdapter::process_group(const std::string& run_id) const {
  auto it = m_attached.find(run_id);
  return it == m_attached.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

// ---- taskset ----

TasksetAdapter::TasksetAdapter(CommandExecutor& executor, std::vector<std::string> extra_args,
                               uint64_t poll_interval_ms, Sleeper sleeper)
    : m_executor(executor),
      m_extra_args(std::move(extra_args)),
      m_poll_interval_ms(poll_interval_ms),
      m_sleeper(std::move(sleeper)) {}

std::expected<RunHandle, LifecycleError> TasksetAdapter::create(const std::string& run_id,
                                                                const ConfigMap& config,
                                                                const std::vector<std::string>&) {
  m_configs[run_id] = config;
  return RunHandle{run_id, backend_id(), run_id};
}

std::expected<void, LifecycleError> TasksetAdapter::start(const std::string& run_id) {
  auto it = m_configs.find(run_id);
  if (it == m_configs.end())
    return std::unexpected(
        LifecycleError::backend(fmt::format("no config stored for '{}'", run_id)));
  const ConfigMap& config = it->second;
  const auto program = config.find("program");
  std::vector<std::string> argv{"taskset",
                                "-c",
                                value_or_empty(config, "cpuset"),
                                program == config.end() ? "tarnwell" : program->second,
                                "runner",
                                value_or_empty(config, "runner_name"),
                                "--config",
                                value_or_empty(config, "config_path")};
  append(argv, m_extra_args);
  auto pid = m_executor.spawn_group(argv);
  if (!pid)
    return std::unexpected(LifecycleError::backend(pid.error()));
  if (*pid != 0)
    m_pids[run_id] = *pid;
  return {};
}

std::expected<bool, LifecycleError> TasksetAdapter::leader_ended(uint32_t pid) {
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
  auto status = m_executor.run({"kill", "-0", "--", fmt::format("-{}", pid)});
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return *status == 0;
}

std::expected<void, LifecycleError> TasksetAdapter::stop(const std::string& run_id,
                                                         uint32_t timeout_seconds) {
  auto it = m_pids.find(run_id);
  if (it == m_pids.end())
    return {};
  const uint32_t pid = it->second;
  m_pids.erase(it);

  auto running = alive(pid);
  if (!running)
    return std::unexpected(running.error());
  if (!*running)
    return {};
  if (auto sent = podman::run_ignoring_status(m_executor, kill_group(pid, std::nullopt)); !sent)
    return sent;
  const uint32_t checks = std::max<uint32_t>(timeout_seconds, 1);
  for (uint32_t i = 0; i < checks; ++i) {
    running = alive(pid);
    if (!running)
      return std::unexpected(running.error());
    if (!*running)
      return {};
    m_sleeper(m_poll_interval_ms);
  }
  running = alive(pid);
  if (!running)
    return std::unexpected(running.error());
  if (!*running)
    return {};
  if (auto sent = podman::run_ignoring_status(m_executor, kill_group(pid, 9)); !sent)
    return sent;
  // SIGKILL cannot be caught: the runner ends now, so waiting for it is short.
  if (!m_exit_status.contains(pid)) {
    if (auto status = m_executor.wait_child(pid); status)
      m_exit_status[pid] = *status;
  }
  return {};
}

std::expected<void, LifecycleError> TasksetAdapter::remove(const std::string& run_id) {
  m_configs.erase(run_id);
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
  return m_configs.contains(run_id) ? RunState::CREATED : RunState::EMPTY;
}

std::expected<bool, LifecycleError> TasksetAdapter::exists(const std::string& run_id) {
  return m_configs.contains(run_id) || m_pids.contains(run_id);
}

std::expected<std::vector<std::string>, LifecycleError> TasksetAdapter::list(const std::string&) {
  return std::vector<std::string>{};
}

std::optional<uint32_t> TasksetAdapter::process_id(const std::string& run_id) const {
  auto it = m_pids.find(run_id);
  return it == m_pids.end() ? std::nullopt : std::optional<uint32_t>(it->second);
}

std::expected<void, LifecycleError> TasksetAdapter::start_nowait(const std::string& run_id) {
  return start(run_id);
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
  auto running = alive(it->second);
  if (!running)
    return std::unexpected(running.error());
  if (!*running)
    return {};
  return podman::run_ignoring_status(m_executor, kill_group(it->second, signal_number));
}

std::unique_ptr<BackendAdapter> make_backend_adapter(std::string_view backend,
                                                     CommandExecutor& executor, Sleeper sleeper) {
  constexpr uint64_t k_poll_interval_ms = 1000;
  constexpr uint32_t k_kube_play_polls = 30;
  if (backend == "kube-play")
    return std::make_unique<KubePlayAdapter>(executor, std::vector<std::string>{},
                                             k_poll_interval_ms, k_kube_play_polls,
                                             std::move(sleeper));
  if (backend == "podman-run")
    return std::make_unique<PodmanRunAdapter>(executor, std::vector<std::string>{});
  if (backend == "taskset")
    return std::make_unique<TasksetAdapter>(executor, std::vector<std::string>{},
                                            k_poll_interval_ms, std::move(sleeper));
  return nullptr;
}

}  // namespace tarnwell::system
