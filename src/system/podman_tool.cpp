/*
 * Builds podman command lines as argument vectors and interprets what they return. The builders
 * only assemble argv and run nothing. map_state_text, state_from_inspect, names_from_ps and
 * app_containers_from_ps turn captured output into run states or names. query_state, query_exists
 * and run_ignoring_status run a vector through a CommandExecutor and map an executor failure to
 * LifecycleError::backend, each treating the exit status in its own way.
 */
#include "system/podman_tool.hpp"

#include "shared/text.hpp"

namespace tarnwell::system::podman {

std::vector<std::string> start_attach(const std::string& name) {
  return {"podman", "start", "--attach", name};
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
  // The Go template prints only the status word, which map_state_text then reads.
  return {"podman", "inspect", "--format", "{{.State.Status}}", name};
}
std::vector<std::string> inspect_pod_state(const std::string& name) {
  return {"podman", "pod", "inspect", "--format", "{{.State}}", name};
}

std::vector<std::string> kube_play_created(const std::string& pod_file,
                                           const std::vector<std::string>& extra_args) {
  // --start=false creates the pod without starting it; any extra arguments follow the file.
  std::vector<std::string> argv{"podman", "kube", "play", "--start=false", pod_file};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}
std::vector<std::string> inspect_pod_cgroup(const std::string& pod) {
  return {"podman", "pod", "inspect", "--format", "{{.CgroupPath}}", pod};
}
std::vector<std::string> list_pod_containers(const std::string& pod) {
  // Each output line is "name|isinfra", which app_containers_from_ps splits.
  return {"podman", "ps", "-a", "--filter", "pod=" + pod, "--format", "{{.Names}}|{{.IsInfra}}"};
}
std::vector<std::string> init_container(const std::string& name) {
  return {"podman", "init", name};
}
// Each flag is added only when it has a value, and the name always comes last. Example: ("c",
// "0-3", 950000) gives podman update --cpuset-cpus 0-3 --cpu-rt-runtime 950000 c.
std::vector<std::string> update_container(const std::string& name, const std::string& cpuset,
                                          std::optional<int64_t> rt_runtime_us) {
  std::vector<std::string> argv{"podman", "update"};
  if (!cpuset.empty()) {
    argv.push_back("--cpuset-cpus");
    argv.push_back(cpuset);
  }
  if (rt_runtime_us) {
    argv.push_back("--cpu-rt-runtime");
    argv.push_back(std::to_string(*rt_runtime_us));
  }
  argv.push_back(name);
  return argv;
}
std::vector<std::string> start_pod(const std::string& pod) {
  return {"podman", "pod", "start", pod};
}

RunState map_state_text(std::string_view text) {
  // Trimmed and lowercased first, so " Running\n" maps to RUNNING.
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
  // A nonzero status gives EMPTY, which is kept apart from UNKNOWN (unrecognized text).
  return output.status != 0 ? RunState::EMPTY : map_state_text(output.stdout_text);
}

std::vector<std::string> names_from_ps(const CaptureOutput& output) {
  if (output.status != 0)
    return {};
  return shared::split_trimmed(output.stdout_text, '\n');
}

std::vector<std::string> app_containers_from_ps(const CaptureOutput& output) {
  std::vector<std::string> out;
  for (const auto& line : names_from_ps(output)) {
    // Splits at the last bar, so a name containing '|' keeps its earlier bars; a line with no bar
    // is kept whole as a name.
    const auto bar = line.rfind('|');
    const std::string_view infra =
        bar == std::string::npos ? std::string_view() : std::string_view(line).substr(bar + 1);
    if (infra == "true")
      continue;
    out.push_back(bar == std::string::npos ? line : line.substr(0, bar));
  }
  return out;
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
  // Exit status 0 means it exists; any other status is false, not an error.
  return *status == 0;
}

std::expected<void, LifecycleError> run_ignoring_status(CommandExecutor& executor,
                                                        const std::vector<std::string>& argv) {
  // A nonzero exit status is ignored; only a failure of the executor itself is reported.
  auto status = executor.run(argv);
  if (!status)
    return std::unexpected(LifecycleError::backend(status.error()));
  return {};
}

}  // namespace tarnwell::system::podman
