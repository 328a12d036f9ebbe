#include "system/podman_tool.hpp"

#include "shared/text.hpp"

namespace tarnwell::system::podman {

std::vector<std::string> start_attach(const std::string& name) {
  return {"podman", "start", "--attach", name};
}
std::vector<std::string> stop_container(const std::string& name, uint32_t timeout_seconds) {
  return {"podman", "stop", "--time", std::to_string(timeout_seconds), name};
}
std::vector<std::string> stop_pod(const std::string& name) {
  return {"podman", "pod", "stop", name};
}
std::vector<std::string> rm_container(const std::string& name) {
  return {"podman", "rm", "-f", name};
}
std::vector<std::string> rm_pod(const std::string& name) {
  return {"podman", "pod", "rm", "-f", name};
}
std::vector<std::string> container_exists(const std::string& name) {
  return {"podman", "container", "exists", name};
}
std::vector<std::string> pod_exists(const std::string& name) {
  return {"podman", "pod", "exists", name};
}
std::vector<std::string> image_exists(const std::string& image) {
  return {"podman", "image", "exists", image};
}
std::vector<std::string> inspect_container_state(const std::string& name) {
  return {"podman", "inspect", "--format", "{{.State.Status}}", name};
}
std::vector<std::string> inspect_pod_state(const std::string& name) {
  return {"podman", "pod", "inspect", "--format", "{{.State}}", name};
}
std::vector<std::string> list_containers(const std::string& prefix) {
  return {"podman", "ps", "-a", "--format", "{{.Names}}", "--filter", "name=" + prefix};
}
std::vector<std::string> list_pods(const std::string& prefix) {
  return {"podman", "pod", "ps", "--format", "{{.Name}}", "--filter", "name=" + prefix};
}

RunState map_state_text(std::string_view text) {
  const std::string lower = shared::ascii_lower(shared::trim_white_space(text));
  if (lower == "running")
    return RunState::RUNNING;
  if (lower == "created" || lower == "configured")
    return RunState::CREATED;
  if (lower == "exited" || lower == "stopped" || lower == "dead")
    return RunState::STOPPED;
  return RunState::UNKNOWN;
}

RunState state_from_inspect(const CaptureOutput& output) {
  return output.status != 0 ? RunState::EMPTY : map_state_text(output.stdout_text);
}

std::vector<std::string> names_from_ps(const CaptureOutput& output) {
  if (output.status != 0)
    return {};
  return shared::split_trimmed(output.stdout_text, '\n');
}

std::expected<RunState, LifecycleError> query_state(CommandExecutor& executor,
                                                    const std::vector<std::string>& argv) {
  auto out = executor.run_capture(argv);
  if (!out)
    return std::unexpected(LifecycleError::backend(out.error()));
  return state_from_inspect(*out);
}

std::expected<bool, LifecycleError> query_exists(CommandExecutor& executor,
                                                 const std::vector<std::string>& argv) {
  auto status = executor.run(argv);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return *status == 0;
}

std::expected<std::vector<std::string>, LifecycleError> query_names(
    CommandExecutor& executor, const std::vector<std::string>& argv) {
  auto out = executor.run_capture(argv);
  if (!out)
    return std::unexpected(LifecycleError::backend(out.error()));
  return names_from_ps(*out);
}

std::expected<void, LifecycleError> run_ignoring_status(CommandExecutor& executor,
                                                        const std::vector<std::string>& argv) {
  auto status = executor.run(argv);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return {};
}

}  // namespace tarnwell::system::podman
