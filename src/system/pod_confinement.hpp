#pragma once

// What a pod may use once it runs: its placed CPUs, and for a real-time (measurement or mixed) pod
// a real-time budget, so its measurement really runs SCHED_FIFO.
//
// With cgroup v1 and RT group scheduling (the cpu controller has cpu.rt_runtime_us) a thread may
// only switch to SCHED_FIFO when its cgroup holds a real-time budget. podman (runc, cgroupfs
// manager) puts containers under libpod_parent, which holds none, so every container gets 0 and a
// `cyclictest -p 80` inside fails ("Unable to change scheduling policy!"), privileged or not;
// `--cpu-rt-runtime` fails with "invalid argument" until the parent has a budget. Kube-play pods
// add a pod cgroup between libpod_parent and their containers:
//
//     /sys/fs/cgroup/cpu/libpod_parent/libpod-<container id>               podman create / run
//     /sys/fs/cgroup/cpu/libpod_parent/<pod id>/libpod-<container id>      podman kube play
//
// cgroup v2 has no real-time group budget: nothing is needed there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/cgroup.hpp"
#include "shared/env.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

// podman's parent cgroup with the cgroupfs manager, below the cpu controller's root.
inline constexpr std::string_view k_podman_parent_cgroup = "libpod_parent";
// The least real-time budget per period a container is given; below it a measurement thread
// would be throttled within a few wake-ups.
inline constexpr int64_t k_min_container_rt_runtime_us = 10000;

// True when `cpu_root` (the cpu controller's mount, shared::k_cpu_cgroup_root on a host) has
// cpu.rt_runtime_us, i.e. RT group scheduling decides who may run SCHED_FIFO.
bool has_rt_group_scheduling(const std::filesystem::path& cpu_root);

// A manifest role whose pod measures latency: "measurement" or "mixed".
bool is_realtime_role(const std::optional<std::string>& role);

// A budget written on the host: the cgroup (below the cpu root) and its value before and after.
struct RtBudgetChange {
  std::string cgroup;
  int64_t before_us = 0;
  int64_t after_us = 0;
  bool operator==(const RtBudgetChange&) const = default;
};

// The outcome of preparing the host for an apply's real-time containers.
struct RtBudget {
  bool applies = false;              // RT group scheduling is on and real-time pods were asked for
  int64_t container_runtime_us = 0;  // each real-time container's cpu.rt_runtime_us
  std::optional<RtBudgetChange> change;  // what was written, when podman's cgroup was raised
  bool operator==(const RtBudget&) const = default;
};

// Prepares the budget for `realtime_containers` real-time containers (run side by side at most),
// once per apply. Without RT group scheduling, or without real-time containers, nothing is done
// and `applies` is false. Otherwise every real-time container gets an equal share of the
// real-time time that podman's cgroup may hold (the root's budget less what the root's other
// cgroups hold, less what podman's existing containers hold), at most a tenth of the period each,
// and podman's cgroup is raised to
// cover them (created when podman has not made it yet; never lowered). The error text says why
// the containers cannot have a budget (the caller refuses the real-time pods then).
std::expected<RtBudget, std::string> prepare_rt_budget(const std::filesystem::path& cpu_root,
                                                       std::size_t realtime_containers);

// The one line the caller prints when prepare_rt_budget changed the host; "" when it did not:
// "WARNING: gave podman's cgroup libpod_parent a real-time budget of N us (cpu.rt_runtime_us, was
// M) so measurement pods can run SCHED_FIFO".
std::string rt_budget_warning(const RtBudget& budget);

// The text the caller prints (inside "Error: {}\n", status 2) when prepare_rt_budget failed.
std::string rt_refusal_message(std::string_view error);

// How one pod is confined when it starts.
struct PodConfinement {
  std::string cpuset;                    // CPU list; "" leaves podman's default
  std::optional<int64_t> rt_runtime_us;  // per container; absent: no real-time budget given
  std::filesystem::path cpu_cgroup_root{shared::k_cpu_cgroup_root};
  bool operator==(const PodConfinement&) const = default;
};

// The confinement of a pod whose runner configuration is `env`: its cpuset is derive_cpuset(env)
// (LOAD_CPUS and MEASUREMENT_CPUS), and a real-time pod gets the prepared runtime when the budget
// applies.
PodConfinement pod_confinement(const shared::EnvMap& env, bool realtime, const RtBudget& budget,
                               const std::filesystem::path& cpu_root = shared::k_cpu_cgroup_root);

// The `podman create` arguments a podman-run container adds to its backend arguments:
// "--cpu-rt-runtime=N" for a real-time one, nothing otherwise (the cpuset is already there).
std::vector<std::string> podman_create_confinement_args(const PodConfinement& c);

// Plays one pod file confined, in place of `podman kube play FILE ARGS...`:
//   podman kube play --start=false FILE ARGS...
//   with a runtime: the pod's cgroup (podman pod inspect {{.CgroupPath}}) gets the runtime of all
//   its containers in cpu.rt_runtime_us
//   per application container (podman ps -a --filter pod=POD, the infra container left out):
//     podman init C; podman update --cpuset-cpus CPUSET [--cpu-rt-runtime N] C
//   podman pod start POD
// `pod_name` is the name in the file (the run id). The result is the first non-zero podman status,
// or 0; once the pod exists, a failure removes it (podman pod rm -f), so no pod is left in Created.
// A budget that cannot be written is the I/O case of ExecError.
std::expected<int32_t, ExecError> play_confined_pod(CommandExecutor& executor,
                                                    const std::string& pod_file,
                                                    const std::string& pod_name,
                                                    const std::vector<std::string>& backend_args,
                                                    const PodConfinement& c);

// For runners started on the host (taskset backend): they inherit this process's cpu cgroup, read
// from `proc_self_cgroup` (the text of /proc/self/cgroup). Fine when RT group scheduling is off or
// that cgroup holds a budget; otherwise the error names the cgroup and what is needed.
std::expected<void, std::string> check_own_rt_budget(const std::filesystem::path& cpu_root,
                                                     std::string_view proc_self_cgroup);

}  // namespace tarnwell::system
