#pragma once

// Test-only PerfProbe, Clock and SystemProbe: fixed answers, and the perf listings asked for
// recorded.

#include <optional>
#include <string>
#include <vector>

#include "runner_impl/perf_tool.hpp"
#include "runner_impl/trace_manifest.hpp"

namespace tarnwell::testing {

// A perf that answers "perf list tracepoint" and plain "perf list" from fixed listings (nullopt:
// perf cannot be run, said on the sink as the real probe says it) and records the arguments of
// every listing it was asked for.
class FakePerf final : public runner_impl::PerfProbe {
 public:
  std::optional<std::string> tracepoints;
  std::optional<std::string> events;
  bool on_path = true;
  std::string unavailable_line = "ERROR: perf not found while validating events.";
  std::vector<std::vector<std::string>> calls;

  std::optional<std::string> perf_list_output(const std::vector<std::string>& extra_args,
                                              const shared::MessageSink& sink) override {
    calls.push_back(extra_args);
    const auto& listing = extra_args.empty() ? events : tracepoints;
    if (!listing)
      sink(unavailable_line);
    return listing;
  }
  bool perf_on_search_path() override { return on_path; }
};

struct FixedClock final : runner_impl::Clock {
  std::string now = "2026-01-02T03:04:05Z";
  std::string utc_now_rfc3339_z() const override { return now; }
};

struct FixedSystem final : runner_impl::SystemProbe {
  std::string release = "6.1.0-test";
  std::string perf = "perf version 6.1";
  std::string uname_r() const override { return release; }
  std::string perf_version() const override { return perf; }
};

}  // namespace tarnwell::testing
