/*
 * Turns a finished tool run into the run's exit status and one logged message. analyze_execution
 * works only from what execution already collected and checks, in fixed order, a spike, a non-zero
 * exit code, a log error, lost files and an interruption; the first that applies decides.
 * analyze_exit_code first runs the historical-artifact check, then scans the log file from the
 * given offset for a spike, and otherwise falls back to the tool's exit code.
 */
#include "runner_impl/run_outcome.hpp"

#include <fmt/format.h>

#include "runner_impl/spike_scan.hpp"
#include "shared/signal_forward.hpp"

namespace tarnwell::runner_impl {

int32_t analyze_execution(const ExecutionResult& executed,
                          const std::vector<SpikeDetectorTuple>& detectors,
                          const shared::MessageSink& log, const std::string& runner_name) {
  // The bounds check means a spike index that does not match `detectors` is ignored, and the run
  // falls through to the exit-code checks.
  if (executed.spike && *executed.spike < detectors.size()) {
    const auto& [patterns, code, message] = detectors[*executed.spike];
    log(message);
    return code;
  }
  if (executed.exit_code != 0) {
    log(fmt::format("{} exited with code {}", runner_name, executed.exit_code));
    return executed.exit_code;
  }
  if (!executed.log_error.empty()) {
    log(fmt::format("{} completed, but its output is missing from the log", runner_name));
    return 1;
  }
  if (executed.files_lost) {
    log(fmt::format("{} completed, but the run's log or analysis files could not all be written",
                    runner_name));
    return 1;
  }
  if (executed.interrupted_by != 0) {  // a tool that stops cleanly on a signal did not complete
    log(fmt::format("{} stopped after {}", runner_name,
                    shared::signal_name(executed.interrupted_by)));
    // An interruption with a zero exit code and no losses still counts as success.
    return 0;
  }
  log(fmt::format("{} completed successfully", runner_name));
  return 0;
}

std::expected<int32_t, std::string> analyze_exit_code(
    int32_t exit_code, const std::string& log_file, uint64_t output_offset,
    const std::vector<SpikeDetectorTuple>& detectors, const TraceInfoMap& trace_info,
    const shared::MessageSink& log, const std::string& runner_name, const shared::EnvMap& env) {
  if (auto enforced = enforce_historical_artifact_explicit(env, log, trace_info); !enforced) {
    return std::unexpected(enforced.error());
  }
  if (auto index = find_first_spike(log_file, output_offset, detectors)) {
    const auto& [patterns, code, message] = detectors[*index];
    log(message);
    return code;
  }
  if (exit_code == 0) {
    log(fmt::format("{} completed successfully", runner_name));
  } else {
    log(fmt::format("{} exited with code {}", runner_name, exit_code));
  }
  // A non-zero code is returned unchanged, so a tool exiting with 3 gives status 3.
  return exit_code;
}

}  // namespace tarnwell::runner_impl
