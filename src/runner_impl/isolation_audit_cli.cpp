/*
 * Resolves the run's configuration as a run of the named runner would, splits the CPUs into load
 * and measurement sets, audits the measurement CPUs against the host under `host.root`, and prints
 * the report as text or JSON. The steps run in a fixed order (runner lookup, argument list,
 * configuration, partition, audit, output), and each failure before the audit returns 2 at once.
 */
#include "runner_impl/isolation_audit_cli.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runner_impl/config_service.hpp"
#include "runner_impl/isolation_audit.hpp"
#include "shared/json.hpp"

namespace tarnwell::runner_impl {

int32_t run_isolation_audit_only(const std::optional<std::string>& runner,
                                 const std::vector<std::string>& runner_args, bool penv, bool json,
                                 const RunnerRegistry& registry, const shared::EnvMap& env,
                                 std::ostream& out, std::ostream& err, const AuditHost& host) {
  // Configuration and partition messages go to `err` one line at a time, so `out` carries only the
  // report.
  const shared::MessageSink to_err = [&err](std::string_view line) { err << line << "\n"; };
  std::string name = "runner";
  shared::EnvMap runner_defaults;
  if (runner) {
    const RunnerEntry* entry = find_runner(registry, *runner);
    if (entry == nullptr) {
      err << fmt::format("Error: Runner '{}' not found.\n", *runner);
      return 2;
    }
    name = entry->definition.name;
    runner_defaults = entry->definition.env_defaults;
  }
  // The first word stands for the program name, e.g. runner "x" gives "x-runner"; with no runner
  // it is "runner-runner" and there are no runner defaults.
  std::vector<std::string> args{name + "-runner"};
  // `--penv` is added only when the caller did not already pass it, and it goes before the
  // caller's options.
  if (penv && std::find(runner_args.begin(), runner_args.end(), "--penv") == runner_args.end())
    args.push_back("--penv");
  args.insert(args.end(), runner_args.begin(), runner_args.end());
  auto resolved = resolve_config(name, runner_defaults, args, env, to_err);
  if (!resolved) {
    err << resolved.error().message << "\n";
    return 2;
  }
  // Empty readers in `host` fall back to the real host's readers; a caller can pass its own to
  // replace them.
  const CpuReader all = host.all_cpus ? host.all_cpus : CpuReader(get_all_cpus);
  const CpuReader isolated = host.isolated_cpus ? host.isolated_cpus : CpuReader(get_isolated_cpus);
  auto partition = partition_cpus_by_type(resolved->env, to_err, all, isolated);
  if (!partition) {
    err << partition.error() << "\n";
    return 2;
  }
  const AuditReport report =
      run_isolation_audit(host.root, partition->load, partition->measurement);
  if (json) {
    out << shared::to_pretty_json(
               audit_report_json(report, partition->load, partition->measurement))
        << "\n";
  } else {
    out << fmt::format("Isolation audit of measurement CPUs {} (load CPUs {}): {} findings\n",
                       shared::format_cpu_range(partition->measurement),
                       shared::format_cpu_range(partition->load), report.findings.size());
    for (const auto& f : report.findings) {
      out << finding_log_line(f) << "\n"
          << fmt::format("  [{}] remedy: {}\n", severity_name(f.severity), f.remedy);
    }
  }
  out.flush();
  // Any finding counts, so even an info-only report gives status 1.
  return report.findings.empty() ? 0 : 1;
}

}  // namespace tarnwell::runner_impl
