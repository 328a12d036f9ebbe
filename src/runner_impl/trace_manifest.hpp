#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/artifact_baseline.hpp"
#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// The trace-information map of a run: always the same 16 keys, ordered by key (see
// trace_plan.hpp, which produces it).
using TraceInfoMap = std::map<std::string, nlohmann::json>;

// Current time; replaceable so documents can be produced reproducibly.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds).
  virtual std::string utc_now_rfc3339_z() const = 0;
};

// Facts about the host recorded in manifests; replaceable for tests.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // The kernel release (uname -r); empty when unavailable.
  virtual std::string uname_r() const = 0;
  // The trimmed output of "perf --version"; empty when perf cannot be started.
  virtual std::string perf_version() const = 0;
};

// The host's wall clock.
class RealClock final : public Clock {
 public:
  explicit RealClock(shared::Host& host = shared::real_host()) : m_host(host) {}
  std::string utc_now_rfc3339_z() const override;

 private:
  shared::Host& m_host;
};

// The host's kernel and the perf on its search path.
class RealSystemProbe final : public SystemProbe {
 public:
  explicit RealSystemProbe(shared::Host& host = shared::real_host()) : m_host(host) {}
  std::string uname_r() const override;
  std::string perf_version() const override;

 private:
  shared::Host& m_host;
};

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ"; a negative count gives 1970-01-01T00:00:00Z.
std::string format_utc_rfc3339_z(int64_t seconds_since_epoch);

// Everything a manifest records, one field per member of the document.
struct ManifestInputs {
  std::string mode;  // "run", "validate" or "show"
  std::string trace_mode;
  std::optional<std::string> profile;
  std::optional<std::string> tier;
  std::vector<std::string> addons;
  bool strict = false;
  std::string events_override_raw;
  std::string user_event;
  std::string callgraph;
  std::string probes;
  std::vector<std::string> required;
  std::vector<std::string> best_effort;
  std::vector<std::string> enabled_tracepoints;
  std::vector<std::string> final_events;
  std::string trace_cpus;
  std::vector<std::string> missing_required;
  std::vector<std::string> missing_best_effort;
  std::optional<nlohmann::json> artifacts;  // {} when absent
  std::optional<std::map<std::string, std::string>> extra_environment;
  std::optional<nlohmann::json> command;  // empty argv lists when absent
};

// The manifest object (keys in byte order), with the host facts and time from the probes.
nlohmann::json build_trace_manifest_payload(const Clock& clock, const SystemProbe& system,
                                            const ManifestInputs& inputs);

// SHA-256 of the events joined by single line feeds, as 64 lower-case hexadecimal digits.
std::string resolved_event_list_sha256(const std::vector<std::string>& events);

// Writes `analysis_dir`/trace-metadata.json for a historically traced run (does nothing when the
// map's "enabled" is not true). Error: one message text.
std::expected<void, std::string> write_trace_metadata_explicit(
    const std::string& analysis_dir, const shared::EnvMap& env, const TraceInfoMap& trace_info,
    const std::vector<std::string>& final_argv, const Clock& clock, const SystemProbe& system);

// The embedded JSON Schema of the manifest (2020-12 dialect), parsed once on first use.
const nlohmann::json& trace_manifest_schema();

// The schema's source text.
std::string_view trace_manifest_schema_text();

// Checks `manifest` against the embedded schema; the error is the first failure found.
std::expected<void, std::string> validate_manifest(const nlohmann::json& manifest);

// Checks `value` against one schema node; `path` names the value in messages.
std::expected<void, std::string> validate_node(const nlohmann::json& value,
                                               const nlohmann::json& schema,
                                               const std::string& path);

// True when `value` matches the schema "type" entry `type` (a name or a list of names).
bool type_ok(const nlohmann::json& value, const nlohmann::json& type);

// After a traced run: fails (and logs) when the trace data file named by the map's
// "artifact_path" does not exist, unless tracing was off or PLAN_ONLY is "y". With a `baseline`,
// a file the run did not create or change (an earlier run's, same RUN_ID) is missing too, after
// a warning naming it.
std::expected<void, std::string> enforce_historical_artifact_explicit(
    const shared::EnvMap& env, const shared::MessageSink& log, const TraceInfoMap& trace_info,
    const ArtifactBaseline* baseline = nullptr);

}  // namespace tarnwell::runner_impl
