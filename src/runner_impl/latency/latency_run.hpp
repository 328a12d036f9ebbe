#pragma once

#include <cstdint>
#include <string>

#include "runner_impl/latency/latency_record.hpp"
#include "runner_impl/runner_context.hpp"

namespace tarnwell::runner_impl::latency {

// Where a run's measurement tool leaves its results, relative to the data directory.
inline constexpr const char* k_cyclictest_json = "cyclictest.json";
inline constexpr const char* k_cyclictest_hist = "cyclictest-hist.txt";
inline constexpr const char* k_oslat_json = "oslat.json";
// rteval's report, in the directory it leaves (staged as rteval_run_results).
inline constexpr const char* k_rteval_summary = "summary.xml";

// Host facts recorded beside the measurements, read under `root` ("/" on a real host).
void fill_host_facts(LatencyRecord& record, const std::string& root);

// After a run that measured: reads the tool's results from the data directory, writes
// analysis/latency.json (and latency-junit.xml when a gate is set), logs one INFO line per series,
// and returns the run's status, 10 when a gate fails (or cannot be decided under LATENCY_STRICT=y)
// and `status` was 0. A run without results returns `status` unchanged.
int32_t finish_latency_record(const RunnerContext& ctx, const std::string& plan_fingerprint,
                              int32_t status);

}  // namespace tarnwell::runner_impl::latency
