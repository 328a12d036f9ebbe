/*
 * Turns the environment's tracing settings into a historical-tracing plan, and builds and later
 * collects the hint-trace file. resolve_hist_conf_from_inputs runs its checks in a fixed order:
 * profile resolution, trace CPUs, perf presence, tracepoint availability, trace mode, then
 * userspace events. It logs and returns at the first failure. On success it builds the perf record
 * prefix and fills both the 16-key trace-information map and the HistoricalConf with the same
 * artifact path, events and CPUs. Hint tracing works in two phases: build_hint_args records the
 * hint file name in the TraceCollection, and collect_hint_trace later reads that name to copy the
 * file, so both calls must see the same collection.
 */
#include "runner_impl/trace_plan.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner_impl/trace_config.hpp"
#include "shared/env.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

// Used both in the summary log line and as the map's "reason" value, so the two always read the
// same.
constexpr std::string_view k_reason = "perf required (perf-only backend)";

// Whitespace-only text counts as blank, so a user event of "  " still triggers automatic event
// selection.
bool is_blank(std::string_view s) {
  return shared::trim_white_space(s).empty();
}

// Indents each name under a header line that the caller has already logged.
void log_items(const shared::MessageSink& log, const std::vector<std::string>& names) {
  for (const auto& name : names)
    log(fmt::format("  - {}", name));
}

// Example: {"a","b"} gives "a,b", while an empty list gives `empty` unchanged, e.g. "(none)".
std::string joined_or(const std::vector<std::string>& items, std::string_view empty) {
  return items.empty() ? std::string(empty) : fmt::format("{}", fmt::join(items, ","));
}

}  // namespace

// The key set and order must match the enabled map built at the end of
// resolve_hist_conf_from_inputs. Null marks values that only exist when tracing is on, and every
// list-valued key holds an empty array.
TraceInfoMap disabled_trace_info() {
  const auto empty = nlohmann::json::array();
  return {
      {"artifact_path", nullptr},
      {"backend", nullptr},
      {"enabled", false},
      {"events", empty},
      {"events_override_raw", ""},
      {"prefix", empty},
      {"reason", ""},
      {"trace_addons", empty},
      {"trace_cpus", ""},
      {"trace_profile", nullptr},
      {"trace_strict", false},
      {"trace_tier", nullptr},
      {"tracepoints_best_effort", empty},
      {"tracepoints_dropped", empty},
      {"tracepoints_missing_required", empty},
      {"tracepoints_required", empty},
  };
}

std::expected<HistoricalTracePlan, std::string> resolve_hist_conf_from_inputs(
    const shared::EnvMap& env, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus, const TraceCollection& collection,
    PerfProbe& probe, const shared::MessageSink& log) {
  // Any SET_HIST_TRACE value that env_flag does not accept leaves tracing disabled, and nothing is
  // logged.
  if (!shared::env_flag(env, "SET_HIST_TRACE"))
    return HistoricalTracePlan{disabled_trace_info(), HistoricalConf{}};

  // The CLI arguments are empty here, so every setting comes from `env`.
  const TraceConfig config = parse_cli_and_env(TraceCliArgs{}, env);
  const TraceProfileResolution resolution = resolve_profile(config);
  // Every resolution error is logged, but the caller receives only one generic text.
  if (!resolution.errors.empty()) {
    for (const auto& error : resolution.errors)
      log(fmt::format("ERROR: {}", error));
    return std::unexpected(std::string("Trace profile resolution failed"));
  }

  const auto cpus = resolve_trace_cpus(load_cpus, measurement_cpus);
  if (!cpus) {
    log(fmt::format("ERROR: {}", cpus.error()));
    return std::unexpected(cpus.error());
  }
  // This may be empty, in which case the summary log prints "(unspecified)".
  const std::string trace_cpus = cpus_to_arg(*cpus);

  // perf presence is checked only after profile and CPU checks pass, so those errors are still
  // reported on hosts without perf.
  if (!probe.perf_on_search_path()) {
    log("ERROR: perf is required for historical tracing, but was not found in PATH.");
    log("Hint: install perf and ensure tracepoint events are available; check "
        "kernel.perf_event_paranoid.");
    return std::unexpected(std::string("perf is required for historical tracing"));
  }
  const std::string backend = "perf";

  // The lambda lets evaluate_missing ask the probe about the names it chooses. The result splits
  // into missing required names, missing best-effort names and the enabled list.
  const auto evaluation =
      evaluate_missing(resolution.required, resolution.best_effort, config.strict,
                       [&](const std::vector<std::string>& names) {
                         return missing_tracepoints(names, probe, log);
                       });
  // Missing required tracepoints fail whatever the strict setting is. Missing best-effort ones
  // fail only under strict; otherwise they are dropped with a warning and recorded as
  // "tracepoints_dropped".
  if (!evaluation.missing_required.empty()) {
    log("ERROR: Missing required tracepoint events:");
    log_items(log, evaluation.missing_required);
    log("Hint: run `perf list tracepoint` to confirm event availability on this kernel.");
    return std::unexpected(std::string("Missing required tracepoint events"));
  }
  if (!evaluation.missing_best_effort.empty()) {
    if (config.strict) {
      log("ERROR: Missing best-effort tracepoints (strict mode enabled):");
      log_items(log, evaluation.missing_best_effort);
      return std::unexpected(std::string("Missing best-effort tracepoints (strict mode)"));
    }
    log("WARNING: Dropping missing best-effort tracepoints:");
    log_items(log, evaluation.missing_best_effort);
  }

  // An invalid mode is reported only when every tracepoint check has passed.
  const auto mode = normalize_trace_mode(config.trace_mode);
  if (!mode) {
    log(fmt::format("ERROR: {}", mode.error().display()));
    return std::unexpected(mode.error().display());
  }

  std::string user_event = config.perf_user_event;
  // In any mode except Os, a blank configured event is replaced by probing perf list, preferring
  // cycles and falling back to cpu-clock. Os mode keeps the configured text as it is.
  if (*mode != TraceMode::Os && is_blank(user_event)) {
    auto chosen = select_perf_user_event(log, probe);
    if (!chosen)
      return std::unexpected(chosen.error());
    user_event = *chosen;
  }
  const auto user =
      build_runtime_user_events(*mode, user_event, config.perf_callgraph, config.perf_probes);
  if (!user) {
    log(fmt::format("ERROR: {}", user.error().display()));
    return std::unexpected(user.error().display());
  }

  // The final list is composed before the userspace check but is only used after that check
  // passes. The check runs only when there are userspace events.
  const auto final_events = compose_final_events(*mode, evaluation.enabled, user->events);
  if (!user->events.empty()) {
    const auto missing = missing_perf_events(user->events, probe, log);
    if (!missing.empty()) {
      log("ERROR: Missing/invalid perf userspace events/probes:");
      log_items(log, missing);
      log("Hint: run `perf list` to confirm event availability on this kernel.");
      return std::unexpected(std::string("Missing perf userspace events/probes"));
    }
  }

  // This is the perf record command line that wraps the tool. It writes to the same path that
  // get_historical_artifact_path returns and that the map records as "artifact_path".
  auto prefix =
      build_historical_wrapper(collection, final_events, backend, trace_cpus, user->callgraph);
  if (!prefix) {
    log(fmt::format("ERROR: {}", prefix.error()));
    return std::unexpected(prefix.error());
  }
  const std::string artifact_path = get_historical_artifact_path(collection);

  // Summary lines are logged only after every check has passed, so a failed plan never logs a
  // selected backend.
  log(fmt::format("Selected historical tracing backend: {} (reason={})", backend, k_reason));
  log(fmt::format("Historical tracing events: {}", joined_or(final_events, "(none)")));
  log(fmt::format("Historical tracing profile: {}", resolution.profile));
  log(fmt::format("Historical tracing tier: {}", resolution.tier));
  if (!resolution.addons.empty())
    log(fmt::format("Historical tracing add-ons: {}", fmt::join(resolution.addons, ",")));
  if (!config.events.empty())
    log("Historical tracing selection: explicit EVENTS override");
  log(fmt::format("Historical tracing mode: {}", trace_mode_name(*mode)));
  if (!user->events.empty()) {
    log(fmt::format("Userspace profiling events: {}", fmt::join(user->events, ",")));
    if (user->callgraph)
      log(fmt::format("Userspace callgraph: {}", *user->callgraph));
  }
  log(fmt::format("Historical tracing trace CPUs (-C): {}",
                  trace_cpus.empty() ? std::string("(unspecified)") : trace_cpus));

  // Keys and order mirror disabled_trace_info. "tracepoints_missing_required" is always empty
  // here, because any missing required event returned earlier.
  HistoricalTracePlan plan;
  plan.trace_info = {
      {"artifact_path", artifact_path},
      {"backend", backend},
      {"enabled", true},
      {"events", final_events},
      {"events_override_raw", config.events_raw},
      {"prefix", *prefix},
      {"reason", k_reason},
      {"trace_addons", resolution.addons},
      {"trace_cpus", trace_cpus},
      {"trace_profile", resolution.profile},
      {"trace_strict", config.strict},
      {"trace_tier", resolution.tier},
      {"tracepoints_best_effort", resolution.best_effort},
      {"tracepoints_dropped", evaluation.missing_best_effort},
      {"tracepoints_missing_required", nlohmann::json::array()},
      {"tracepoints_required", resolution.required},
  };
  // The prefix is moved only after the map has built its JSON value from it, so the map keeps its
  // own copy.
  plan.conf.prefix = std::move(*prefix);
  plan.conf.events = final_events;
  plan.conf.backend = backend;
  plan.conf.artifact_path = artifact_path;
  plan.conf.trace_cpus = trace_cpus;
  plan.conf.enabled = true;
  return plan;
}

// The test is a substring search over the whole plain perf list output, not a match per listed
// event.
std::expected<std::string, std::string> select_perf_user_event(const shared::MessageSink& log,
                                                               PerfProbe& probe) {
  const auto listing = probe.perf_list_output({}, log);
  if (!listing)
    return std::unexpected(std::string("perf list failed"));
  if (listing->find("cycles") != std::string::npos)
    return std::string("cycles");
  if (listing->find("cpu-clock") != std::string::npos) {
    log("INFO: cycles not available; falling back to cpu-clock for userspace profiling.");
    return std::string("cpu-clock");
  }
  log("ERROR: Neither cycles nor cpu-clock are available for userspace profiling.");
  return std::unexpected(
      std::string("Neither cycles nor cpu-clock are available for userspace profiling"));
}

std::expected<std::vector<std::string>, std::string> build_historical_wrapper(
    const TraceCollection& collection, const std::vector<std::string>& events,
    const std::string& backend, const std::optional<std::string>& trace_cpus,
    const std::optional<std::string>& callgraph) {
  // The backend is checked first, so an unknown backend never reaches prefix construction.
  if (backend != "perf")
    return std::unexpected(fmt::format("Unsupported trace backend: {}", backend));
  return build_perf_record_prefix(events, trace_cpus, callgraph,
                                  get_historical_artifact_path(collection));
}

// Example: dir "out" and name "bench" give "out/historical-trace-bench.data".
std::string get_historical_artifact_path(const TraceCollection& collection) {
  return (std::filesystem::path(collection.dir) /
          fmt::format("historical-trace-{}.data", collection.name))
      .string();
}

std::expected<std::vector<std::string>, shared::TraceConfigError> build_hint_trace_args_standalone(
    const shared::EnvMap& env, const RunnerDefinition& definition, TraceCollection& collection,
    const HintProviderHook& provider, const shared::MessageSink& log) {
  // Only env_flag decides on SET_HINT_TRACE. build_hint_args is then called with enabled true, and
  // an absent THRESHOLD is passed as an empty string. The collection's hint_file is set as a side
  // effect.
  if (!shared::env_flag(env, "SET_HINT_TRACE"))
    return std::vector<std::string>{};
  auto args = build_hint_args(collection, true, definition.get_active_trace_module(env),
                              shared::env_or(env, "THRESHOLD", ""), provider);
  if (!args) {
    // The error is logged once here and then wrapped in TraceConfigError for the caller.
    log(args.error());
    return std::unexpected(shared::TraceConfigError(args.error()));
  }
  return std::move(*args);
}

std::expected<std::vector<std::string>, std::string> build_hint_args(
    TraceCollection& collection, bool enabled, const std::optional<std::string>& trace_module,
    const std::string& threshold, const HintProviderHook& provider) {
  if (!enabled)
    return std::vector<std::string>{};
  if (!trace_module)
    return std::unexpected(
        std::string("Hint tracing requested but no active trace module was provided."));
  // The module comes from the environment and becomes part of a file name the tool writes and
  // this program later copies: it must not reach outside the working directory.
  if (trace_module->find('/') != std::string::npos || trace_module->find('\0') != std::string::npos)
    return std::unexpected(
        fmt::format("Invalid trace module for hint tracing: '{}'", *trace_module));
  // Example: name "bench" and module "mod" give "hint-trace-bench-mod.dat". The name is stored
  // before the provider runs, so it stays set even when this call then fails.
  const std::string file = fmt::format("hint-trace-{}-{}.dat", collection.name, *trace_module);
  collection.hint_file = file;
  std::vector<std::string> args;
  // No provider and a provider that returns no arguments lead to the same "not supported" error.
  if (provider)
    args = provider(*trace_module, threshold, file);
  if (args.empty())
    return std::unexpected(fmt::format("Hint tracing is not currently supported for {}/{}.",
                                       collection.name, *trace_module));
  return args;
}

void collect_hint_trace(const TraceCollection& collection, const shared::MessageSink& log,
                        const ArtifactBaseline* baseline) {
  // With no recorded file name, hint arguments were never built and there is nothing to collect.
  if (!collection.hint_file)
    return;
  const std::filesystem::path source(*collection.hint_file);
  std::error_code ec;
  // An error from exists counts as the file not being produced. ec is then overwritten by
  // create_directories before it is checked.
  bool produced = std::filesystem::exists(source, ec);
  // A stale file is left in place, and only a fresh file is copied.
  if (produced && baseline != nullptr && !baseline->is_fresh(source.string())) {
    log(stale_artifact_warning(source.string()));
    produced = false;
  }
  if (!produced) {
    log("Hint tracing was enabled, but no hint trace file was produced (threshold may not have "
        "been hit).");
    return;
  }
  // Only the file name is kept, so the copy lands directly in the analysis directory.
  const auto destination = std::filesystem::path(collection.dir) / source.filename();
  // The copy is skipped when directory creation fails. Both failures end in the same log line with
  // ec's message, and an existing copy at the destination is overwritten.
  std::filesystem::create_directories(collection.dir, ec);
  if (!ec)
    std::filesystem::copy_file(source, destination,
                               std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    log(fmt::format("Error copying hint trace data: {}", ec.message()));
    return;
  }
  log("HINT TRACE:");
  log(fmt::format("Hint trace copied to: {}", destination.string()));
}

}  // namespace tarnwell::runner_impl
