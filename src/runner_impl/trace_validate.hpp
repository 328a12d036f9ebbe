#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "runner_impl/perf_tool.hpp"
#include "runner_impl/trace_config.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// Receives bytes for one output stream; write failures are the writer's own business.
using ByteWriter = std::function<void(std::string_view)>;

// Checks the tracing selection that the environment describes against this host, without running
// a workload. Writes the verdict document (a "validate" manifest with "ok", "exit_code" and
// "errors") to `out` and "ERROR:"/"WARNING:" lines to `err`. Returns 0 (valid), 1 (does not work
// here) or 2 (the environment itself is unacceptable).
int32_t trace_validate_json(const TraceCliArgs& cli, const shared::EnvMap& process_env,
                            const Clock& clock, const SystemProbe& system, PerfProbe& perf,
                            const ByteWriter& out, const ByteWriter& err);

// Resolves and checks `config`; every line goes to `sink`. Returns the manifest with its verdict
// members and the status (0 or 1).
std::pair<nlohmann::json, int32_t> build_trace_manifest_for_cli(const TraceConfig& config,
                                                                const Clock& clock,
                                                                const SystemProbe& system,
                                                                PerfProbe& perf,
                                                                const shared::MessageSink& sink);

}  // namespace tarnwell::runner_impl
