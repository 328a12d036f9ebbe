// The real binary against real stress-ng, perf and cyclictest (rteval through its stand-in), each
// run in its own temporary directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/engine.hpp"
#include "support/run_command.hpp"
#include "support/runner_workdir.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RunnerRun : public tarnwell::testing::RunnerWorkdir {
 protected:
  // Every RunnerRun test passes this as --output-dir, so runs land under the fixture's temporary
  // directory.
  fs::path out_dir() const { return tmp.path() / "out"; }

  // The single run directory below out/<tool>-runner/single.
  fs::path only_run_dir(const std::string& tool) const {
    // directory_iterator throws if the single directory was never created, so a run that made no
    // directory fails here.
    const fs::path single = out_dir() / (tool + "-runner") / "single";
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(single))
      runs.push_back(e.path());
    // More than one entry means a test left an extra run behind. No entry yields an empty path, so
    // later file checks fail instead of indexing an empty vector.
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs[0];
  }
};

// Later tests depend on the order of this list: element 0 is the duration (overwritten with "1s")
// and element 1 is GEN_REPORT (overwritten with "y").
const EnvList k_short_stress = cpu0_config("2s");

// Each fragment must appear both in the run log and on standard output, so the run mirrors
// everything it logs to the terminal. Together they cover the environment dump, machine info, the
// exact command line and stress-ng's own output. The last two checks show the tool's result
// directory is kept and the log is copied into analysis/logs.
TEST_F(RunnerRun, StressNgRunLogsEverythingAndCopiesTheLog) {
  const auto cfg = write_config("s.yaml", k_short_stress);
  const auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path run = only_run_dir("stress-ng");
  const std::string log = slurp(run / "stress-ng-runner.log");
  for (const char* piece :
       {"############# dumping env ###########\n", "DURATION=2s\n",
        "########## machine info ###########\n", "/proc/cmdline:\n", "COMMAND TO RUN:\n",
        "stress-ng -t 2s --taskset 0 ", "stress-ng: info:", "successful run completed"}) {
    EXPECT_THAT(log, HasSubstr(piece));
    EXPECT_THAT(r.out, HasSubstr(piece));
  }
  EXPECT_TRUE(fs::is_directory(run / "stress-ng"));
  EXPECT_TRUE(fs::is_regular_file(run / "analysis" / "logs" / "stress-ng-runner.log"));
}

// The expected status comes from running stress-ng directly with the same bad --cpu-method, not
// from a fixed number. The runner must pass the tool's own exit code through unchanged.
TEST_F(RunnerRun, StatusIsTheToolsOwnExitCode) {
  auto cfg_env = k_short_stress;
  cfg_env.push_back({"EXTRA_ARGS", "--cpu-method no-such-method"});
  const auto cfg = write_config("bad.yaml", cfg_env);
  const auto direct =
      run_command({"stress-ng", "-t", "1s", "--cpu", "1", "--cpu-method", "no-such-method"},
                  {.env = base_env()});
  // Without a failing direct run, comparing the two statuses would prove nothing.
  ASSERT_NE(direct.status, 0);
  const auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env());
  EXPECT_EQ(r.status, direct.status) << r.out;
  EXPECT_THAT(r.out, HasSubstr("no-such-method"));
}

// SET_HIST_TRACE=y makes the run record under perf. The trace data must be non-empty, and the
// manifest must name it by the same absolute path.
TEST_F(RunnerRun, HistoricalTraceLeavesDataFileAndValidManifest) {
  auto cfg_env = k_short_stress;
  cfg_env.push_back({"SET_HIST_TRACE", "y"});
  const auto cfg = write_config("t.yaml", cfg_env);
  const auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path analysis = only_run_dir("stress-ng") / "analysis";
  EXPECT_GT(fs::file_size(analysis / "historical-trace-stress-ng.data"), 0u);
  const auto manifest = nlohmann::json::parse(slurp(analysis / "trace-metadata.json"));
  EXPECT_EQ(manifest["mode"], "run");
  EXPECT_EQ(manifest["artifacts"]["historical_artifact_path"],
            (analysis / "historical-trace-stress-ng.data").string());
  // The recorded command starts with perf, so the tool ran under the tracer rather than alone.
  EXPECT_EQ(manifest["command"]["full_command_argv"][0], "perf");
}

// rteval through its stand-in, measuring with real cyclictest.
std::vector<std::pair<std::string, std::string>> rteval_config(
    std::vector<std::pair<std::string, std::string>> extra = {}) {
  // THRESHOLD is set high so a spike only comes from RTEVAL_STANDIN_SPIKE and not from real
  // latency.
  EnvList env =
      cpu0_config("1", {{"MEASUREMENT_MODULE", "cyclictest"}, {"THRESHOLD", "100000000"}});
  // A name already in the list is overwritten in place; any other name is appended. So
  // rteval_config({{"MEASUREMENT_MODULE", "cyclictst"}}) replaces "cyclictest" instead of writing
  // the key twice.
  for (auto& [name, value] : extra) {
    auto same =
        std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (same != env.end()) {
      same->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  return env;
}

// A spike reported on stderr must give status 10 and put the spike line in the run log. The result
// directory must be moved into the run as rteval_run_results.
TEST_F(RunnerRun, RtevalSpikeOnStderrGivesStatusTenAndStagesResults) {
  const auto cfg = write_config("r.yaml", rteval_config());
  auto env = base_env(true);
  env["RTEVAL_STANDIN_SPIKE"] = "stderr";
  const auto r =
      runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()}, env);
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  const fs::path run = only_run_dir("rteval");
  EXPECT_THAT(slurp(run / "rteval-runner.log"),
              HasSubstr("rteval detected latency spike above threshold"));
  // The stand-in's newest result directory moved into the run; its archive is gone.
  ASSERT_TRUE(fs::is_directory(run / "rteval_run_results"));
  // Any entry still containing "rteval-" in the working directory means a result archive was left
  // behind after the move.
  for (const auto& e : fs::directory_iterator(work_dir())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("rteval-"))) << "left behind";
  }
}

// Settings that cannot be measured with end the run with status 2 before the tool starts.
TEST_F(RunnerRun, RefusedSettingsRunNothing) {
  // Each case pairs one bad setting with the exact refusal text. '3-1' is a range that selects no
  // CPU; '0,4096' names a CPU that must be offline.
  const struct {
    const char* name;
    std::string value;
    std::string message;
  } cases[] = {
      {"MEASUREMENT_MODULE", "cyclictst",
       "Invalid MEASUREMENT_MODULE: 'cyclictst' (rteval measures with timerlat or cyclictest)\n"},
      {"MEASUREMENT_CPUS", "3-1", "Invalid MEASUREMENT_CPUS: '3-1' selects no CPU\n"},
      {"MEASUREMENT_CPUS", "0,4096",
       "Invalid MEASUREMENT_CPUS: '0,4096' names CPUs that are not online on this host: 4096"},
  };
  // Each case writes over the same r.yaml, so one bad setting is tested at a time on top of the
  // valid rteval defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto cfg = write_config("r.yaml", rteval_config({{c.name, c.value}}));
    const auto r = runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()},
                          base_env(true));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.message));
    // Without "COMMAND TO RUN" in the output, the tool was never started.
    EXPECT_THAT(r.out, Not(HasSubstr("COMMAND TO RUN")));
  }
}

// A tool killed by SIGKILL (RTEVAL_STANDIN_SIGNAL=9) must give status 1, not 128+9. The log copy
// and the result directory must still appear.
TEST_F(RunnerRun, ToolKilledBySignalGivesOneAndResultsAreStillCopied) {
  const auto cfg = write_config("r.yaml", rteval_config());
  auto env = base_env(true);
  env["RTEVAL_STANDIN_SIGNAL"] = "9";
  const auto r =
      runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()}, env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const fs::path run = only_run_dir("rteval");
  EXPECT_TRUE(fs::is_regular_file(run / "analysis" / "logs" / "rteval-runner.log"));
  EXPECT_TRUE(fs::is_directory(run / "rteval_run_results"));
}

TEST_F(RunnerRun, SpikeTextBeforeTheToolStartsIsNotASpike) {
  // The text reaches the log through the environment dump (PERF_PROBES is unused without
  // tracing), before the tool's output begins.
  const auto cfg =
      write_config("r.yaml", rteval_config({{"PERF_PROBES", "Run aborted: breaktrace"}}));
  const auto r = runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env(true));
  // Status 0 means spike text is only matched in the tool's own output, not in lines written
  // before it.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Plan mode prints a PLAN line and exits 0 without starting the tool.
TEST_F(RunnerRun, PlanOnlyPrintsThePlanAndRunsNothing) {
  const auto cfg = write_config("r.yaml", rteval_config());
  const auto text =
      runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string(), "--plan"},
             base_env(true));
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_THAT(text.out, HasSubstr("PLAN runner=rteval config=" + cfg.string() + "\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("COMMAND TO RUN")));
  // only_run_dir still finds exactly one run directory, so plan mode creates one but leaves no
  // results in it.
  EXPECT_FALSE(fs::exists(only_run_dir("rteval") / "rteval_run_results"));

  const auto json = runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string(),
                            "--plan-json", "--plan"},
                           base_env(true));
  EXPECT_EQ(json.status, 0) << json.out;
  const auto begin = json.out.find("PLAN_JSON_BEGIN\n");
  const auto end = json.out.find("\nPLAN_JSON_END\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // "PLAN_JSON_BEGIN\n" is 16 characters, so parsing starts just after the marker. The length end
  // - begin - 16 stops before the newline that precedes PLAN_JSON_END.
  const auto plan = nlohmann::json::parse(json.out.substr(begin + 16, end - begin - 16));
  EXPECT_EQ(plan["runner_name"], "rteval");
  EXPECT_EQ(plan["argv"]["final_argv"][0], "rteval");
  EXPECT_EQ(plan["validation_result"]["errors"], nlohmann::json::array());
  // Nothing ran: the stand-in leaves no result directory behind.
  for (const auto& e : fs::directory_iterator(work_dir())) {
    // Only the written .yaml configs may remain in the working directory; any other entry would
    // mean rteval ran.
    EXPECT_EQ(e.path().extension(), ".yaml");
  }
}

// An empty DURATION leaves an empty token in the tool's argv. Even with --relaxed-validation that
// is an error, and the plan is still printed before the exit with status 1.
TEST_F(RunnerRun, PlanOnlyWithValidationErrorsExitsOne) {
  const auto cfg = write_config("r.yaml", rteval_config({{"DURATION", ""}}));
  const auto r = runner({"rteval", "--config", cfg.string(), "--output-dir", out_dir().string(),
                         "--plan", "--relaxed-validation"},
                        base_env(true));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Validation error [E_EMPTY_TOOL_ARGV]: "
                               "Tool argv is empty or contains empty tokens\n"));
  EXPECT_THAT(r.out, HasSubstr("PLAN runner=rteval"));
}

// PATH points at a directory that is never created, so no tool can be found. The block must list
// the missing tools and their install hints in exactly this order and wording.
TEST_F(RunnerRun, MissingToolsPrintTheBlockAndExitOne) {
  const auto cfg = write_config(
      "s.yaml", {{"PARTITION_TYPE", "CUSTOM"}, {"LOAD_CPUS", "0"}, {"MEASUREMENT_CPUS", "0"}});
  auto env = base_env();
  env["PATH"] = (tmp.path() / "empty").string();
  const auto r =
      runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("ERROR: The following required tools are missing:\n"
                               "  - sos\n"
                               "  - stress-ng\n"
                               "\nPlease install the missing tools. For example:\n"
                               "  - sosreport: Install the sos package\n"
                               "  - stress-ng: Install the stress-ng package\n"
                               "\nExiting due to missing required tools.\n"));
}

// With --penv, BATCH_NAME comes from the environment. Two plan runs under the same name must give
// run-1 and run-2.
TEST_F(RunnerRun, BatchRunsAreNumberedAndUnsafeNamesRejected) {
  const auto cfg = write_config("s.yaml", k_short_stress);
  auto env = base_env();
  for (int i = 0; i < 2; ++i) {
    env["BATCH_NAME"] = "nightly";
    const auto r = runner({"--penv", "stress-ng", "--config", cfg.string(), "--output-dir",
                           out_dir().string(), "--plan"},
                          env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const fs::path batch = out_dir() / "stress-ng-runner" / "batches" / "nightly";
  EXPECT_TRUE(fs::is_directory(batch / "run-1"));
  EXPECT_TRUE(fs::is_directory(batch / "run-2"));

  // A relative escape and an absolute path must both be refused with status 1 and an error naming
  // BATCH_NAME on stderr.
  for (const char* bad : {"../escape", "/tmp/abs"}) {
    env["BATCH_NAME"] = bad;
    const auto r = runner({"--penv", "stress-ng", "--config", cfg.string(), "--output-dir",
                           out_dir().string(), "--plan"},
                          env);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, HasSubstr("BATCH_NAME")) << bad;
    // "../escape" under batches would resolve to stress-ng-runner/escape, so that directory must
    // not exist.
    EXPECT_FALSE(fs::exists(out_dir() / "stress-ng-runner" / "escape"));
  }
}

// COPY_RESULT and COPY_RESULTS set to "n" must each stop the copy into analysis/logs.
TEST_F(RunnerRun, CopyResultSwitchAndItsDeprecatedAlias) {
  for (const char* name : {"COPY_RESULT", "COPY_RESULTS"}) {
    // A fresh output directory per name keeps one run under single, so the first directory entry
    // is that run.
    TempDir out;
    auto cfg_env = k_short_stress;
    cfg_env[0].second = "1s";
    cfg_env.push_back({name, "n"});
    const auto cfg = write_config("c.yaml", cfg_env);
    const auto r = runner(
        {"stress-ng", "--config", cfg.string(), "--output-dir", out.path().string()}, base_env());
    ASSERT_EQ(r.status, 0) << r.out;
    const fs::path single = out.path() / "stress-ng-runner" / "single";
    const fs::path run = fs::directory_iterator(single)->path();
    EXPECT_FALSE(fs::exists(run / "analysis" / "logs")) << name;
  }
}

// GEN_REPORT=y must leave at least one entry whose name starts with "sosreport-" in
// analysis/system_report.
TEST_F(RunnerRun, SystemReportIsGeneratedWithRealSos) {
  auto cfg_env = k_short_stress;
  cfg_env[0].second = "1s";
  cfg_env[1].second = "y";  // GEN_REPORT
  const auto cfg = write_config("sos.yaml", cfg_env);
  const auto r = runner({"stress-ng", "--config", cfg.string(), "--output-dir", out_dir().string()},
                        base_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path reports = only_run_dir("stress-ng") / "analysis" / "system_report";
  ASSERT_TRUE(fs::is_directory(reports)) << r.out;
  bool archive = false;
  for (const auto& e : fs::directory_iterator(reports)) {
    // rfind with position 0 only looks for a match at the start, so this is a prefix test.
    archive = archive || e.path().filename().string().rfind("sosreport-", 0) == 0;
  }
  EXPECT_TRUE(archive) << r.out;
}

// The debug shell takes the terminal instead of a run; a scripted shell stands in for the user.
TEST_F(RunnerRun, DebugShellRunsTheUsersShellInsteadOfTheTool) {
  // No tool settings are needed, because DEBUG_SHELL replaces the run.
  const auto cfg = write_config("dbg.yaml", {{"DEBUG_SHELL", "y"}, {"GEN_REPORT", "n"}});
  auto env = base_env();
  env["SHELL"] = "/bin/sh";
  std::vector<std::string> argv{TARNWELL_BINARY, "runner",       "stress-ng",       "--config",
                                cfg.string(),    "--output-dir", out_dir().string()};
  // The binary is run directly so stdin can carry a script. With SHELL=/bin/sh, the shell echoes a
  // marker and exits 0.
  const auto r = run_command(
      argv, {.env = env, .cwd = work_dir(), .stdin_text = "echo from-the-debug-shell\nexit 0\n"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("DEBUG_SHELL ENABLED\n"));
  // No "dumping env" section means no run took place, whichever branch below applies.
  EXPECT_THAT(r.out, Not(HasSubstr("dumping env")));
  // Inside a container the shell runs and its echo appears before the session-end line. On a host
  // the session is skipped, so the marker must not appear.
  if (runner_impl::detect_container(shared::real_host())) {
    EXPECT_THAT(r.out, HasSubstr("Container debug shell. Access options:\n"));
    EXPECT_THAT(r.out, HasSubstr("from-the-debug-shell\nDebug shell session ended.\n"));
  } else {
    EXPECT_THAT(r.out, HasSubstr("DEBUG_SHELL set but already in host shell; skipping "
                                 "interactive session.\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("from-the-debug-shell")));
  }
}

TEST(RunnerCli, ListAndTraceListAreExact) {
  const auto list = run_command({TARNWELL_BINARY, "runner", "--list"});
  EXPECT_EQ(list.status, 0);
  // The runner names are listed one per line in alphabetical order, with nothing else on stdout.
  EXPECT_EQ(list.out, "cyclictest\noslat\nrteval\nstress-ng\ntest\n");

  const auto traces = run_command({TARNWELL_BINARY, "runner", "--trace-list"});
  EXPECT_EQ(traces.status, 0);
  // The whole trace catalogue is compared byte for byte, so any change to a profile, tier or
  // add-on description fails this test.
  EXPECT_EQ(traces.out,
            "Trace profiles:\n"
            "  generic    - Generic tracing profile for modern Linux kernels.\n"
            "\nTrace tiers:\n"
            "  min        - micro_base only\n"
            "  med        - micro_base + micro_plus\n"
            "  max        - micro_base + micro_plus + mono_base\n"
            "\nTrace add-ons (generic profile):\n"
            "  futex          - Synchronization/hand-off proxy (IPC-like). Disabled by default.\n"
            "  syscalls_min   - Minimal syscall tracing (high volume).\n"
            "  block_full     - Expanded block layer visibility.\n"
            "  net_full       - Expanded network stack visibility.\n"
            "  mm_pressure_full - Expanded memory pressure/reclaim visibility.\n"
            "  fs_ext4        - Ext4-specific filesystem tracepoints.\n"
            "  fs_xfs         - XFS-specific filesystem tracepoints (best-effort).\n"
            "  power_full     - Expanded power/idle/frequency visibility.\n");
}

TEST(RunnerCli, UsageErrors) {
  // Trace selection options are refused, with or without a runner word, and say why.
  const auto trace_opt = run_command({TARNWELL_BINARY, "runner", "--trace-profile", "generic"});
  // A trace option gives status 2 with nothing on stdout; the reason is on stderr and points to
  // the configuration key.
  EXPECT_EQ(trace_opt.status, 2);
  EXPECT_EQ(trace_opt.out, "");
  EXPECT_EQ(trace_opt.err,
            "Error: --trace-profile is not a command-line option; set TRACE_PROFILE in the "
            "configuration file (or in the environment, with --penv)\n");
  const auto tier = run_command({TARNWELL_BINARY, "runner", "stress-ng", "--trace-tier", "min"});
  EXPECT_EQ(tier.status, 2);
  EXPECT_EQ(tier.out, "");
  EXPECT_THAT(tier.err, HasSubstr("Error: --trace-tier is not a command-line option; set "
                                  "TRACE_TIER in the configuration file"));

  // RUNNER and CONFIG_NAME are removed so the binary cannot choose a runner from the environment.
  auto env = current_environment();
  env.erase("RUNNER");
  env.erase("CONFIG_NAME");
  const auto bogus = run_command({TARNWELL_BINARY, "runner", "--bogus"}, {.env = env});
  EXPECT_EQ(bogus.status, 2);
  // The unsupported-argument error is expected on stdout, unlike the other usage errors.
  EXPECT_EQ(bogus.out, "Error: unsupported top-level arguments: --bogus\n");

  const auto none = run_command({TARNWELL_BINARY, "runner"}, {.env = env});
  EXPECT_EQ(none.status, 2);
  // With no runner given, the error goes to stderr and the list of available runners to stdout,
  // both with status 2.
  EXPECT_EQ(none.err,
            "Error: no runner specified.\nProvide the runner name as an argument, or set "
            "RUNNER.\n\n");
  EXPECT_THAT(none.out,
              HasSubstr("Available runners:\ncyclictest\noslat\nrteval\nstress-ng\ntest\n"));

  const auto unknown = run_command({TARNWELL_BINARY, "runner", "nosuch"}, {.env = env});
  // An unknown runner name exits 1, not 2, and prints the list after the error.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out,
            "Error: Runner 'nosuch' not found.\ncyclictest\noslat\nrteval\nstress-ng\ntest\n");
}

TEST(RunnerCli, TraceValidateAgainstRealPerf) {
  auto env = current_environment();
  for (auto it = env.begin(); it != env.end();) {
    // erase returns the next iterator, so erased and kept entries advance the same way. Every
    // TRACE_ variable is removed, so the defaults apply: profile generic, tier min, no add-ons.
    it = it->first.rfind("TRACE_", 0) == 0 ? env.erase(it) : std::next(it);
  }
  const auto json =
      run_command({TARNWELL_BINARY, "runner", "--trace-validate", "--json"}, {.env = env});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  // The JSON mode must report ok and mode "validate"; the text mode must show the default
  // selection and the required sched events.
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["mode"], "validate");

  const auto text = run_command({TARNWELL_BINARY, "runner", "--trace-validate"}, {.env = env});
  EXPECT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("Trace selection (requested):\n  profile: \"generic\"\n"
                                  "  tier:    \"min\"\n  addons:  (none)\n"));
  EXPECT_THAT(text.out, HasSubstr("  required:     sched:sched_switch, sched:sched_wakeup\n"));
}

TEST(RunnerCli, GeneratesSequenceFiles) {
  TempDir dir;
  auto env = current_environment();
  // Sequence files are written to a temporary directory named by RUNNER_SYSTEM_SEQUENCE_DIR, and
  // CONFIG_NAME is removed from the environment.
  env["RUNNER_SYSTEM_SEQUENCE_DIR"] = (dir.path() / "seq").string();
  env.erase("CONFIG_NAME");
  const auto r =
      run_command({TARNWELL_BINARY, "runner", "--generate-runner-sequences"}, {.env = env});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The message counts four runners, while --list shows five. The files checked here belong to
  // rteval, stress-ng, cyclictest and oslat.
  EXPECT_THAT(r.out, HasSubstr("Generating sequences for 4 runners...\n"));
  EXPECT_THAT(r.out, HasSubstr("Sequence generation complete.\n"));
  for (const char* f : {"rteval/base-seq.yaml", "rteval/general_loads_work-seq.yaml",
                        "rteval/realtime_workloads_work-seq.yaml", "stress-ng/base-seq.yaml",
                        "cyclictest/base-seq.yaml", "oslat/base-seq.yaml"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "seq" / f)) << f;
  }
  const std::string loads = slurp(dir.path() / "seq" / "rteval" / "general_loads_work-seq.yaml");
  // 'y' and 'n' must be quoted in the YAML so YAML 1.1 readers keep them as strings, while CUSTOM
  // is written bare.
  EXPECT_THAT(loads, HasSubstr("- name: ONLYLOAD\n  value: 'y'\n"));
  EXPECT_THAT(loads, HasSubstr("- name: NOLOADS\n  value: 'n'\n"));
  EXPECT_THAT(loads, HasSubstr("- name: PARTITION_TYPE\n  value: CUSTOM\n"));
}

}  // namespace
}  // namespace tarnwell::testing
