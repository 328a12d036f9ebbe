/*
 * Turns a finished run's raw measurements into its latency analysis: finish_latency_record loads
 * the results, completes the record with the plan fingerprint, duration, threshold and host facts
 * (fill_host_facts, read under a given root), summarizes it, and writes latency.json and
 * latency.svg into the analysis directory. It then evaluates the gates taken from the environment
 * and writes latency-junit.xml. The caller's status always wins when it is nonzero; only a
 * successful run becomes 2 for a bad gate specification or 10 for a failed gate.
 */
#include "runner_impl/latency/latency_run.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "runner_impl/latency/cyclictest_parse.hpp"
#include "runner_impl/latency/latency_gates.hpp"
#include "runner_impl/latency/latency_report.hpp"
#include "runner_impl/latency/latency_svg.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// The status for a failed gate. It replaces only a 0 status, so it never hides a run that already
// failed.
constexpr int32_t k_gate_status = 10;

}  // namespace

void fill_host_facts(LatencyRecord& record, const std::string& root) {
  const std::filesystem::path base(root);
  if (auto cs = shared::read_file(
          base / "sys/devices/system/clocksource/clocksource0/current_clocksource", 4096))
    record.clocksource = std::string(shared::trim_white_space(*cs));
  // The cpuinfo read is capped at 8 MiB (8 << 20). The field is "hypervisor" when " hypervisor",
  // with its leading space, appears anywhere in the file, and "none" otherwise. When the file
  // cannot be read, the field is left as it was.
  if (auto cpuinfo = shared::read_file(base / "proc/cpuinfo", 8 << 20)) {
    record.virtualization =
        cpuinfo->find(" hypervisor") != std::string::npos ? "hypervisor" : "none";
  }
  // A kernel release already set from the tool's output is kept; osrelease only fills an empty
  // field.
  if (record.kernel.empty()) {
    if (auto release = shared::read_file(base / "proc/sys/kernel/osrelease", 4096))
      record.kernel = std::string(shared::trim_white_space(*release));
  }
}

int32_t finish_latency_record(const RunnerContext& ctx, const std::string& plan_fingerprint,
                              int32_t status) {
  const shared::MessageSink& log = ctx.log;
  // There are three outcomes: nothing measured (status returned unchanged), a parse error (a
  // warning, status unchanged), or a record to complete.
  auto record = load_run_results(ctx.run_dir);
  if (!record)
    return status;
  if (!*record) {
    log(fmt::format("WARNING: latency: {}", record->error()));
    return status;
  }
  LatencyRecord& rec = **record;
  rec.plan_fingerprint = plan_fingerprint;
  if (rec.duration.empty())
    rec.duration = shared::env_or(ctx.env, "DURATION", "");
  // THRESHOLD from the environment, with 15 passed to whole_number as its fallback.
  rec.threshold_us = shared::whole_number(shared::env_or(ctx.env, "THRESHOLD", ""), 15);
  fill_host_facts(rec, "/");
  summarize(rec);
  for (const auto& w : rec.warnings)
    log("WARNING: latency: " + w);

  const std::filesystem::path analysis(ctx.analysis_dir);
  const std::string doc = to_json(rec).dump(2) + "\n";
  // Failures to write files are only logged; they never change the returned status.
  if (auto written = shared::write_file_atomic(analysis / "latency.json", doc); !written)
    log(fmt::format("WARNING: latency: cannot write latency.json: {}", written.error()));
  if (auto written = shared::write_file_atomic(analysis / "latency.svg", latency_svg(rec));
      !written)
    log(fmt::format("WARNING: latency: cannot write latency.svg: {}", written.error()));
  for (const auto& s : rec.series)
    log(info_line(s));

  auto gates = gates_from_env(ctx.env);
  if (!gates) {
    log("ERROR: latency gate: " + gates.error());
    // A malformed gate specification makes a successful run 2, the same code as a usage error.
    return status == 0 ? 2 : status;
  }
  // With no gates, no latency-junit.xml is written and nothing can fail.
  if (gates->empty())
    return status;
  const std::vector<GateResult> results = evaluate_gates(rec, *gates);
  const std::string run_name =
      fmt::format("latency {}", std::filesystem::path(ctx.run_dir).filename().string());
  if (auto written = shared::write_file_atomic(analysis / "latency-junit.xml",
                                               junit_xml(rec, results, run_name));
      !written)
    log(fmt::format("WARNING: latency: cannot write latency-junit.xml: {}", written.error()));
  // Under LATENCY_STRICT an Undecidable verdict counts as a failure; otherwise it only logs a
  // warning. first_fail keeps the first failure in results order, and the count is appended when
  // there is more than one, e.g. "(3 gates failed)".
  const bool strict = shared::env_flag(ctx.env, "LATENCY_STRICT");
  const GateResult* first_fail = nullptr;
  std::size_t failed = 0;
  for (const auto& r : results) {
    if (r.verdict == Verdict::Fail || (strict && r.verdict == Verdict::Undecidable)) {
      first_fail = first_fail ? first_fail : &r;
      ++failed;
    } else if (r.verdict == Verdict::Undecidable) {
      log("WARNING: latency gate undecided: " + r.message);
    }
  }
  if (first_fail == nullptr)
    return status;
  log(fmt::format("ERROR: latency gate failed: {}{}", first_fail->message,
                  failed > 1 ? fmt::format(" ({} gates failed)", failed) : std::string()));
  return status == 0 ? k_gate_status : status;
}

}  // namespace tarnwell::runner_impl::latency
