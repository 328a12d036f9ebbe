/*
 * Finds a host's CPU sysfs tree and reads one CPU's thread_siblings_list from it. The result holds
 * the trimmed text and its parsed CPU set; an unreadable file gives nullopt.
 */
#include "shared/smt_siblings.hpp"

#include <fmt/format.h>

#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::shared {

// With root "/mnt/host" the result is "/mnt/host/sys/devices/system/cpu".
std::filesystem::path cpu_sysfs_under(const std::filesystem::path& root) {
  return root / "sys/devices/system/cpu";
}

std::optional<ThreadSiblings> read_thread_siblings(const std::filesystem::path& cpu_sysfs,
                                                   int32_t cpu) {
  auto text =
      read_file(cpu_sysfs / fmt::format("cpu{}/topology/thread_siblings_list", cpu), 1 << 16);
  if (!text)
    return std::nullopt;
  ThreadSiblings out;
  out.text = std::string(trim_white_space(*text));
  // Text that does not parse still comes back, with cpus left empty.
  if (auto cpus = parse_cpu_list(out.text))
    out.cpus = std::move(*cpus);
  return out;
}

}  // namespace tarnwell::shared
