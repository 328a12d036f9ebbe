/*
 * Validates a trace configuration using the same checks as historical planning. Instead of
 * stopping at the first failure it records coded errors, and it always produces a manifest
 * document. build_trace_manifest_for_cli runs numbered stages, each only while no error has been
 * recorded, then fills ManifestInputs and appends the verdict. trace_validate_json composes the
 * environment first. If that fails it writes a minimal manifest with exit code 2; otherwise it
 * prints the document and returns 0 or 1.
 */
#include "runner_impl/trace_validate.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runner_impl/app_tool_args.hpp"
#include "runner_impl/env_compose.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

// Holds {code, message} objects in the order they were added. The array is copied as-is into the
// document's "errors".
struct ErrorList {
  nlohmann::json entries = nlohmann::json::array();

  void add(std::string_view code, std::string_view message) {
    entries.push_back({{"code", code}, {"message", message}});
  }
  bool empty() const { return entries.empty(); }
};

std::string join_names(const std::vector<std::string>& names, std::string_view sep) {
  return fmt::format("{}", fmt::join(names, sep));
}

void log_items(const shared::MessageSink& sink, std::string_view header,
               const std::vector<std::string>& names) {
  sink(header);
  for (const auto& n : names)
    sink("  - " + n);
}

// The command member with both argv lists empty, because validation runs no command.
nlohmann::json empty_command() {
  return {{"full_command_argv", nlohmann::json::array()},
          {"perf_prefix_argv", nlohmann::json::array()}};
}

// "ok" is true exactly when no error was recorded. "errors" is added only on failure, so a passing
// document has no such key.
void add_verdict(nlohmann::json& doc, const ErrorList& errors, int32_t status) {
  doc["ok"] = errors.empty();
  doc["exit_code"] = status;
  if (!errors.empty())
    doc["errors"] = errors.entries;
}

}  // namespace

std::pair<nlohmann::json, int32_t> build_trace_manifest_for_cli(const TraceConfig& config,
                                                                const Clock& clock,
                                                                const SystemProbe& system,
                                                                PerfProbe& perf,
                                                                const shared::MessageSink& sink) {
  ErrorList errors;

  // 1. Resolution; any error leaves it absent and stops the checks before perf is run.
  TraceProfileResolution resolution = resolve_profile(config);
  const bool resolved = resolution.errors.empty();
  for (const auto& e : resolution.errors) {
    sink("ERROR: " + e);
    errors.add("E_PROFILE_RESOLUTION", e);
  }
  // On failure the partial resolution is replaced by an empty one, so the document lists no
  // tracepoints or add-ons and leaves profile and tier absent.
  if (!resolved)
    resolution = TraceProfileResolution{};

  // 2. Tracepoints, whatever the trace mode.
  MissingEvaluation missing;
  // Every later stage runs only while errors is empty. This stage can itself add two errors:
  // missing required tracepoints and, under strict, missing best-effort ones.
  if (errors.empty()) {
    missing = evaluate_missing(resolution.required, resolution.best_effort, config.strict,
                               [&](const std::vector<std::string>& names) {
                                 return missing_tracepoints(names, perf, sink);
                               });
    if (!missing.missing_required.empty()) {
      log_items(sink, "ERROR: Missing required tracepoints:", missing.missing_required);
      errors.add("E_MISSING_REQUIRED_TRACEPOINTS",
                 "Missing required tracepoints: " + join_names(missing.missing_required, ", "));
    }
    if (!missing.missing_best_effort.empty()) {
      if (config.strict) {
        log_items(sink, "ERROR: Missing best-effort tracepoints (strict mode enabled):",
                  missing.missing_best_effort);
        errors.add("E_MISSING_BEST_EFFORT_STRICT",
                   "Missing best-effort tracepoints (strict): " +
                       join_names(missing.missing_best_effort, ", "));
      } else {
        log_items(sink, "WARNING: Dropping missing best-effort tracepoints:",
                  missing.missing_best_effort);
      }
    }
  }

  // 3. Trace mode.
  std::optional<TraceMode> mode;
  if (errors.empty()) {
    auto m = normalize_trace_mode(config.trace_mode);
    if (m) {
      mode = *m;
    } else {
      sink("ERROR: " + m.error().display());
      errors.add("E_INVALID_TRACE_MODE", m.error().display());
    }
  }

  // 4. Userspace event list; the call-graph text is recorded, never examined.
  std::vector<std::string> user_events;
  if (errors.empty()) {
    const std::vector<std::string> probes = parse_csv(config.perf_probes);
    const std::string user_event(shared::trim_white_space(config.perf_user_event));
    std::optional<TraceContractError> failure;
    // Os mode rejects any userspace event or probe. Other modes take the configured event, or else
    // cycles, or else cpu-clock (each checked against perf), and then append the probes.
    if (*mode == TraceMode::Os) {
      if (!user_event.empty() || !probes.empty()) {
        failure = TraceContractError{TraceContractError::Kind::UserspaceRequiresMode, ""};
      }
    } else {
      if (!user_event.empty()) {
        user_events.push_back(user_event);
      } else if (missing_perf_events({"cycles"}, perf, sink).empty()) {
        user_events.push_back("cycles");
      } else if (missing_perf_events({"cpu-clock"}, perf, sink).empty()) {
        user_events.push_back("cpu-clock");
      }
      user_events.insert(user_events.end(), probes.begin(), probes.end());
      // Only User mode demands at least one event. In the other modes, with no default event
      // available and no probes, the list stays empty and validation can still pass.
      if (*mode == TraceMode::User && user_events.empty()) {
        failure = TraceContractError{TraceContractError::Kind::UserModeRequiresEvents, ""};
      }
    }
    if (failure) {
      sink("ERROR: " + failure->display());
      errors.add("E_USERSPACE_CONFIG", failure->display());
      user_events.clear();
    }
  }

  // 5. Userspace availability.
  if (errors.empty() && !user_events.empty()) {
    // The configured event was not probed in stage 4, so it is verified here, together with every
    // probe.
    auto absent = missing_perf_events(user_events, perf, sink);
    if (!absent.empty()) {
      log_items(sink, "ERROR: Missing perf userspace events/probes:", absent);
      errors.add("E_MISSING_USERSPACE_EVENTS",
                 "Missing perf userspace events/probes: " + join_names(absent, ", "));
    }
  }

  // 6. Verdict.
  const int32_t status = errors.empty() ? 0 : 1;
  std::vector<std::string> final_events;
  // On failure the raw configured text is kept, since `mode` may be unset.
  std::string trace_mode_text = config.trace_mode;
  if (errors.empty()) {
    final_events = compose_final_events(*mode, missing.enabled, user_events);
    trace_mode_text = std::string(trace_mode_name(*mode));
  }

  // 7. Document.
  ManifestInputs inputs;
  inputs.mode = "validate";
  inputs.trace_mode = trace_mode_text;
  // Profile and tier are filled only when resolution succeeded; otherwise they stay absent.
  if (resolved) {
    inputs.profile = resolution.profile;
    inputs.tier = resolution.tier;
  }
  inputs.addons = resolution.addons;
  inputs.strict = config.strict;
  inputs.events_override_raw = config.events_raw;
  inputs.user_event = config.perf_user_event;
  inputs.callgraph = config.perf_callgraph;
  inputs.probes = config.perf_probes;
  inputs.required = resolution.required;
  inputs.best_effort = resolution.best_effort;
  inputs.enabled_tracepoints = missing.enabled;
  inputs.final_events = final_events;
  inputs.missing_required = missing.missing_required;
  inputs.missing_best_effort = missing.missing_best_effort;
  inputs.artifacts = nlohmann::json::object();
  inputs.command = empty_command();
  nlohmann::json doc = build_trace_manifest_payload(clock, system, inputs);
  add_verdict(doc, errors, status);
  return {std::move(doc), status};
}

int32_t trace_validate_json(const TraceCliArgs& cli, const shared::EnvMap& process_env,
                            const Clock& clock, const SystemProbe& system, PerfProbe& perf,
                            const ByteWriter& out, const ByteWriter& err) {
  // Diagnostics go to err, one line per message. Only the JSON document is written to out.
  const shared::MessageSink sink = [&](std::string_view line) { err(std::string(line) + "\n"); };
  ToolArgs options;
  options.penv = cli.penv;
  // Defaults are built using only penv from the CLI. Process-environment overrides are then
  // applied through the allowlist derived from those defaults.
  shared::EnvMap env = build_environment_defaults(options, {});
  const EnvAllowList allowlist = build_env_allowlist(env);
  auto composed = apply_process_env_overrides(env, allowlist, cli.penv, process_env, sink);
  if (!composed) {
    err("ERROR: " + composed.error() + "\n");
    // The fallback document uses fixed values (trace mode "os", callgraph "off") and leaves
    // everything else at its default.
    ManifestInputs inputs;
    inputs.mode = "validate";
    inputs.trace_mode = "os";
    inputs.callgraph = "off";
    inputs.artifacts = nlohmann::json::object();
    inputs.command = empty_command();
    nlohmann::json doc = build_trace_manifest_payload(clock, system, inputs);
    ErrorList errors;
    errors.add("E_CONFIG_ERROR", composed.error());
    add_verdict(doc, errors, 2);
    out(shared::to_pretty_json(doc) + "\n");
    return 2;
  }
  // Precedence is applied only after composition succeeds. The config here reads `cli` as well as
  // `env`, whereas planning passes empty CLI arguments.
  env = normalize_and_apply_precedence(std::move(*composed), options, sink);
  const TraceConfig config = parse_cli_and_env(cli, env);
  auto [doc, status] = build_trace_manifest_for_cli(config, clock, system, perf, sink);
  out(shared::to_pretty_json(doc) + "\n");
  return status;
}

}  // namespace tarnwell::runner_impl
