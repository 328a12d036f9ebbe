#pragma once

#include <cstdint>
#include <expected>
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

// PERF_MMAP_PAGES, when set, adds "-m VALUE" to the recording prefix (before "-o") and to the
// trace information's "prefix"; unset or empty changes nothing. The value must be a page count or
// a size with a B/K/M/G suffix (perf record -m). Error: the text that ends planning.
std::expected<void, std::string> apply_perf_buffer_size(const shared::EnvMap& env,
                                                        HistoricalTracePlan& plan);

}  // namespace tarnwell::runner_impl
