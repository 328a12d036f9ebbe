#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runner_impl/cpu_residency.hpp"
#include "runner_impl/run_writes.hpp"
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
// sampler, logs the summary and the warnings, and writes <analysis>/cpu-residency.json.
class ResidencyWatch {
 public:
  // Watches the descendants of `ancestor` (this process) through `proc_root`.
  ResidencyWatch(const shared::EnvMap& env, const shared::MessageSink& log,
                 std::filesystem::path proc_root = "/proc", pid_t ancestor = -1);
  void finish(const shared::CpuSet& load, const shared::CpuSet& measurement,
              const std::string& analysis_dir, const shared::MessageSink& log,
              RunWrites* writes = nullptr);

 private:
  std::unique_ptr<CpuResidencySampler> m_sampler;
};

// After a traced run: one WARNING when perf reported lost samples or chunks in the tool's output
// (the log from `output_offset`).
void report_perf_loss(const std::string& log_file, uint64_t output_offset,
                      const shared::MessageSink& log);

}  // namespace tarnwell::runner_impl
