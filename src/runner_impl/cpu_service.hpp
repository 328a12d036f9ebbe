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

// Load CPUs and measurement CPUs of a run.
struct CpuPartition {
  shared::CpuSet load;
  shared::CpuSet measurement;
  bool operator==(const CpuPartition&) const = default;
};

// Ids 0..n-1 for the n "processor" lines of /proc/cpuinfo. If the file cannot be read, the sink
// gets "Error getting CPU count: {}" and n is the available CPU count (1 when unknown).
shared::CpuSet get_all_cpus_from_reader(const TextSource& cpuinfo,
                                        const CpuCountSource& available_count,
                                        const shared::MessageSink& sink);

// The CPUs named by isolcpus= (else isolated_cpus=) on the kernel command line, flag words
// dropped. Empty when absent, malformed or unreadable (the last with a message).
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

// Splits CPUs by PARTITION / PARTITION_TYPE (ISOL or CUSTOM with LOAD_CPUS / MEASUREMENT_CPUS),
// reporting each decision to the sink. A CUSTOM list that is given but selects no CPU ("3-1"), or
// names a CPU `online_cpus` does not report, is an error; an empty `online_cpus` (or one that
// returns nullopt) skips the second check. Error: the text the run ends with.
std::expected<CpuPartition, std::string> partition_cpus_by_type(
    const shared::EnvMap& env, const shared::MessageSink& sink, const CpuReader& all_cpus,
    const CpuReader& isolated_cpus, const OnlineCpuReader& online_cpus = {});

// "[0, 1, 2]"; "[]" for the empty set.
std::string format_cpu_brackets(const shared::CpuSet& cpus);

}  // namespace tarnwell::runner_impl
