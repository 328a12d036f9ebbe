#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runner_impl/artifact_baseline.hpp"
#include "runner_impl/perf_tool.hpp"
#include "runner_impl/plans.hpp"
#include "runner_impl/runner_definition.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl {

// One per run: the runner name, the analysis directory, and the hint-trace file name once hint
// arguments have been built.
struct TraceCollection {
  std::string name;
  std::string dir;
  std::optional<std::string> hint_file;
};

// The historical-tracing outcome of planning: the trace-information map (16 keys, for the
// manifest and results copying) and the decision consumed by the command plan.
struct HistoricalTracePlan {
  TraceInfoMap trace_info;
  HistoricalConf conf;
};

// The trace-information map of a run without historical tracing.
TraceInfoMap disabled_trace_info();

// Plans historical tracing from SET_HIST_TRACE and the tracing variables of `env`: resolves the
// selection, checks it against `probe`, logs every decision through `log` and builds the perf
// prefix. Disabled tracing yields the disabled map and logs nothing. Error: the text that ends
// the run (the explanatory lines have been logged).
std::expected<HistoricalTracePlan, std::string> resolve_hist_conf_from_inputs(
    const shared::EnvMap& env, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus, const TraceCollection& collection,
    PerfProbe& probe, const shared::MessageSink& log);

// "cycles" when plain "perf list" shows it, else "cpu-clock" (logged as a fallback); error when
// neither is listed or the listing fails.
std::expected<std::string, std::string> select_perf_user_event(const shared::MessageSink& log,
                                                               PerfProbe& probe);

// The recording prefix for `backend` (only "perf" is supported) writing to the collection's
// trace data path.
std::expected<std::vector<std::string>, std::string> build_historical_wrapper(
    const TraceCollection& collection, const std::vector<std::string>& events,
    const std::string& backend, const std::optional<std::string>& trace_cpus,
    const std::optional<std::string>& callgraph);

// `dir`/historical-trace-<name>.data.
std::string get_historical_artifact_path(const TraceCollection& collection);

// The extra tool arguments for hint tracing (none unless SET_HINT_TRACE is "y"). The module is
// the definition's active trace module, the threshold THRESHOLD; `provider` may be empty. A
// failure is logged and returned.
std::expected<std::vector<std::string>, shared::TraceConfigError> build_hint_trace_args_standalone(
    const shared::EnvMap& env, const RunnerDefinition& definition, TraceCollection& collection,
    const HintProviderHook& provider, const shared::MessageSink& log);

// Records hint-trace-<name>-<module>.dat in the collection and asks `provider` for the arguments
// that make the tool write it. Disabled: no arguments.
std::expected<std::vector<std::string>, std::string> build_hint_args(
    TraceCollection& collection, bool enabled, const std::optional<std::string>& trace_module,
    const std::string& threshold, const HintProviderHook& provider);

// After the tool ran: copies the recorded hint file (relative to the working directory) into
// the analysis directory, reporting the outcome on `log`. Never fails. With a `baseline`, a file
// the tool did not create or change (an earlier run's) is left in place with a warning and counts
// as not produced.
void collect_hint_trace(const TraceCollection& collection, const shared::MessageSink& log,
                        const ArtifactBaseline* baseline = nullptr);

}  // namespace tarnwell::runner_impl
