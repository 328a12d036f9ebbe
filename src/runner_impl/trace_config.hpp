#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/cpu.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// Which events a historical trace records.
enum class TraceMode { Os, OsUser, User };

// "os", "os+user" or "user".
std::string_view trace_mode_name(TraceMode mode);

// Tracing selection given on a command line; texts that are present and not empty win over the
// environment. `json` and `penv` concern only the trace validation command.
struct TraceCliArgs {
  std::optional<std::string> profile;
  std::optional<std::string> tier;
  std::optional<std::string> addons;
  std::optional<std::string> events;
  bool strict = false;
  bool json = false;
  bool penv = false;
};

// The tracing variables of one run, read but not yet checked.
struct TraceConfig {
  std::string profile;
  std::string tier;
  std::string addons_raw;
  std::vector<std::string> addons;
  std::string events_raw;
  std::vector<std::string> events;
  std::string trace_mode;
  std::string perf_probes;
  std::string perf_user_event;
  std::string perf_callgraph;
  bool strict = false;
};

// The outcome of resolving profile, tier and add-ons. Any entry in `errors` makes it unusable.
struct TraceProfileResolution {
  std::string profile;
  std::string tier;
  std::vector<std::string> requested_addons;
  std::vector<std::string> addons;
  std::vector<std::string> layers;
  std::vector<std::string> required;
  std::vector<std::string> best_effort;
  std::vector<std::string> errors;
};

// A tracing setting that contradicts another or names nothing known.
struct TraceContractError {
  enum class Kind {
    UnknownTraceMode,
    UnknownCallgraph,
    UserspaceRequiresMode,
    UserModeRequiresEvents
  };
  Kind kind = Kind::UnknownTraceMode;
  std::string value;  // the offending text for the two Unknown kinds

  // The message shown to the user, e.g. "Unknown TRACE_MODE: kernel".
  std::string display() const;
  bool operator==(const TraceContractError&) const = default;
};

// Userspace events of a run and the call-graph mode that goes with them.
struct RuntimeUserEvents {
  std::vector<std::string> events;
  std::optional<std::string> callgraph;
  bool operator==(const RuntimeUserEvents&) const = default;
};

// Result of checking a selection against what the host offers.
struct MissingEvaluation {
  std::vector<std::string> missing_required;
  std::vector<std::string> missing_best_effort;
  std::vector<std::string> enabled;
};

// Given names, returns those the host does not offer.
using TracepointProbeFn = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// A built-in profile, tier or add-on as listed by --trace-list.
struct TraceListEntry {
  std::string name;
  std::string description;
};

// Reads the tracing variables of `env`, with the non-empty texts of `cli` taking precedence.
TraceConfig parse_cli_and_env(const TraceCliArgs& cli, const shared::EnvMap& env);

// Comma-separated pieces, trimmed, empty ones dropped; order, case and duplicates kept.
std::vector<std::string> parse_csv(std::string_view text);

// parse_csv with every piece in lower case.
std::vector<std::string> parse_addons(std::string_view text);

// Normalises the profile and tier names of `config` and resolves them with its add-ons and events.
TraceProfileResolution resolve_profile(const TraceConfig& config);

// Resolves already-normalised names against the built-in tables. A non-empty `events` list wins
// outright; otherwise unknown names are collected in `errors`.
TraceProfileResolution resolve_profile_from_registry(std::string_view profile,
                                                     std::string_view tier,
                                                     const std::vector<std::string>& addons,
                                                     const std::vector<std::string>& events);

// Asks `probe` which required and best-effort tracepoints are missing and decides which are
// enabled: not strict, the available best-effort ones join the required ones; strict, they join
// only when nothing at all is missing.
MissingEvaluation evaluate_missing(const std::vector<std::string>& required,
                                   const std::vector<std::string>& best_effort, bool strict,
                                   const TracepointProbeFn& probe);

// "os" when absent or empty; otherwise the trimmed, lower-cased text must name a mode (a text of
// blanks only trims to the empty name, which names none).
std::expected<TraceMode, TraceContractError> normalize_trace_mode(
    std::optional<std::string_view> text);

// The userspace events (user event first, then the probes) and call-graph mode for `mode`.
std::expected<RuntimeUserEvents, TraceContractError> build_runtime_user_events(
    TraceMode mode, std::string_view user_event, std::string_view callgraph,
    std::string_view probes);

// The events perf records: tracepoints, userspace events or both, by mode.
std::vector<std::string> compose_final_events(TraceMode mode,
                                              const std::vector<std::string>& enabled_tracepoints,
                                              const std::vector<std::string>& user_events);

// The CPUs a trace covers: the union of both sets, which must not be empty.
std::expected<shared::CpuSet, std::string> resolve_trace_cpus(
    const std::vector<int32_t>& load_cpus, const std::vector<int32_t>& measurement_cpus);

// EXTRA_ARGS split into words by POSIX-shell rules; the error is the splitter's message.
std::expected<std::vector<std::string>, std::string> parse_extra_args(std::string_view text);

// The built-in tables, in their fixed order.
std::vector<TraceListEntry> list_profiles();
std::vector<TraceListEntry> list_tiers();
// Add-ons of `profile`; only "generic" has any.
std::vector<TraceListEntry> list_addons(std::string_view profile);

// The --trace-list text: one string per line, without line feeds.
std::vector<std::string> trace_list_lines();

}  // namespace tarnwell::runner_impl
