#include "runner_impl/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "runner_impl/app_runtime_exec.hpp"
#include "runner_impl/app_tool_args.hpp"
#include "runner_impl/artifact_stage.hpp"
#include "runner_impl/config_service.hpp"
#include "runner_impl/latency/latency_run.hpp"
#include "runner_impl/perf_loss.hpp"
#include "runner_impl/plans.hpp"
#include "runner_impl/run_observation.hpp"
#include "runner_impl/run_writes.hpp"
#include "runner_impl/runner_context.hpp"
#include "runner_impl/self_affinity.hpp"
#include "runner_impl/trace_plan.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/process.hpp"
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

void write_stdout(std::string_view text) {
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

std::string host_name() {
  std::array<char, 257> buf{};
  if (gethostname(buf.data(), 256) != 0)
    return "unknown";
  buf[256] = '\0';
  return shared::decode_utf8_lossy(std::string_view(buf.data()));
}

// Runs the user's shell on the inherited terminal and waits for it.
void run_debug_shell(const shared::EnvMap& env, const shared::MessageSink& log) {
  auto it = env.find("SHELL");
  std::string shell = it != env.end() ? it->second : "/bin/bash";
  shared::SpawnRequest request;
  request.argv = {shell};
  auto child = shared::spawn_process(request);
  if (!child) {
    log("Error launching debug shell: " + child.error());
    return;
  }
  auto status = child->wait();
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

void log_machine_info(const shared::MessageSink& log) {
  log("########## machine info ###########");
  auto cmdline = shared::read_file("/proc/cmdline", 1 << 20);
  if (cmdline) {
    log("/proc/cmdline:\n" + *cmdline);
  } else {
    log("/proc/cmdline not found");
  }
  log("#####################################");
  log(fmt::format("**** uid: {} ****", getuid()));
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
bool check_required_tools(const RunnerDefinition& definition, const std::vector<std::string>& tools,
                          const shared::MessageSink& log) {
  std::vector<std::string> missing;
  for (const auto& t : tools) {
    if (!which(t))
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

}  // namespace

bool detect_container() {
  if (auto cgroup = shared::read_file("/proc/1/cgroup", 1 << 20)) {
    for (std::string_view word : {"docker", "kubepods", "containerd", "libpod"}) {
      if (cgroup->find(word) != std::string::npos)
        return true;
    }
  }
  std::error_code ec;
  return std::filesystem::exists("/.dockerenv", ec) ||
         std::filesystem::exists("/run/.containerenv", ec);
}

int32_t run_engine(const RunnerDefinition& definition, const RunnerHooks& hooks,
                   const std::vector<std::string>& args, const shared::EnvMap& env) {
  RealPerfProbe perf;
  RealClock clock;
  RealSystemProbe system;
  EngineServices services{perf,
                          clock,
                          system,
                          [](const shared::MessageSink& sink) { return get_all_cpus(sink); },
                          [](const shared::MessageSink& sink) { return get_isolated_cpus(sink); },
                          detect_container,
                          [] { return read_online_cpus("/"); }};
  return run_engine_explicit(definition, hooks, args, env, services);
}

int32_t run_engine_explicit(const RunnerDefinition& definition, const RunnerHooks& hooks,
                            const std::vector<std::string>& args, const shared::EnvMap& env,
                            EngineServices& services) {
  // 1. Help wins over everything, even an unreadable configuration.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      print_help_for_tool(definition.name, std::cout);
      std::cout.flush();
      return 0;
    }
  }

  // 2. Configuration. Until the log exists, messages are marked as such on standard output.
  const shared::MessageSink early_sink = [](std::string_view line) {
    write_stdout(fmt::format("[LOG NOT INITIALIZED YET] {}\n", line));
  };
  auto resolved = resolve_config(definition.name, definition.env_defaults, args, env, early_sink);
  if (!resolved) {
    std::cout.flush();
    std::cerr << resolved.error().message << "\n";
    return 2;
  }
  const shared::EnvMap& run_env = resolved->env;

  // 3. Run directories.
  auto paths = create_folder_structure_for_tool(definition.name, definition.data_dir_name, run_env);
  if (!paths) {
    std::cout.flush();
    std::cerr << paths.error() << "\n";
    return 1;
  }

  // From here on a signal does not end us outright: it is passed on to whatever child runs (the
  // tool, sos), and the run stops at its next step with its log copied and 128 + the signal.
  shared::SignalForwarder forwarder;
  const auto writes = std::make_shared<RunWrites>();

  // 4. Run context.
  RunnerContext ctx =
      make_runner_context(paths->run_dir, paths->analysis_dir, paths->configs_dir, paths->log_file,
                          definition.data_dir_name, run_env, writes);
  const shared::MessageSink& log = ctx.log;
  const bool plan_only = ctx.plan_only;
  if (paths->reused) {
    log(fmt::format(
        "WARNING: RUN_ID '{}' names a run directory that already exists ({}); what an "
        "earlier run left there is not this run's{}",
        shared::env_or(run_env, "RUN_ID"), paths->run_dir, plan_only ? "" : " and is removed"));
    if (!plan_only)
      clear_earlier_run(definition, *paths, log);
  }
  // A run stopped by a signal before its tool started: said once, the log copied.
  const auto stopped_before_tool = [&]() -> std::optional<int32_t> {
    const int sig = forwarder.first_signal();
    if (sig == 0)
      return std::nullopt;
    log(fmt::format("WARNING: Run interrupted by {}; the tool was not started",
                    shared::signal_name(sig)));
    copy_results_explicit(run_env, log, paths->analysis_dir, paths->log_file, {}, {}, nullptr,
                          writes.get());
    return 128 + sig;
  };
  if (hooks.prepare)
    hooks.prepare(ctx);

  // 5-7. Container detection, trace collection, announcement.
  const bool in_container = services.in_container ? services.in_container() : false;
  TraceCollection collection{definition.name, paths->analysis_dir, std::nullopt};
  if (hooks.init)
    hooks.init(ctx);
  if (auto stopped = stopped_before_tool())
    return *stopped;
  log("Storing log files at " + paths->log_file);
  if (in_container) {
    log("INFO: Mount a volume at " + shared::env_or(run_env, "BASE_RUN_DIR") +
        " to persist logs!!!");
  }

  // 8. Debug shell instead of a run.
  if (shared::env_flag(run_env, "DEBUG_SHELL")) {
    log(k_rule);
    log("DEBUG_SHELL ENABLED");
    if (!in_container) {
      log("DEBUG_SHELL set but already in host shell; skipping interactive session.");
    } else {
      log("Container debug shell. Access options:");
      log("- Podman: podman exec -it " + host_name() + " /bin/bash");
      log("- OC:     oc exec -it " + definition.name + " -- /bin/bash");
      run_debug_shell(env, log);
    }
    log(k_rule);
    return 0;
  }

  // 9-10. Environment dump and machine facts.
  log_environment(run_env, log);
  log_machine_info(log);

  // 11. CPU partition.
  auto partition = partition_cpus_by_type(run_env, log, services.all_cpus, services.isolated_cpus,
                                          services.online_cpus);
  if (!partition) {
    log(partition.error());
    return 2;
  }

  // Isolation audit of the measurement CPUs; its strict setting may end the run here.
  if (!plan_only) {
    if (auto stop = audit_isolation_before_run(run_env, partition->load, partition->measurement,
                                               paths->analysis_dir, log, "/", writes.get())) {
      return *stop;
    }
  }

  // 12. Historical tracing.
  auto hist = resolve_hist_conf_from_inputs(run_env, partition->load, partition->measurement,
                                            collection, services.perf, log);
  if (!hist) {
    log(hist.error());
    return 1;
  }
  // perf's ring buffer size, only when PERF_MMAP_PAGES asks for one perf can honour.
  if (auto sized = apply_perf_buffer_size(run_env, *hist); !sized) {
    log("ERROR: " + sized.error());
    return 2;
  }

  // 13-14. Required tools and the runner's own checks.
  if (!check_required_tools(definition, required_tools_for_run(definition, run_env, hist->conf),
                            log)) {
    return 1;
  }
  if (hooks.validate_env) {
    auto valid = hooks.validate_env(run_env);
    if (!valid) {
      log(valid.error().message);
      return 2;
    }
  }
  if (hooks.validate_cpus) {
    auto valid = hooks.validate_cpus(run_env, partition->load, partition->measurement);
    if (!valid) {
      log(valid.error().message);
      return 2;
    }
  }

  // 15-16. The tool's arguments and the hint-tracing additions. A hint failure has already been
  // logged where it was detected.
  warn_unsplittable_extra_args(run_env, log);
  const std::vector<std::string> tool_argv =
      hooks.build_command(run_env, partition->load, partition->measurement);
  auto hint_args =
      build_hint_trace_args_standalone(run_env, definition, collection, hooks.hint_provider, log);
  if (!hint_args)
    return 1;

  // 17. Plan and validation.
  const std::string config_source = resolve_config_source(resolved->options, run_env);
  CommandPlan plan = build_command_plan_from_parts(
      definition.name, config_source, tool_argv, *hint_args, hist->conf, partition->load,
      partition->measurement, collection.hint_file, paths->analysis_dir);
  plan.cpu_source = partition->source;
  plan.validation_result = validate_command_plan_from_parts(plan);
  const ValidationResult& validation = plan.validation_result;

  // 18. Validation report.
  if (!shared::env_flag(run_env, "NO_VALIDATION")) {
    for (const auto& e : validation.errors) {
      log(fmt::format("Validation error [{}]: {}", e.code, e.message));
    }
    if (!validation.errors.empty() && flag_default_on(run_env, "STRICT_VERIFICATION")) {
      // A plan-JSON consumer (the test harness) needs the plan to see which check failed.
      if (plan_only && shared::env_flag(run_env, "PLAN_JSON"))
        print_plan(plan, run_env, log, write_stdout);
      return 1;
    }
    for (const auto& w : validation.warnings) {
      log(fmt::format("Validation warning [{}]: {}", w.code, w.message));
    }
  }

  if (auto stopped = stopped_before_tool())
    return *stopped;

  // 19. Plan-only mode: print and stop.
  if (plan_only) {
    print_plan(plan, run_env, log, write_stdout);
    return validation.errors.empty() ? 0 : 1;
  }

  // What the tool's directories hold before it starts: afterwards only what it created or changed
  // is taken as this run's.
  const ArtifactBaseline baseline =
      ArtifactBaseline::capture(artifact_dirs(definition, paths->analysis_dir));

  // 20. Trace manifest before the tool starts.
  if (hist->conf.enabled) {
    auto written = write_trace_metadata_explicit(paths->analysis_dir, run_env, hist->trace_info,
                                                 plan.final_argv, services.clock, services.system);
    if (!written) {
      log("Error writing trace metadata: " + written.error());
      return 1;
    }
  }

  // 21-22. Execution and outcome. The spike scan runs on the tool's output as it is mirrored, so
  // a log that lost lines (a full disk) cannot hide a spike. An interrupted run still gathers its
  // results and ends with 128 + the signal number.
  const std::vector<SpikeDetectorTuple> detectors = definition.get_spike_detectors_as_tuples();
  ResidencyWatch residency(run_env, log);
  ExecOptions exec_options;
  exec_options.forwarder = &forwarder;
  exec_options.writes = writes.get();
  exec_options.after_spawn = runner_self_affinity_hook(run_env, partition->measurement, log);
  ExecutionResult executed = execute_command_explicit(plan.final_argv, run_env, log,
                                                      paths->log_file, exec_options, detectors);
  residency.finish(partition->load, partition->measurement, paths->analysis_dir, log, writes.get());
  if (!executed.started && executed.interrupted_by != 0) {
    // A signal during the start delay: the warning is logged, nothing ran.
    copy_results_explicit(run_env, log, paths->analysis_dir, paths->log_file, {}, {}, nullptr,
                          writes.get());
    return 128 + executed.interrupted_by;
  }
  if (hist->conf.enabled)
    report_perf_loss(paths->log_file, executed.output_offset, log);
  // Trace data left by an earlier run with the same RUN_ID is not this run's.
  if (auto fresh = enforce_historical_artifact_explicit(run_env, log, hist->trace_info, &baseline);
      !fresh) {
    log(fresh.error());
    if (executed.interrupted_by == 0)
      return 1;
  } else if (auto usable =
                 check_historical_trace(run_env, hist->trace_info, executed.interrupted_by, log);
             !usable) {
    log(usable.error());
    if (executed.interrupted_by == 0)
      return 1;
  }
  executed.files_lost = writes->first_loss().has_value();
  auto status =
      analyze_execution(executed, detectors, hist->trace_info, log, definition.name, run_env);
  if (!status) {
    log(status.error());
    if (executed.interrupted_by == 0)
      return 1;
  }
  int32_t run_status = executed.interrupted_by != 0 ? 128 + executed.interrupted_by : *status;

  // 23. Results, staging and report.
  if (shared::env_flag(run_env, "SET_HINT_TRACE"))
    collect_hint_trace(collection, log, &baseline);
  copy_results_explicit(run_env, log, paths->analysis_dir, paths->log_file, hist->trace_info, {},
                        &baseline, writes.get());
  if (hooks.before_staging)
    hooks.before_staging(ctx);
  const ArtifactStageOutcome outcome = stage_from_spec(ctx, definition, &baseline);
  if (hooks.after_staging)
    hooks.after_staging(ctx, outcome);
  // What the measurement found (analysis/latency.json) and its gates.
  run_status = latency::finish_latency_record(ctx, plan.validation_result.fingerprint, run_status);
  if (flag_default_on(run_env, "GEN_REPORT")) {
    if (forwarder.first_signal() != 0) {
      // Whoever stopped the run does not want minutes of sos on top.
      log("Skipping the system report: the run was interrupted");
    } else {
      generate_system_report_standalone(definition.name, paths->analysis_dir, paths->run_dir,
                                        run_env, log, &forwarder);
      if (const int sig = forwarder.first_signal(); sig != 0) {
        log(fmt::format("WARNING: Run interrupted by {}; the signal was passed on to sos",
                        shared::signal_name(sig)));
        copy_results_explicit(run_env, log, paths->analysis_dir, paths->log_file, {}, {}, nullptr,
                              writes.get());
        run_status = 128 + sig;
      }
    }
  }
  // A write lost after the outcome was decided (the log copy, the report's lines) still fails a
  // run that nothing else has.
  if (run_status == 0) {
    if (const auto loss = writes->first_loss()) {
      log(fmt::format("ERROR: {} could not be written ({}); the run fails", loss->first,
                      loss->second));
      run_status = 1;
    }
  }
  return residency.final_status(run_status, executed.interrupted_by, log);
}

}  // namespace tarnwell::runner_impl
