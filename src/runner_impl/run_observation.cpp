/*
 * Runs the checks around one run of the tool: the isolation audit before it, CPU residency
 * sampling while it runs, and the perf-loss and historical-trace checks after it. Both JSON
 * reports go through write_analysis_json, so a report that cannot be written only produces a
 * warning and never stops the run. ResidencyWatch must be built before the tool starts, get
 * `finish` after it ends, and get `final_status` last. `final_status` reads the violations that
 * `finish` stored, so calling it without `finish` leaves the run status unchanged.
 */
#include "runner_impl/run_observation.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "runner_impl/isolation_audit.hpp"
#include "runner_impl/perf_data.hpp"
#include "runner_impl/perf_loss.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/json.hpp"
#include "shared/signal_forward.hpp"

namespace tarnwell::runner_impl {

namespace {

// Writes the pretty-printed document plus one trailing line feed atomically to
// `analysis_dir`/`name`.
void write_analysis_json(const std::string& analysis_dir, const char* name,
                         const nlohmann::ordered_json& doc, const shared::MessageSink& log,
                         RunWrites* writes) {
  const std::string path = fmt::format("{}/{}", analysis_dir, name);
  if (auto written = shared::write_file_atomic(path, shared::to_pretty_json(doc) + "\n");
      !written) {
    // Without a RunWrites the warning is always logged; with one, it is logged only when `record`
    // returns true.
    if (writes == nullptr || writes->record(path, written.error()))
      log(fmt::format("WARNING: could not write {}: {}", path, written.error()));
  }
}

}  // namespace

std::optional<int32_t> audit_isolation_before_run(
    const shared::EnvMap& env, const shared::CpuSet& load, const shared::CpuSet& measurement,
    const std::string& analysis_dir, const shared::MessageSink& log,
    const std::filesystem::path& host_root, RunWrites* writes) {
  // The audit is on by default; any value other than exactly "y" turns it off.
  if (shared::env_or(env, "ISOLATION_AUDIT", "y") != "y")
    return std::nullopt;
  const AuditReport report = run_isolation_audit(host_root, load, measurement);
  for (const auto& finding : report.findings)
    log(finding_log_line(finding));
  if (report.findings.empty())
    log("Isolation audit: no findings for the measurement CPUs.");
  write_analysis_json(analysis_dir, "isolation-audit.json",
                      audit_report_json(report, load, measurement), log, writes);
  // Only critical findings can stop the run, and only in strict mode; any other finding still
  // gives nullopt.
  if (shared::env_or(env, "ISOLATION_AUDIT_STRICT", "n") == "y" && has_critical_finding(report)) {
    log("ERROR: isolation audit found critical findings and ISOLATION_AUDIT_STRICT is set; "
        "nothing was run.");
    return 2;
  }
  return std::nullopt;
}

ResidencyWatch::ResidencyWatch(const shared::EnvMap& env, const shared::MessageSink& log,
                               std::filesystem::path proc_root, pid_t ancestor)
    : m_strict(shared::env_or(env, "CPU_RESIDENCY_STRICT", "n") == "y") {
  auto hz = parse_residency_hz(shared::env_or(env, "CPU_RESIDENCY_HZ", "10"));
  if (!hz)
    log(hz.error());
  // A value that fails to parse is logged and then treated like 0. Either way m_sampler stays
  // null, so `finish` does nothing and `final_status` returns `run_status`.
  if (!hz || *hz == 0) {
    if (m_strict)
      log("WARNING: CPU_RESIDENCY_STRICT is set but CPU residency sampling is off; nothing is "
          "checked");
    return;
  }
  // An `ancestor` of 0 or less, including the default -1, means this process.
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
  for (const auto& line : residency_warnings(threads, load, measurement, m_sampler->hz()))
    log(line);
  // Stored for `final_status`; the set is empty until `finish` has run with a sampler.
  m_violations = residency_violations(threads, load, measurement);
  auto doc = residency_json(threads, m_sampler->samples(), m_sampler->hz(), load, measurement);
  add_runner_residency(doc, m_sampler->own_threads());
  write_analysis_json(analysis_dir, "cpu-residency.json", doc, log, writes);
  m_sampler.reset();
}

int32_t ResidencyWatch::final_status(int32_t run_status, int interrupted_by,
                                     const shared::MessageSink& log) const {
  // A run interrupted by a signal keeps its own status even when the strict check would fail it.
  if (!m_strict || m_violations.empty() || interrupted_by != 0)
    return run_status;
  log(
      fmt::format("ERROR: CPU_RESIDENCY_STRICT: load or helper threads ran on measurement-only "
                  "CPUs {}; the run fails with status 2",
                  shared::format_cpu_range(m_violations)));
  return 2;
}

void report_perf_loss(const std::string& log_file, uint64_t output_offset,
                      const shared::MessageSink& log) {
  const std::string warning = perf_loss_warning(scan_perf_loss(log_file, output_offset));
  if (!warning.empty())
    log(warning);
}

std::expected<void, std::string> check_historical_trace(const shared::EnvMap& env,
                                                        const TraceInfoMap& trace_info,
                                                        int interrupted_by,
                                                        const shared::MessageSink& log) {
  const auto enabled = trace_info.find("enabled");
  const auto artifact = trace_info.find("artifact_path");
  // `enabled` must be the JSON value true and `artifact_path` a JSON string; anything else, or
  // PLAN_ONLY, skips the check.
  if (enabled == trace_info.end() || enabled->second != true || artifact == trace_info.end() ||
      !artifact->second.is_string() || shared::env_flag(env, "PLAN_ONLY")) {
    return {};
  }
  const std::string path = artifact->second.get<std::string>();
  std::error_code ec;
  // A failed `exists` call sets `ec` and returns false, so a path that cannot be checked is
  // skipped like a missing one.
  if (path.empty() || !std::filesystem::exists(path, ec))
    return {};  // the missing-artifact check speaks for this case
  const PerfDataInspection data = inspect_perf_data(path);
  if (!data.problem)
    return {};
  std::string cause = *data.problem;
  // An unfinished file together with a signal blames the interruption. A file that is finished but
  // holds no sample points at PERF_MMAP_PAGES when it is set. Otherwise the cause is the
  // inspection's problem text alone.
  if (data.unfinished && interrupted_by != 0) {
    cause +=
        fmt::format("; the run was interrupted by {} and a second signal killed perf with the tool",
                    shared::signal_name(interrupted_by));
  } else if (!data.has_sample && !data.unfinished) {
    const std::string pages = shared::env_or(env, "PERF_MMAP_PAGES", "");
    if (!pages.empty()) {
      cause +=
          fmt::format("; PERF_MMAP_PAGES={} may be more than perf can map on this host", pages);
    }
  }
  log(fmt::format("WARNING: historical trace {} is unusable: {}", path, cause));
  const std::string message = fmt::format("Historical artifact unusable at {}", path);
  log("ERROR: " + message);
  return std::unexpected(message);
}

}  // namespace tarnwell::runner_impl
