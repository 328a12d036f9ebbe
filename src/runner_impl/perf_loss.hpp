#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner_impl/trace_plan.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// What perf said it lost while recording, from its closing "Processed N samples and lost X%!"
// and "Processed N events and lost M chunks!" lines.
struct PerfLoss {
  std::optional<uint64_t> samples;      // samples processed
  std::optional<double> lost_percent;   // percentage of samples lost
  std::optional<uint64_t> events;       // events processed
  std::optional<uint64_t> lost_chunks;  // chunks lost
  bool any() const { return lost_percent.has_value() || lost_chunks.has_value(); }
};

// Folds one output line into `loss`; lines that are not perf's loss report change nothing.
void scan_perf_loss_line(std::string_view line, PerfLoss& loss);

// Scans the log file from `offset` (where the tool's output began). Unreadable: nothing found.
PerfLoss scan_perf_loss(const std::string& log_file, uint64_t offset);

// The one warning for a run that lost trace data, with the figures and a hint; empty when
// nothing was lost.
std::string perf_loss_warning(const PerfLoss& loss);

// What bounds perf's ring buffer on a host. One buffer per traced CPU is mapped and locked.
struct PerfBufferHost {
  uint64_t page_size = 4096;
  // The largest page allocation order (/proc/buddyinfo: one column per order). The kernel keeps
  // a buffer's page pointers in one allocation of that order, so a buffer holds at most
  // (page_size << max_page_order) / 16 pages (perf rounds a count up to a power of two).
  unsigned max_page_order = 10;
  std::optional<uint64_t> mem_total;  // bytes (/proc/meminfo MemTotal); unknown: not checked
  unsigned online_cpus = 1;
  // Bytes perf may lock when it is not privileged (not root, perf_event_paranoid above -1):
  // perf_event_mlock_kb per online CPU plus RLIMIT_MEMLOCK. Nullopt: privileged, no such limit.
  std::optional<uint64_t> unprivileged_lock_bytes;
  uint64_t mlock_kb = 0;  // perf_event_mlock_kb, named in the refusal
};

// The facts of this host (or of a fabricated tree below `root`): page size, /proc/buddyinfo,
// /proc/meminfo, /sys/devices/system/cpu/online, and for an unprivileged user
// /proc/sys/kernel/perf_event_mlock_kb, perf_event_paranoid and RLIMIT_MEMLOCK.
PerfBufferHost read_perf_buffer_host(const std::filesystem::path& root = "/");

// The pages per CPU perf maps for a PERF_MMAP_PAGES value: a page count, or a size with a
// B/K/M/G suffix rounded up to whole pages; then rounded up to a power of two as perf does. 0
// keeps perf's default. Error: the text that ends planning.
std::expected<uint64_t, std::string> perf_buffer_pages(std::string_view value, uint64_t page_size);

// PERF_MMAP_PAGES, when set, adds "-m VALUE" to the recording prefix (before "-o") and to the
// trace information's "prefix"; unset or empty changes nothing. The value must be a page count or
// a size with a B/K/M/G suffix (perf record -m), and perf must be able to honour it on `host`
// (the real host when null) for the traced CPUs: within the kernel's ring-buffer limit, the
// host's memory and, unprivileged, perf_event_mlock_kb. Error: the text that ends planning,
// naming the limit.
std::expected<void, std::string> apply_perf_buffer_size(const shared::EnvMap& env,
                                                        HistoricalTracePlan& plan,
                                                        const PerfBufferHost* host = nullptr);

}  // namespace tarnwell::runner_impl
