#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runner_impl/cpu_service.hpp"
#include "runner_impl/runner_registry.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// What the audit-only mode reads besides its arguments; the real host by default.
struct AuditHost {
  std::filesystem::path root = "/";
  CpuReader all_cpus;       // empty: get_all_cpus
  CpuReader isolated_cpus;  // empty: get_isolated_cpus
};

// `tarnwell runner --isolation-audit [--json] [RUNNER] [runner options]`: composes the run's
// environment as a run of RUNNER would (built-in defaults only when no runner is named; --config,
// --penv and the other runner options apply), partitions the CPUs, audits the measurement CPUs
// and prints the findings (text, or the isolation-audit.json document with `json`) on `out`.
// Nothing runs and nothing is written. Messages of configuration and partitioning go to `err`.
// Status: 0 no findings, 1 findings, 2 configuration or partition error or unknown runner.
int32_t run_isolation_audit_only(const std::optional<std::string>& runner,
                                 const std::vector<std::string>& runner_args, bool penv, bool json,
                                 const RunnerRegistry& registry, const shared::EnvMap& env,
                                 std::ostream& out, std::ostream& err, const AuditHost& host = {});

}  // namespace tarnwell::runner_impl
