#pragma once

// Reading cgroup v1 facts that both command families need: which cgroup a process is in, and the
// real-time budget (cpu.rt_runtime_us) of a cgroup of the cpu controller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::shared {

// Where the cpu controller of cgroup v1 is usually mounted.
inline constexpr std::string_view k_cpu_cgroup_root = "/sys/fs/cgroup/cpu";

// The path ("/" or "/a/b") of the cgroup v1 hierarchy that holds `controller`, read from the text
// of /proc/PID/cgroup ("N:cpu,cpuacct:/path" lines). Nullopt when no line names the controller
// (cgroup v2 only, or the controller is not mounted).
std::optional<std::string> cgroup_v1_path(std::string_view proc_cgroup_text,
                                          std::string_view controller);

// A cpu.rt_runtime_us / cpu.rt_period_us value: a decimal integer, -1 allowed (no limit).
// Nullopt when the text is not one.
std::optional<int64_t> parse_rt_value(std::string_view text);

// Reads `dir`/cpu.rt_runtime_us. Error: "cannot read {}: {}" (the file, the system error text),
// or "{}: not a number: '{}'".
std::expected<int64_t, std::string> read_rt_runtime_us(const std::filesystem::path& dir);

}  // namespace tarnwell::shared
