#pragma once

// The run's status from what running the tool produced.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "runner_impl/tool_execution.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// Decides the run's status: the historical-trace artifact check (its error is returned as is),
// then the spike scan of the log from `output_offset` (a spike gives the detector's exit code
// whatever the tool returned), else the tool's exit code, each with its logged message.
std::expected<int32_t, std::string> analyze_exit_code(
    int32_t exit_code, const std::string& log_file, uint64_t output_offset,
    const std::vector<SpikeDetectorTuple>& detectors, const TraceInfoMap& trace_info,
    const shared::MessageSink& log, const std::string& runner_name, const shared::EnvMap& env);

// Decides the run's status from what execute_command saw: the spike found in the tool's output
// stream (it gives the detector's exit code whatever the tool returned), else the tool's exit
// code, each with its logged message. A run whose output could not all be written to the log
// fails with 1 unless a spike or a non-zero exit code already decides it. The historical-trace
// artifact is not looked at here: the engine checks it once, before this.
int32_t analyze_execution(const ExecutionResult& executed,
                          const std::vector<SpikeDetectorTuple>& detectors,
                          const shared::MessageSink& log, const std::string& runner_name);

}  // namespace tarnwell::runner_impl
