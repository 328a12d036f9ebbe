#pragma once

// podman as the backends use it: the command lines, and how their output is read. Every call goes
// through a CommandExecutor; podman is found on the search path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/lifecycle_types.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system::podman {

// Each function returns one argument vector; format arguments are passed literally, braces
// included.
std::vector<std::string> start_attach(const std::string& name);  // podman start --attach NAME
std::vector<std::string> rm_container(const std::string& name);  // podman rm -f NAME
std::vector<std::string> rm_pod(const std::string& name);        // podman pod rm -f NAME
std::vector<std::string> container_exists(const std::string& name);
std::vector<std::string> pod_exists(const std::string& name);
std::vector<std::string> image_exists(const std::string& image);  // local store only; never pulls
std::vector<std::string> inspect_container_state(const std::string& name);
std::vector<std::string> inspect_pod_state(const std::string& name);

// Confining a kube-play pod before it runs: created without starting, each container initialised
// (runc has it, so `podman update` can reach it; podman 4.3 cannot update a container that was
// only created), updated, then the pod started.
// podman kube play --start=false FILE ARGS...
std::vector<std::string> kube_play_created(const std::string& pod_file,
                                           const std::vector<std::string>& extra_args);
// podman pod inspect --format {{.CgroupPath}} POD ("/libpod_parent/<pod id>" with cgroupfs)
std::vector<std::string> inspect_pod_cgroup(const std::string& pod);
// podman ps -a --filter pod=POD --format {{.Names}}|{{.IsInfra}}
std::vector<std::string> list_pod_containers(const std::string& pod);
std::vector<std::string> init_container(const std::string& name);  // podman init NAME
// podman update [--cpuset-cpus CPUS] [--cpu-rt-runtime N] NAME; empty / absent values left out.
std::vector<std::string> update_container(const std::string& name, const std::string& cpuset,
                                          std::optional<int64_t> rt_runtime_us);
std::vector<std::string> start_pod(const std::string& pod);  // podman pod start POD

// A state text of an inspect command: trimmed and lower-cased, "running" -> RUNNING, "created" and
// "configured" -> CREATED, "exited", "stopped" and "dead" -> STOPPED, anything else -> UNKNOWN.
RunState map_state_text(std::string_view text);

// The state an inspect command reported: EMPTY when it failed (no such resource).
RunState state_from_inspect(const CaptureOutput& output);

// The names a ps command printed, one per line, trimmed, empty lines dropped; a failed command
// gives none.
std::vector<std::string> names_from_ps(const CaptureOutput& output);

// The application containers a `list_pod_containers` command printed (the infra container left
// out), in output order; a failed command gives none.
std::vector<std::string> app_containers_from_ps(const CaptureOutput& output);

// Runs an inspect command through `run_capture` and maps its result.
std::expected<RunState, LifecycleError> query_state(CommandExecutor& executor,
                                                    const std::vector<std::string>& argv);
// Runs an exists command through `run`: status 0 means present.
std::expected<bool, LifecycleError> query_exists(CommandExecutor& executor,
                                                 const std::vector<std::string>& argv);
// Runs a command whose status does not matter; only a failure to start is an error.
std::expected<void, LifecycleError> run_ignoring_status(CommandExecutor& executor,
                                                        const std::vector<std::string>& argv);

}  // namespace tarnwell::system::podman
