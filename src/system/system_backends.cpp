/*
 * Implements the command executor and the argument builders that the system backends use.
 * RealCommandExecutor sends every start through the shared Host: `run` waits for the child,
 * `run_capture` pipes standard output, and `run_spawn` detaches the child. `spawn_group` also
 * detaches, but as a new group leader, so the caller must later pass the returned pid to
 * `try_reap` or `wait_child`. The base class's group methods refuse with a usage error. The
 * builders assemble the `podman create`, `taskset` and `kill` command lines, and `derive_cpuset`
 * supplies `--cpuset-cpus` from a pod's environment.
 */
#include "system/system_backends.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "shared/cpu.hpp"
#include "shared/fs.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace tarnwell::system {

// Execution leaves the switch and shares the final return, so any value not matched above also
// gets the execution prefix.
std::string ExecError::display() const {
  switch (kind) {
    case Kind::Usage:
      return "usage error: " + message;
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::Execution:
      break;
  }
  return "execution error: " + message;
}

namespace {

// An empty argument list names no program, and the message then reads "failed to execute '': …".
std::string program_name(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string() : argv.front();
}

ExecError execution_error(const char* verb, const std::vector<std::string>& argv,
                          const std::string& reason) {
  return ExecError{ExecError::Kind::Execution,
                   fmt::format("failed to {} '{}': {}", verb, program_name(argv), reason)};
}

// The usage kind lets callers tell an executor that lacks group support apart from a child that
// failed to start.
ExecError unsupported(const char* op) {
  return ExecError{ExecError::Kind::Usage, fmt::format("{} is not supported by this executor", op)};
}

}  // namespace

std::expected<uint32_t, ExecError> CommandExecutor::spawn_group(const std::vector<std::string>&) {
  return std::unexpected(unsupported("spawn_group"));
}

std::expected<std::optional<int32_t>, ExecError> CommandExecutor::try_reap(uint32_t) {
  return std::unexpected(unsupported("try_reap"));
}

std::expected<int32_t, ExecError> CommandExecutor::wait_child(uint32_t) {
  return std::unexpected(unsupported("wait_child"));
}

// No stream modes are set here, so the request keeps the defaults that give `run` its inherited
// streams. A failure to start and a failure to wait both become "failed to execute".
std::expected<int32_t, ExecError> RealCommandExecutor::run(const std::vector<std::string>& argv) {
  shared::SpawnRequest request;
  request.argv = argv;
  auto child = m_host.spawn(request);
  if (!child)
    return std::unexpected(execution_error("execute", argv, child.error()));
  auto status = (*child)->wait();
  if (!status)
    return std::unexpected(execution_error("execute", argv, status.error()));
  return status->reported();
}

std::expected<CaptureOutput, ExecError> RealCommandExecutor::run_capture(
    const std::vector<std::string>& argv) {
  shared::SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = shared::StreamMode::Null;
  request.stdout_mode = shared::StreamMode::Pipe;
  auto result = shared::run_and_capture(m_host, request);
  if (!result)
    return std::unexpected(execution_error("execute", argv, result.error()));
  // The lossy decode replaces invalid bytes. The trimmed view points into `text`, so it is copied
  // into a string before `text` goes away.
  const std::string text = shared::decode_utf8_lossy(result->out);
  return CaptureOutput{result->status.reported(), std::string(shared::trim_white_space(text))};
}

std::expected<uint32_t, ExecError> RealCommandExecutor::run_spawn(
    const std::vector<std::string>& argv) {
  shared::SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = shared::StreamMode::Null;
  auto child = m_host.spawn(request);
  if (!child)
    return std::unexpected(execution_error("spawn", argv, child.error()));
  // Detached: tracked by its id from here on and never reaped by us.
  return static_cast<uint32_t>((*child)->detach());
}

std::expected<uint32_t, ExecError> RealCommandExecutor::spawn_group(
    const std::vector<std::string>& argv) {
  shared::SpawnRequest request;
  request.argv = argv;
  request.stdin_mode = shared::StreamMode::Null;
  request.new_process_group = true;
  auto child = m_host.spawn(request);
  if (!child)
    return std::unexpected(execution_error("spawn", argv, child.error()));
  return static_cast<uint32_t>((*child)->detach());  // reaped through try_reap / wait_child
}

std::expected<std::optional<int32_t>, ExecError> RealCommandExecutor::try_reap(uint32_t pid) {
  // Passing false makes the reap non-blocking. An empty inner result means the child is still
  // running, and that becomes nullopt.
  auto reaped = m_host.reap(static_cast<pid_t>(pid), false);
  if (!reaped)
    return std::unexpected(
        ExecError{ExecError::Kind::Execution,
                  fmt::format("cannot wait for process {}: {}", pid, reaped.error())});
  if (!*reaped)
    return std::optional<int32_t>();
  return std::optional<int32_t>((*reaped)->reported());
}

std::expected<int32_t, ExecError> RealCommandExecutor::wait_child(uint32_t pid) {
  // Passing true blocks until the child ends. The fallback of 1 applies only if the host still
  // returns no status.
  auto r = m_host.reap(static_cast<pid_t>(pid), true);
  if (!r)
    return std::unexpected(ExecError{
        ExecError::Kind::Execution, fmt::format("cannot wait for process {}: {}", pid, r.error())});
  return *r ? (*r)->reported() : 1;  // a blocking wait always returns a status
}

std::string file_mode_host_run_dir(const std::string& host_mount_dir,
                                   const std::string& tool_name) {
  return fmt::format("{}/{}-runner", host_mount_dir, tool_name);
}

std::expected<std::string, ExecError> ensure_file_mode_host_run_dir(
    const std::string& host_mount_dir, const std::string& tool_name) {
  // The name is checked before it is joined into a path, so a rejected name never reaches the
  // filesystem.
  if (!shared::is_safe_path_component(tool_name))
    return std::unexpected(
        ExecError{ExecError::Kind::Usage,
                  fmt::format("runner name '{}' cannot name a directory", tool_name)});
  std::string dir = file_mode_host_run_dir(host_mount_dir, tool_name);
  std::error_code ec;
  // The error_code overload does not throw, and a directory that already exists is not an error,
  // so repeated applies reuse it.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        ExecError{ExecError::Kind::Io, fmt::format("cannot create {}: {}", dir, ec.message())});
  return dir;
}

std::vector<std::string> build_podman_file_mode_core(const PlannedPod& pod,
                                                     const FileModeMounts& mounts,
                                                     const std::vector<std::string>& backend_args) {
  // With LOAD_CPUS "2-3" and MEASUREMENT_CPUS "5", the CPU set is the union {2,3,5}. The configs
  // mount lands inside the run-tree mount, at `{base}/{tool}-runner/configs`. The `:z` suffix asks
  // podman to relabel the host directory for shared use.
  std::vector<std::string> argv{
      "--privileged",
      "--pids-limit=0",
      "--cpuset-cpus",
      derive_cpuset(pod.env),
      "-v",
      fmt::format("{}:{}:z", file_mode_host_run_dir(mounts.host_mount_dir, pod.tool_name),
                  mounts.container_base_dir),
      "-v",
      fmt::format("{}:{}/{}-runner/configs:ro", mounts.configs_dir, mounts.container_base_dir,
                  pod.tool_name),
      "-e",
      "CONFIG_NAME=" + mounts.config_name,
      "-e",
      "RUNNER=" + pod.tool_name,
  };
  // Backend arguments must come before the image, because podman takes everything after the image
  // as the container's command and arguments.
  argv.insert(argv.end(), backend_args.begin(), backend_args.end());
  argv.push_back(pod.image);
  if (pod.args)
    argv.insert(argv.end(), pod.args->begin(), pod.args->end());
  return argv;
}

std::vector<std::string> build_podman_create_file_mode(
    const PlannedPod& pod, const FileModeMounts& mounts, const std::string& container_name,
    const std::vector<std::string>& backend_args) {
  std::vector<std::string> argv{"podman", "create", "--name", container_name};
  auto core = build_podman_file_mode_core(pod, mounts, backend_args);
  argv.insert(argv.end(), std::make_move_iterator(core.begin()),
              std::make_move_iterator(core.end()));
  return argv;
}

// For example, cpuset "1,4", runner "x" and config "c.yaml" give `taskset -c 1,4 tarnwell runner x
// --config c.yaml`, followed by any extra arguments.
std::vector<std::string> build_taskset_argv(const TasksetCommand& command) {
  std::vector<std::string> argv{
      "taskset",           "-c",       command.cpuset,     command.program, "runner",
      command.runner_name, "--config", command.config_path};
  argv.insert(argv.end(), command.extra_args.begin(), command.extra_args.end());
  return argv;
}

// With group 1234 and signal 15, the result is `kill -15 -- -1234`. The "--" stops kill from
// reading the negative group id as an option.
std::vector<std::string> build_kill_group_argv(uint32_t group, std::optional<int> signal_number) {
  std::vector<std::string> argv{"kill"};
  if (signal_number)
    argv.push_back(fmt::format("-{}", *signal_number));
  argv.push_back("--");
  argv.push_back(fmt::format("-{}", group));
  return argv;
}

namespace {

// A list that fails to parse counts as no CPUs, so a malformed entry narrows the union instead of
// failing it.
shared::CpuSet cpus_or_empty(std::string_view text) {
  auto parsed = shared::parse_cpu_list(text);
  return parsed ? std::move(*parsed) : shared::CpuSet{};
}

std::string cpuset_of(std::string_view load, std::string_view measurement) {
  const auto a = cpus_or_empty(load);
  const auto b = cpus_or_empty(measurement);
  return shared::format_cpu_range(shared::union_cpus(a, b));
}

}  // namespace

// The lambda returns a view into the map's own string, and an empty view when the name is absent.
std::string derive_cpuset(const shared::EnvMap& env) {
  const auto value = [&](const char* name) -> std::string_view {
    auto it = env.find(name);
    return it == env.end() ? std::string_view() : std::string_view(it->second);
  };
  return cpuset_of(value("LOAD_CPUS"), value("MEASUREMENT_CPUS"));
}

std::string derive_cpuset(const PodEnv& env) {
  return cpuset_of(env.value_or_empty("LOAD_CPUS"), env.value_or_empty("MEASUREMENT_CPUS"));
}

// Only the first "--" splits the list. For example, {"a","--","b","--"} gives before {"a"} and
// after {"b","--"}.
SplitArgs split_at_double_dash(const std::vector<std::string>& args) {
  SplitArgs split;
  auto dash = std::find(args.begin(), args.end(), std::string("--"));
  split.before.assign(args.begin(), dash);
  if (dash != args.end())
    split.after.assign(dash + 1, args.end());
  return split;
}

}  // namespace tarnwell::system
