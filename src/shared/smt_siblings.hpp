#pragma once

// The SMT siblings the kernel reports for a CPU, read in one place for the system topology, the
// placement map and the isolation audit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/cpu.hpp"

namespace tarnwell::shared {

// The CPU sysfs directory of the host whose /sys lies under `root` ("/" for this host).
std::filesystem::path cpu_sysfs_under(const std::filesystem::path& root);

// What <cpu_sysfs>/cpuN/topology/thread_siblings_list says: the text (trimmed) and its CPUs, the
// CPU itself included (nullopt when the text is not a CPU list).
struct ThreadSiblings {
  std::string text;
  std::optional<CpuSet> cpus;
};

// Nullopt when the file cannot be read (an offline CPU, or no such CPU).
std::optional<ThreadSiblings> read_thread_siblings(const std::filesystem::path& cpu_sysfs,
                                                   int32_t cpu);

}  // namespace tarnwell::shared
