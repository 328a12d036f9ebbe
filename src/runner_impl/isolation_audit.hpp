#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/cpu.hpp"

namespace tarnwell::runner_impl {

// How much a finding threatens the measurement. Critical: the measurement CPUs share their
// cycles with the loads (overlapping sets, an SMT sibling running load), or the measurement
// cannot get real-time priority at all (a cpu cgroup without a real-time budget). Warning: the host
// will disturb them (not isolated, IRQs, frequency, idle, RT throttling). Info: tuning that helps.
enum class AuditSeverity { Info, Warning, Critical };

// "info", "warning" or "critical".
std::string_view severity_name(AuditSeverity severity);

// One thing on the host that would disturb the measurement CPUs.
struct AuditFinding {
  std::string check;  // stable id, e.g. "irq_affinity"
  AuditSeverity severity = AuditSeverity::Warning;
  shared::CpuSet cpus;  // the measurement CPUs concerned
  std::string source;   // the host file (as seen on the host, without the audit root)
  std::string message;  // one line naming the CPUs
  std::string remedy;   // a short fix
};

// The facts read (as a JSON object, members in reading order) and the findings, in check order.
struct AuditReport {
  nlohmann::ordered_json facts;
  std::vector<AuditFinding> findings;
};

// Audits the measurement CPUs against the host whose /proc and /sys live under `root` ("/" for
// this host): PREEMPT_RT, cgroup v2 isolated cpuset partitions, kernel command line (isolcpus,
// nohz_full, rcu_nocbs, irqaffinity), IRQ routing (effective and configured affinity, managed
// IRQs) and counts, SMT siblings, frequency governor, idle states, RT throttling, the real-time
// budget of this process's cpu cgroup (RT group scheduling), timer migration, the workqueue
// cpumask, unbound kernel threads, the NMI watchdog, and load/measurement overlap. Files that
// cannot be read are recorded as facts ("unavailable") and
// produce no finding. Never fails.
AuditReport run_isolation_audit(const std::filesystem::path& root, const shared::CpuSet& load,
                                const shared::CpuSet& measurement);

// "WARNING: isolation: <message> (<source>)"; "INFO: isolation: ..." for an info finding.
std::string finding_log_line(const AuditFinding& finding);

// True when any finding is critical.
bool has_critical_finding(const AuditReport& report);

// The document written to analysis/isolation-audit.json and printed by the audit-only mode:
// {"version": 1, "cpus": {...}, "facts": {...}, "summary": {...}, "findings": [...]}.
nlohmann::ordered_json audit_report_json(const AuditReport& report, const shared::CpuSet& load,
                                         const shared::CpuSet& measurement);

// The CPUs set in a hexadecimal mask as in /proc/irq/default_smp_affinity ("ff,00000001"; the
// commas separate 32-bit words, the last word holds CPUs 0-31). Nullopt when not a mask.
std::optional<shared::CpuSet> parse_cpu_mask(std::string_view text);

}  // namespace tarnwell::runner_impl
