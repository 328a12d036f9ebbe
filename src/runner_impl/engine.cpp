#include "runner_impl/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "runner_impl/app_tool_args.hpp"
#include "runner_impl/artifact_stage.hpp"
#include "runner_impl/config_service.hpp"
#include "runner_impl/cpu_service.hpp"
#include "runner_impl/latency/latency_run.hpp"
#include "runner_impl/perf_loss.hpp"
#include "runner_impl/perf_tool.hpp"
#include "runner_impl/plans.hpp"
#include "runner_impl/run_directories.hpp"
#include "runner_impl/run_observation.hpp"
#include "runner_impl/run_outcome.hpp"
#include "runner_impl/run_writes.hpp"
#include "runner_impl/runner_context.hpp"
#include "runner_impl/self_affinity.hpp"
#include "runner_impl/system_report.hpp"
#include "runner_impl/tool_execution.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "runner_impl/trace_plan.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/host.hpp"
#include "shared/shell_words.hpp"
#include "shared/signal_forward.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl {
namespace {

const std::string k_rule(50, '=');

// GEN_REPORT and STRICT_VERIFICATION are on unless set to something other than "y".
bool flag_default_on(const shared::EnvMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() || it->second == "y";
}

// Runs the user's shell on the inherited terminal and waits for it.
void run_debug_shell(shared::Host& host, const shared::MessageSink& log) {
  shared::SpawnRequest request;
  request.argv = {host.env(shared::HostVar::Shell).value_or("/bin/bash")};
  auto child = host.spawn(request);
  if (!child) {
    log("Error launching debug shell: " + child.error());
    return;
  }
  auto status = (*child)->wait();
  if (!status) {
    log("Error launching debug shell: " + status.error());
    return;
  }
  log("Debug shell session ended.");
}

void log_environment(const shared::EnvMap& env, const shared::MessageSink& log) {
  log("############# dumping env ###########");
  for (const auto& [name, value] : env)
    log(name + "=" + value);
  log("#####################################\n");
}

void log_machine_info(shared::Host& host, const shared::MessageSink& log) {
  log("########## machine info ###########");
  auto cmdline = host.read_file("/proc/cmdline", 1 << 20);
  if (cmdline) {
    log("/proc/cmdline:\n" + *cmdline);
  } else {
    log("/proc/cmdline not found");
  }
  log("#####################################");
  log(fmt::format("**** uid: {} ****", host.uid()));
}

// The executables a run needs, in order, duplicates kept.
std::vector<std::string> required_tools_for_run(const RunnerDefinition& definition,
                                                const shared::EnvMap& env,
                                                const HistoricalConf& conf) {
  std::vector<std::string> tools;
  if (conf.enabled && conf.backend && !conf.backend->empty()) {
    tools.push_back(*conf.backend);
  } else if (shared::env_flag(env, "SET_HIST_TRACE")) {
    tools.push_back("perf");
  }
  if (flag_default_on(env, "GEN_REPORT"))
    tools.push_back("sos");
  for (auto& t : definition.get_required_tools(env))
    tools.push_back(std::move(t));
  return tools;
}

// Logs the missing-tools block; false when something is missing.
bool check_required_tools(shared::Host& host, const RunnerDefinition& definition,
                          const std::vector<std::string>& tools, const shared::MessageSink& log) {
  std::vector<std::string> missing;
  for (const auto& t : tools) {
    if (!shared::which(host, t))
      missing.push_back(t);
  }
  if (missing.empty()) {
    log("All required tools are installed.");
    return true;
  }
  log("ERROR: The following required tools are missing:");
  for (const auto& t : missing)
    log("  - " + t);
  log("\nPlease install the missing tools. For example:");
  if (std::find(missing.begin(), missing.end(), "sos") != missing.end()) {
    log("  - sosreport: Install the sos package");
  }
  for (const auto& line : definition.get_install_guidance_lines(missing))
    log(line);
  log("\nExiting due to missing required tools.");
  return false;
}

// Both runners append EXTRA_ARGS split into words and drop a value that cannot be split; the user
// should hear about it rather than find the options silently missing.
void warn_unsplittable_extra_args(const shared::EnvMap& env, const shared::MessageSink& log) {
  const std::string extra = shared::env_or(env, "EXTRA_ARGS");
  if (extra.empty())
    return;
  if (auto words = shared::split_shell_words(extra); !words) {
    log(fmt::format("WARNING: EXTRA_ARGS '{}' cannot be split into words ({}); it adds nothing",
                    extra, words.error()));
  }
}

// The directories where a run's tool leaves what the run later collects: the working directory
// (hint traces), the analysis directory (trace data) and the staging rules' search directories.
std::vector<std::string> artifact_dirs(const RunnerDefinition& definition,
                                       const std::string& analysis_dir) {
  std::vector<std::string> dirs{".", analysis_dir};
  if (definition.artifact_staging) {
    for (const auto& rule : definition.artifact_staging->rules)
      dirs.push_back(rule.search_dir);
  }
  return dirs;
}

// A reused run directory: everything in its analysis directory (audit, residency, traces, the log
// copy, the system report) and the staging destinations were written for an earlier run. Removed
// so that nothing there can pass for this run's; what cannot be removed is named.
void clear_earlier_run(const RunnerDefinition& definition, const RunPaths& paths,
                       const shared::MessageSink& log) {
  namespace fs = std::filesystem;
  std::vector<fs::path> stale;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(paths.analysis_dir, ec))
    stale.push_back(entry.path());
  if (definition.artifact_staging) {
    for (const auto& rule : definition.artifact_staging->rules)
      stale.emplace_back(staging_destination(rule, definition, paths.run_dir));
  }
  for (const auto& path : stale) {
    std::error_code removed;
    fs::remove_all(path, removed);
    if (removed) {
      log(fmt::format("WARNING: Could not remove {} left by an earlier run: {}", path.string(),
                      removed.message()));
    }
  }
}

// Everything one run has found out so far, filled in step by step.
struct RunState {
  const RunnerDefinition& definition;
  const RunnerHooks& hooks;
  const std::vector<std::string>& args;
  const shared::EnvMap& process_env;
  shared::Host& host;

  std::optional<ResolvedConfig> resolved;
  shared::EnvMap env;  // the resolved environment
  RunPaths paths;
  // From the run directory on, a signal does not end us outright: it is passed on to whatever
  // child runs (the tool, sos), and the run stops at its next step with its log copied and 128 +
  // the signal.
  std::unique_ptr<shared::RunSignals> signals;
  std::shared_ptr<RunWrites> writes = std::make_shared<RunWrites>();
  std::optional<RunnerContext> ctx;
  bool in_container = false;
  std::optional<TraceCollection> collection;
  CpuPartition partition;
  std::optional<HistoricalTracePlan> hist;
  std::optional<CommandPlan> plan;
  std::optional<ArtifactBaseline> baseline;
  std::vector<SpikeDetectorTuple> detectors;
  std::optional<ResidencyWatch> residency;
  ExecutionResult executed;
  int32_t status = 0;

  const shared::MessageSink& log() const { return ctx->log; }
  bool plan_only() const { return ctx->plan_only; }
};

// A step either lets the run go on (nullopt) or ends it with a status.
using Step = std::optional<int32_t> (*)(RunState&);

void print_to_terminal(shared::Host& host, std::string_view text) {
  host.out() << text << std::flush;
}

// Copies the log into the analysis directory of a run that ends without its tool's results.
void copy_log_only(RunState& run) {
  copy_results_explicit(run.env, run.log(), run.paths.analysis_dir, run.paths.log_file, {}, {},
                        nullptr, run.writes.get());
}

// A run stopped by a signal before its tool started: said once, the log copied.
std::optional<int32_t> stop_if_signalled(RunState& run) {
  const int sig = run.signals->first_signal();
  if (sig == 0)
    return std::nullopt;
  run.log()(fmt::format("WARNING: Run interrupted by {}; the tool was not started",
                        shared::signal_name(sig)));
  copy_log_only(run);
  return 128 + sig;
}

// Defaults, configuration file and (with --penv) the process environment. Until the log exists,
// messages are marked as such on the terminal.
std::optional<int32_t> resolve_configuration(RunState& run) {
  shared::Host& host = run.host;
  const shared::MessageSink early_sink = [&host](std::string_view line) {
    print_to_terminal(host, fmt::format("[LOG NOT INITIALIZED YET] {}\n", line));
  };
  auto resolved = resolve_config(run.definition.name, run.definition.env_defaults, run.args,
                                 run.process_env, early_sink);
  if (!resolved) {
    host.out().flush();
    host.err() << resolved.error().message << "\n";
    return 2;
  }
  run.env = resolved->env;
  run.resolved = std::move(*resolved);
  return std::nullopt;
}

std::optional<int32_t> create_run_directory(RunState& run) {
  auto paths = create_folder_structure_for_tool(run.definition.name, run.definition.data_dir_name,
                                                run.env, run.host);
  if (!paths) {
    run.host.out().flush();
    run.host.err() << paths.error() << "\n";
    return 1;
  }
  run.paths = std::move(*paths);
  run.signals = run.host.handle_run_signals();
  return std::nullopt;
}

// The context the hooks get; a reused run directory loses what an earlier run left. The prepare
// hook runs here.
std::optional<int32_t> build_context(RunState& run) {
  run.ctx = make_runner_context(run.paths.run_dir, run.paths.analysis_dir, run.paths.configs_dir,
                                run.paths.log_file, run.definition.data_dir_name, run.env,
                                run.host.out(), run.writes);
  run.ctx->home = run.host.env(shared::HostVar::Home);
  if (run.paths.reused) {
    run.log()(
        fmt::format("WARNING: RUN_ID '{}' names a run directory that already exists ({}); what an "
                    "earlier run left there is not this run's{}",
                    shared::env_or(run.env, "RUN_ID"), run.paths.run_dir,
                    run.plan_only() ? "" : " and is removed"));
    if (!run.plan_only())
      clear_earlier_run(run.definition, run.paths, run.log());
  }
  if (run.hooks.prepare)
    run.hooks.prepare(*run.ctx);
  return std::nullopt;
}

// Container detection, the trace collection and the init hook, then where the log is.
std::optional<int32_t> announce(RunState& run) {
  run.in_container = detect_container(run.host);
  run.collection.emplace(
      TraceCollection{run.definition.name, run.paths.analysis_dir, std::nullopt});
  if (run.hooks.init)
    run.hooks.init(*run.ctx);
  if (auto stopped = stop_if_signalled(run))
    return stopped;
  run.log()("Storing log files at " + run.paths.log_file);
  if (run.in_container) {
    run.log()("INFO: Mount a volume at " + shared::env_or(run.env, "BASE_RUN_DIR") +
              " to persist logs!!!");
  }
  return std::nullopt;
}

// DEBUG_SHELL: a shell (in a container) instead of a run.
std::optional<int32_t> open_debug_shell(RunState& run) {
  if (!shared::env_flag(run.env, "DEBUG_SHELL"))
    return std::nullopt;
  const shared::MessageSink& log = run.log();
  log(k_rule);
  log("DEBUG_SHELL ENABLED");
  if (!run.in_container) {
    log("DEBUG_SHELL set but already in host shell; skipping interactive session.");
  } else {
    log("Container debug shell. Access options:");
    log("- Podman: podman exec -it " + run.host.host_name() + " /bin/bash");
    log("- OC:     oc exec -it " + run.definition.name + " -- /bin/bash");
    run_debug_shell(run.host, log);
  }
  log(k_rule);
  return 0;
}

std::optional<int32_t> describe_machine(RunState& run) {
  log_environment(run.env, run.log());
  log_machine_info(run.host, run.log());
  return std::nullopt;
}

// Load and measurement CPUs, from the host's /proc and /sys.
std::optional<int32_t> partition_cpus(RunState& run) {
  shared::Host& host = run.host;
  const auto text_of = [&host](const char* path) -> TextSource {
    return [&host, path] { return host.read_file(path, 1 << 20); };
  };
  const CpuReader all_cpus = [&](const shared::MessageSink& sink) {
    return get_all_cpus_from_reader(
        text_of("/proc/cpuinfo"), [&host] { return host.available_cpu_count(); }, sink);
  };
  const CpuReader isolated_cpus = [&](const shared::MessageSink& sink) {
    return get_isolated_cpus_from_reader(text_of("/proc/cmdline"), sink);
  };
  const OnlineCpuReader online_cpus = [&host] { return read_online_cpus(host.root()); };
  auto partition = partition_cpus_by_type(run.env, run.log(), all_cpus, isolated_cpus, online_cpus);
  if (!partition) {
    run.log()(partition.error());
    return 2;
  }
  run.partition = std::move(*partition);
  return std::nullopt;
}

// The isolation audit of the measurement CPUs; its strict setting may end the run here.
std::optional<int32_t> audit_isolation(RunState& run) {
  if (run.plan_only())
    return std::nullopt;
  return audit_isolation_before_run(run.env, run.partition.load, run.partition.measurement,
                                    run.paths.analysis_dir, run.log(), run.host.root(),
                                    run.writes.get());
}

// Historical tracing (perf record prefix) and perf's ring buffer size.
std::optional<int32_t> plan_tracing(RunState& run) {
  RealPerfProbe perf("perf", run.host);
  auto hist = resolve_hist_conf_from_inputs(run.env, run.partition.load, run.partition.measurement,
                                            *run.collection, perf, run.log());
  if (!hist) {
    run.log()(hist.error());
    return 1;
  }
  run.hist = std::move(*hist);
  // Only when PERF_MMAP_PAGES asks for a size perf can honour.
  if (auto sized = apply_perf_buffer_size(run.env, *run.hist); !sized) {
    run.log()("ERROR: " + sized.error());
    return 2;
  }
  return std::nullopt;
}

// Every executable the run needs is installed, and the runner accepts the environment and CPUs.
std::optional<int32_t> check_prerequisites(RunState& run) {
  if (!check_required_tools(run.host, run.definition,
                            required_tools_for_run(run.definition, run.env, run.hist->conf),
                            run.log())) {
    return 1;
  }
  if (run.hooks.validate_env) {
    if (auto valid = run.hooks.validate_env(run.env); !valid) {
      run.log()(valid.error().message);
      return 2;
    }
  }
  if (run.hooks.validate_cpus) {
    if (auto valid =
            run.hooks.validate_cpus(run.env, run.partition.load, run.partition.measurement);
        !valid) {
      run.log()(valid.error().message);
      return 2;
    }
  }
  return std::nullopt;
}

// The tool's arguments and the hint-tracing additions, assembled into the validated plan. A hint
// failure has already been logged where it was detected.
std::optional<int32_t> build_plan(RunState& run) {
  warn_unsplittable_extra_args(run.env, run.log());
  const std::vector<std::string> tool_argv =
      run.hooks.build_command(run.env, run.partition.load, run.partition.measurement);
  auto hint_args = build_hint_trace_args_standalone(run.env, run.definition, *run.collection,
                                                    run.hooks.hint_provider, run.log());
  if (!hint_args)
    return 1;
  const std::string config_source = resolve_config_source(run.resolved->options, run.env);
  CommandPlan plan = build_command_plan_from_parts(
      run.definition.name, config_source, tool_argv, *hint_args, run.hist->conf, run.partition.load,
      run.partition.measurement, run.collection->hint_file, run.paths.analysis_dir);
  plan.cpu_source = run.partition.source;
  plan.validation_result = validate_command_plan_from_parts(plan);
  run.plan = std::move(plan);
  return std::nullopt;
}

void print_plan_to_terminal(RunState& run) {
  print_plan(*run.plan, run.env, run.log(),
             [&run](std::string_view text) { print_to_terminal(run.host, text); });
}

std::optional<int32_t> report_validation(RunState& run) {
  if (shared::env_flag(run.env, "NO_VALIDATION"))
    return std::nullopt;
  const ValidationResult& validation = run.plan->validation_result;
  for (const auto& e : validation.errors)
    run.log()(fmt::format("Validation error [{}]: {}", e.code, e.message));
  if (!validation.errors.empty() && flag_default_on(run.env, "STRICT_VERIFICATION")) {
    // A plan-JSON consumer (the test harness) needs the plan to see which check failed.
    if (run.plan_only() && shared::env_flag(run.env, "PLAN_JSON"))
      print_plan_to_terminal(run);
    return 1;
  }
  for (const auto& w : validation.warnings)
    run.log()(fmt::format("Validation warning [{}]: {}", w.code, w.message));
  return std::nullopt;
}

// Plan-only mode: print the plan and stop.
std::optional<int32_t> print_plan_only(RunState& run) {
  if (!run.plan_only())
    return std::nullopt;
  print_plan_to_terminal(run);
  return run.plan->validation_result.errors.empty() ? 0 : 1;
}

// What the tool's directories hold before it starts (afterwards only what it created or changed
// is taken as this run's), and the trace manifest.
std::optional<int32_t> prepare_execution(RunState& run) {
  run.baseline.emplace(
      ArtifactBaseline::capture(artifact_dirs(run.definition, run.paths.analysis_dir)));
  if (!run.hist->conf.enabled)
    return std::nullopt;
  const RealClock clock(run.host);
  const RealSystemProbe system(run.host);
  auto written = write_trace_metadata_explicit(
      run.paths.analysis_dir, run.env, run.hist->trace_info, run.plan->final_argv, clock, system);
  if (!written) {
    run.log()("Error writing trace metadata: " + written.error());
    return 1;
  }
  return std::nullopt;
}

// The tool runs; the spike scan runs on its output as it is mirrored, so a log that lost lines (a
// full disk) cannot hide a spike. A signal during the start delay ends the run here.
std::optional<int32_t> execute_tool(RunState& run) {
  run.detectors = run.definition.get_spike_detectors_as_tuples();
  run.residency.emplace(run.env, run.log(), run.host.root() / "proc");
  ExecOptions options;
  options.signals = run.signals.get();
  options.writes = run.writes.get();
  options.after_spawn = runner_self_affinity_hook(run.env, run.partition.measurement, run.log());
  run.executed = execute_command(run.host, run.plan->final_argv, run.env, run.log(),
                                 run.paths.log_file, options, run.detectors);
  run.residency->finish(run.partition.load, run.partition.measurement, run.paths.analysis_dir,
                        run.log(), run.writes.get());
  if (!run.executed.started && run.executed.interrupted_by != 0) {
    copy_log_only(run);  // the warning is logged, nothing ran
    return 128 + run.executed.interrupted_by;
  }
  return std::nullopt;
}

// The historical trace, checked once: there, this run's, and usable. An interrupted run goes on
// to gather what it has.
std::optional<int32_t> check_trace(RunState& run) {
  if (run.hist->conf.enabled)
    report_perf_loss(run.paths.log_file, run.executed.output_offset, run.log());
  const int interrupted = run.executed.interrupted_by;
  auto checked = enforce_historical_artifact_explicit(run.env, run.log(), run.hist->trace_info,
                                                      &*run.baseline);
  if (checked)
    checked = check_historical_trace(run.env, run.hist->trace_info, interrupted, run.log());
  if (!checked) {
    run.log()(checked.error());
    if (interrupted == 0)
      return 1;
  }
  return std::nullopt;
}

std::optional<int32_t> decide_outcome(RunState& run) {
  run.executed.files_lost = run.writes->first_loss().has_value();
  const int32_t analysed =
      analyze_execution(run.executed, run.detectors, run.log(), run.definition.name);
  run.status = run.executed.interrupted_by != 0 ? 128 + run.executed.interrupted_by : analysed;
  return std::nullopt;
}

// Hint traces, results, staging (with its hooks) and the latency record and its gates.
std::optional<int32_t> collect_results(RunState& run) {
  if (shared::env_flag(run.env, "SET_HINT_TRACE"))
    collect_hint_trace(*run.collection, run.log(), &*run.baseline);
  copy_results_explicit(run.env, run.log(), run.paths.analysis_dir, run.paths.log_file,
                        run.hist->trace_info, {}, &*run.baseline, run.writes.get());
  if (run.hooks.before_staging)
    run.hooks.before_staging(*run.ctx);
  const ArtifactStageOutcome outcome = stage_from_spec(*run.ctx, run.definition, &*run.baseline);
  if (run.hooks.after_staging)
    run.hooks.after_staging(*run.ctx, outcome);
  run.status =
      latency::finish_latency_record(*run.ctx, run.plan->validation_result.fingerprint, run.status);
  return std::nullopt;
}

std::optional<int32_t> generate_report(RunState& run) {
  if (!flag_default_on(run.env, "GEN_REPORT"))
    return std::nullopt;
  if (run.signals->first_signal() != 0) {
    // Whoever stopped the run does not want minutes of sos on top.
    run.log()("Skipping the system report: the run was interrupted");
    return std::nullopt;
  }
  generate_system_report_standalone(run.host, run.definition.name, run.paths.analysis_dir,
                                    run.paths.run_dir, run.env, run.log(), run.signals.get());
  if (const int sig = run.signals->first_signal(); sig != 0) {
    run.log()(fmt::format("WARNING: Run interrupted by {}; the signal was passed on to sos",
                          shared::signal_name(sig)));
    copy_log_only(run);
    run.status = 128 + sig;
  }
  return std::nullopt;
}

// A write lost after the outcome was decided (the log copy, the report's lines) still fails a run
// that nothing else has; then CPU_RESIDENCY_STRICT has the last word.
std::optional<int32_t> final_status(RunState& run) {
  if (run.status == 0) {
    if (const auto loss = run.writes->first_loss()) {
      run.log()(fmt::format("ERROR: {} could not be written ({}); the run fails", loss->first,
                            loss->second));
      run.status = 1;
    }
  }
  return run.residency->final_status(run.status, run.executed.interrupted_by, run.log());
}

constexpr Step k_steps[] = {
    resolve_configuration, create_run_directory, build_context,     announce,
    open_debug_shell,      describe_machine,     partition_cpus,    audit_isolation,
    plan_tracing,          check_prerequisites,  build_plan,        report_validation,
    stop_if_signalled,     print_plan_only,      prepare_execution, execute_tool,
    check_trace,           decide_outcome,       collect_results,   generate_report,
    final_status,
};

}  // namespace

bool detect_container(shared::Host& host) {
  if (auto cgroup = host.read_file("/proc/1/cgroup", 1 << 20)) {
    for (std::string_view word : {"docker", "kubepods", "containerd", "libpod"}) {
      if (cgroup->find(word) != std::string::npos)
        return true;
    }
  }
  return host.file_kind("/.dockerenv").has_value() ||
         host.file_kind("/run/.containerenv").has_value();
}

int32_t run_engine(const RunnerDefinition& definition, const RunnerHooks& hooks,
                   const std::vector<std::string>& args, const shared::EnvMap& env,
                   shared::Host& host) {
  // Help wins over everything, even an unreadable configuration.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      print_help_for_tool(definition.name, host.out());
      host.out().flush();
      return 0;
    }
  }
  RunState run{
      .definition = definition, .hooks = hooks, .args = args, .process_env = env, .host = host};
  for (const Step step : k_steps) {
    if (auto status = step(run))
      return *status;
  }
  return run.status;
}

}  // namespace tarnwell::runner_impl
