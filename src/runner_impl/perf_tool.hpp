#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// Asks perf which events exist on this host. The production probe runs the real perf; tests and
// the validation command may pass their own.
class PerfProbe {
 public:
  virtual ~PerfProbe() = default;
  // Runs "perf list" followed by `extra_args` (none, or "tracepoint") and returns its standard
  // output, or nullopt when perf cannot be started or fails (the reason has then gone to `sink`).
  virtual std::optional<std::string> perf_list_output(const std::vector<std::string>& extra_args,
                                                      const shared::MessageSink& sink) = 0;
  // True when perf is found on the search path. Probes that do not override this behave as if
  // perf were installed.
  virtual bool perf_on_search_path() { return true; }
};

// The probe that runs perf (or `program`, looked up on the host's search path) through `host`.
class RealPerfProbe final : public PerfProbe {
 public:
  explicit RealPerfProbe(std::string program = "perf", shared::Host& host = shared::real_host())
      : m_program(std::move(program)), m_host(host) {}
  std::optional<std::string> perf_list_output(const std::vector<std::string>& extra_args,
                                              const shared::MessageSink& sink) override;
  bool perf_on_search_path() override;

 private:
  std::string m_program;
  shared::Host& m_host;
};

// The trimmed standard output of "`program` --version"; empty when it cannot be started. The exit
// status is not examined.
std::string perf_version_text(const std::string& program = "perf",
                              shared::Host& host = shared::real_host());

// The names of `names` that do not occur as a substring of `listing`, in input order. Empty names
// are never reported; duplicates are reported as often as they occur. One substring pass over the
// listing per name.
std::vector<std::string> names_missing_from_listing(const std::vector<std::string>& names,
                                                    std::string_view listing);

// Names not available as tracepoints ("perf list tracepoint"). An empty list runs nothing; an
// unavailable listing reports every name missing.
std::vector<std::string> missing_tracepoints(const std::vector<std::string>& names,
                                             PerfProbe& probe, const shared::MessageSink& sink);

// Names not available as perf events (plain "perf list"), with the same rules as
// missing_tracepoints.
std::vector<std::string> missing_perf_events(const std::vector<std::string>& names,
                                             PerfProbe& probe, const shared::MessageSink& sink);

// The recording prefix: perf record -a, "-e EVENT" per non-blank event (trimmed), "-C CPUS" when
// given, "--call-graph MODE" when given, "-o OUTPUT", then "--" after which the tool follows.
std::vector<std::string> build_perf_record_prefix(const std::vector<std::string>& events,
                                                  const std::optional<std::string>& trace_cpus,
                                                  const std::optional<std::string>& callgraph,
                                                  const std::string& output_path);

}  // namespace tarnwell::runner_impl
