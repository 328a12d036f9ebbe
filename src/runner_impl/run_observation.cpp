#include "runner_impl/run_observation.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "runner_impl/isolation_audit.hpp"
#include "runner_impl/perf_loss.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/json.hpp"

namespace tarnwell::runner_impl {

namespace {

void write_analysis_json(const std::string& analysis_dir, const char* name,
                         const nlohmann::ordered_json& doc, const shared::MessageSink& log,
                         RunWrites* writes) {
  const std::string path = fmt::format("{}/{}", analysis_dir, name);
  if (auto written = shared::write_file_atomic(path, shared::to_pretty_json(doc) + "\n");
      !written) {
    if (writes == nullptr || writes->record(path, written.error()))
      log(fmt::format("WARNING: could not write {}: {}", path, written.error()));
  }
}

}  // namespace

std::optional<int32_t> audit_isolation_before_run(
    const shared::EnvMap& env, const shared::CpuSet& load, const shared::CpuSet& measurement,
    const std::string& analysis_dir, const shared::MessageSink& log,
    const std::filesystem::path& host_root, RunWrites* writes) {
  if (shared::env_or(env, "ISOLATION_AUDIT", "y") != "y")
    return std::nullopt;
  const AuditReport report = run_isolation_audit(host_root, load, measurement);
  for (const auto& finding : report.findings)
    log(finding_log_line(finding));
  if (report.findings.empty())
    log("Isolation audit: no findings for the measurement CPUs.");
  write_analysis_json(analysis_dir, "isolation-audit.json",
                      audit_report_json(report, load, measurement), log, writes);
  if (shared::env_or(env, "ISOLATION_AUDIT_STRICT", "n") == "y" && has_critical_finding(report)) {
    log("ERROR: isolation audit found critical findings and ISOLATION_AUDIT_STRICT is set; "
        "nothing was run.");
    return 2;
  }
  return std::nullopt;
}

ResidencyWatch::ResidencyWatch(const shared::EnvMap& env, const shared::MessageSink& log,
                               std::filesystem::path proc_root, pid_t ancestor) {
  auto hz = parse_residency_hz(shared::env_or(env, "CPU_RESIDENCY_HZ", "10"));
  if (!hz) {
    log(hz.error());
    return;
  }
  if (*hz == 0)
    return;
  m_sampler = std::make_unique<CpuResidencySampler>(std::move(proc_root),
                                                    ancestor > 0 ? ancestor : ::getpid(), *hz);
  m_sampler->set_startup_grace(std::chrono::milliseconds(200));
  m_sampler->start();
}

void ResidencyWatch::finish(const shared::CpuSet& load, const shared::CpuSet& measurement,
                            const std::string& analysis_dir, const shared::MessageSink& log,
                            RunWrites* writes) {
  if (!m_sampler)
    return;
  m_sampler->stop();
  const auto threads = m_sampler->threads();
  log(residency_summary_line(threads, m_sampler->samples(), m_sampler->hz()));
  for (const auto& line : residency_warnings(threads, load, measurement))
    log(line);
  write_analysis_json(
      analysis_dir, "cpu-residency.json",
      residency_json(threads, m_sampler->samples(), m_sampler->hz(), load, measurement), log,
      writes);
  m_sampler.reset();
}

void report_perf_loss(const std::string& log_file, uint64_t output_offset,
                      const shared::MessageSink& log) {
  const std::string warning = perf_loss_warning(scan_perf_loss(log_file, output_offset));
  if (!warning.empty())
    log(warning);
}

}  // namespace tarnwell::runner_impl
