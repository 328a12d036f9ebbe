#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shared/cpu.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// A discovery function: reports through the sink and returns a CPU set; never fails.
using CpuReader = std::function<shared::CpuSet(const shared::MessageSink&)>;

// A text source such as a /proc file: its content, or the system's error text.
using TextSource = std::function<std::expected<std::string, std::string>()>;

// The number of CPUs the system makes available to this process; nullopt when unknown.
using CpuCountSource = std::function<std::optional<int>()>;

// The CPUs online on the host; nullopt when that cannot be told.
using OnlineCpuReader = std::function<std::optional<shared::CpuSet>()>;

// Load CPUs and measurement CPUs of a run. `source` says where AFFINITY took the CPUs from
// ("sched_getaffinity, cross-checked with FILE"); empty for the other partition types.
struct CpuPartition {
  shared::CpuSet load;
  shared::CpuSet measurement;
  std::string source;
  bool operator==(const CpuPartition&) const = default;
};

// The CPUs of the cpuset cgroup this process is in, and the file they were read from.
struct CgroupCpuset {
  std::string file;
  shared::CpuSet cpus;
};

// What AFFINITY partitioning reads, so it runs on fabricated inputs in tests. Errors are the
// system's (or the reader's) text.
struct AffinitySource {
  // The CPUs the process may run on (sched_getaffinity).
  std::function<std::expected<shared::CpuSet, std::string>()> allowed;
  // The cpuset cgroup's CPUs: cpuset.cpus.effective (cgroup v2) or cpuset.cpus (v1).
  std::function<std::expected<CgroupCpuset, std::string>()> cgroup;
};

// The cpuset cgroup of the process whose /proc/self/cgroup and /sys/fs/cgroup live under `root`:
// the v1 cpuset hierarchy's cpuset.cpus, else the v2 cpuset.cpus.effective. The cgroup's own
// directory is tried first, then the mount point itself (a container sees its cgroup there).
std::expected<CgroupCpuset, std::string> read_cgroup_cpuset(const std::filesystem::path& root);

// sched_getaffinity of the calling thread, and read_cgroup_cpuset under `root`.
AffinitySource real_affinity_source(const std::filesystem::path& root = "/");

// Ids 0..n-1 for the n "processor" lines of /proc/cpuinfo. If the file cannot be read, the sink
// gets "Error getting CPU count: {}" and n is the available CPU count (1 when unknown).
shared::CpuSet get_all_cpus_from_reader(const TextSource& cpuinfo,
                                        const CpuCountSource& available_count,
                                        const shared::MessageSink& sink);

// The CPUs the kernel isolates by isolcpus= (shared::parse_kernel_cmdline: the first one, flags
// before the list, nothing after "--"), else those of an isolated_cpus= word read the same way.
// Empty when absent, refused by the kernel or unreadable (the last with a message).
shared::CpuSet get_isolated_cpus_from_reader(const TextSource& cmdline,
                                             const shared::MessageSink& sink);

// get_all_cpus_from_reader over the real /proc/cpuinfo and the process's CPU affinity.
shared::CpuSet get_all_cpus(const shared::MessageSink& sink);

// get_isolated_cpus_from_reader over the real /proc/cmdline.
shared::CpuSet get_isolated_cpus(const shared::MessageSink& sink);

// The CPUs online on the host whose /proc and /sys live under `root` ("/" for this host):
// sys/devices/system/cpu/online, else ids 0..n-1 for the "processor" lines of proc/cpuinfo.
// Nullopt when neither can be read.
std::optional<shared::CpuSet> read_online_cpus(const std::filesystem::path& root);

// Splits CPUs by PARTITION / PARTITION_TYPE (ISOL or CUSTOM with LOAD_CPUS / MEASUREMENT_CPUS,
// or AFFINITY), reporting each decision to the sink. A CUSTOM list that is given but selects no
// CPU ("3-1"), or names a CPU `online_cpus` does not report, is an error; an empty `online_cpus`
// (or one that returns nullopt) skips the second check. Error: the text the run ends with.
//
// AFFINITY takes the CPUs from `affinity`: the allowed set, less CPUs `online_cpus` does not
// report and CPUs outside the cpuset cgroup (each with a WARNING; nothing left is an error). By
// RUNNER_ROLE (default measurement): load loads all of them; measurement measures on all but the
// lowest, which stays for the runner's own threads and the tool's helpers; mixed loads the lowest
// and measures on the rest. With one CPU a measurement or mixed run uses it for everything, with
// a WARNING.
std::expected<CpuPartition, std::string> partition_cpus_by_type(
    const shared::EnvMap& env, const shared::MessageSink& sink, const CpuReader& all_cpus,
    const CpuReader& isolated_cpus, const OnlineCpuReader& online_cpus = {},
    const AffinitySource& affinity = real_affinity_source());

// "[0, 1, 2]"; "[]" for the empty set.
std::string format_cpu_brackets(const shared::CpuSet& cpus);

}  // namespace tarnwell::runner_impl
