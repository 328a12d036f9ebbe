#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runner_impl/cpu_residency.hpp"
#include "runner_impl/run_writes.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/cpu.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// The isolation audit of a run, before anything executes, when ISOLATION_AUDIT is "y": every
// finding is logged as one "WARNING: isolation: ..." line and all of them go to
// <analysis>/isolation-audit.json. With ISOLATION_AUDIT_STRICT "y" and a critical finding the run
// ends: the result is the status (2); otherwise nullopt and the run goes on. `host_root` is where
// /proc and /sys are read ("/" on this host). A report that cannot be written is recorded in
// `writes`, when given.
std::optional<int32_t> audit_isolation_before_run(
    const shared::EnvMap& env, const shared::CpuSet& load, const shared::CpuSet& measurement,
    const std::string& analysis_dir, const shared::MessageSink& log,
    const std::filesystem::path& host_root = "/", RunWrites* writes = nullptr);

// Samples on which CPUs the tool's threads run while it runs (CPU_RESIDENCY_HZ per second; 0
// turns it off). Constructed just before the tool starts; `finish` after it ended stops the
// sampler, logs the summary and the warnings, and writes <analysis>/cpu-residency.json;
// `final_status` at the very end applies CPU_RESIDENCY_STRICT.
class ResidencyWatch {
 public:
  // Watches `ancestor` (this process) and its descendants through `proc_root`.
  ResidencyWatch(const shared::EnvMap& env, const shared::MessageSink& log,
                 std::filesystem::path proc_root = "/proc", pid_t ancestor = -1);
  void finish(const shared::CpuSet& load, const shared::CpuSet& measurement,
              const std::string& analysis_dir, const shared::MessageSink& log,
              RunWrites* writes = nullptr);
  // The run's status once everything else is done: with CPU_RESIDENCY_STRICT "y" and a load or
  // helper thread seen on a measurement-only CPU, an ERROR line and 2, unless the run was
  // interrupted (`interrupted_by` not 0: its 128 + n stands); otherwise `run_status`.
  int32_t final_status(int32_t run_status, int interrupted_by,
                       const shared::MessageSink& log) const;

  // For tests: the sampler, before `finish`.
  CpuResidencySampler* sampler() { return m_sampler.get(); }

 private:
  std::unique_ptr<CpuResidencySampler> m_sampler;
  bool m_strict = false;
  shared::CpuSet m_violations;
};

// After a traced run: one WARNING when perf reported lost samples or chunks in the tool's output
// (the log from `output_offset`).
void report_perf_loss(const std::string& log_file, uint64_t output_offset,
                      const shared::MessageSink& log);

// After a traced run whose data file is there and this run's: the file must hold a usable trace
// (a complete header and at least one sample). When it does not: "WARNING: historical trace
// {path} is unusable: {cause}" and "ERROR: Historical artifact unusable at {path}" are logged and
// the error is that text without "ERROR: ". `interrupted_by` (the signal that interrupted the
// run, 0 for none) and PERF_MMAP_PAGES complete the cause. Tracing off, PLAN_ONLY or no file:
// nothing to check.
std::expected<void, std::string> check_historical_trace(const shared::EnvMap& env,
                                                        const TraceInfoMap& trace_info,
                                                        int interrupted_by,
                                                        const shared::MessageSink& log);

}  // namespace tarnwell::runner_impl
