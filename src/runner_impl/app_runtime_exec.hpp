#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/run_writes.hpp"
#include "runner_impl/runner_definition.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"
#include "shared/file_lock.hpp"
#include "shared/signal_forward.hpp"

namespace tarnwell::runner_impl {

// The paths of one run, in the order the engine consumes them. The data directory
// (run_dir/data_dir_name) is created too but not returned.
struct RunPaths {
  std::string log_file;
  std::string run_dir;
  std::string configs_dir;
  std::string analysis_dir;
  // The run directory existed before (a reused RUN_ID): what an earlier run left is still there.
  bool reused = false;
  // Held for the run's life: a second run in this directory is refused while this one runs.
  std::shared_ptr<shared::FileLock> lock;
};

// The lock file of a run directory, held by the run that uses it.
inline constexpr const char* k_run_lock_name = ".tarnwell-run.lock";

// Creates BASE_RUN_DIR/<tool>-runner with configs/, the run directory (batches/BATCH_NAME/run-N
// or single/run-<RUN_ID or timestamp>), its data and analysis directories, and an empty log file.
// BATCH_NAME and RUN_ID must stay inside the tool's base directory (not absolute, no ".."
// component); otherwise nothing is created. A new run directory is created exclusively: in a
// batch the next free number is taken, and a timestamp that another run already holds gets a
// "-2", "-3"... suffix; an explicit RUN_ID is reused on purpose. Before the log file is emptied
// the run directory's lock file (k_run_lock_name) is locked exclusively; a directory another run
// still holds is refused ("Run directory {} is in use by another run (pid {}); refusing to start a
// second run in it"), and nothing in it is touched. Error: one message text.
std::expected<RunPaths, std::string> create_folder_structure_for_tool(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env);

// As above with the timestamp source injected (for runs without batch and RUN_ID).
std::expected<RunPaths, std::string> create_folder_structure_for_tool_explicit(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env,
    const std::function<std::string()>& timestamp);

// The current UTC time as "YYYYMMDD-HHMMSS".
std::string format_timestamp_for_run();

// `when` in UTC as "YYYYMMDD-HHMMSS"; a time before 1970 gives "19700101-000000".
std::string format_timestamp_for_run_at(std::chrono::system_clock::time_point when);

// What running the tool produced: its exit code (1 when it could not be started, could not be
// waited for, or was ended by a signal) and the log file size before it started; the first spike
// found in its output as the echo threads passed it on; the error of the first failed write of
// its output to the log (empty: none); and the signal that interrupted the run (0: none).
struct ExecutionResult {
  bool started = false;  // the tool was started (not: it could not be, or a signal came first)
  int32_t exit_code = 0;
  uint64_t output_offset = 0;
  std::optional<std::size_t> spike;  // index into the detectors given to execute_command
  std::string log_error;
  int interrupted_by = 0;
  // A line of tarnwell's own or an analysis file was lost (the log error above is the tool's).
  bool files_lost = false;
};

// How long the output of a tool that has exited is still mirrored: a descendant that keeps the
// pipes open (a daemon, a forgotten background job) must not hold the run.
inline constexpr std::chrono::milliseconds k_drain_limit{3000};

// Where the mirrored output goes, how the start delay sleeps and how long the output is drained
// after the tool exited; replaceable in tests.
struct ExecOptions {
  int terminal_fd = 1;
  std::function<void(uint64_t seconds)> sleep_seconds;  // empty: really sleep
  std::chrono::milliseconds drain_limit = k_drain_limit;
  // Runs once the tool is spawned, before the echo threads start (they inherit its affinity).
  std::function<void()> after_spawn;
  // The run's signal handling, when the caller holds it for the whole run; null: one of its own
  // while the tool runs.
  shared::SignalForwarder* forwarder = nullptr;
  // Where a lost write of the tool's output to the log is recorded; null: nowhere.
  RunWrites* writes = nullptr;
};

// The start delay that DELAY asks for: an unsigned decimal count of seconds with an optional
// leading "+"; anything else (a sign alone, "-", other characters, overflow) is 0.
uint64_t parse_delay_seconds(std::string_view text);

// Runs `argv` (argv[0] looked up on PATH) in a process group of its own, with the process
// environment and standard input inherited, mirroring its standard output and error line by line
// to standard output and the log file and scanning them for `detectors`; logs the command line
// first and honours DELAY from `env` (a signal during the delay ends it: the tool is not started).
// The tool gets SIGKILL as its parent-death signal and a GroupGuard watches its group, so nothing
// of it outlives us however we end. While the tool runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// passed on to its group (a second signal kills the group) and the run goes on to its end; the
// interrupting signal is logged and returned. After an abnormal end (a signal ended the tool or
// interrupted the run) what is left of its group is killed and reported. Once the tool has exited
// its output is drained for at most the drain limit, then a descendant still holding it is logged
// and left alone. A failed log write is logged once as a WARNING. Never fails: a tool that cannot
// be started gives exit code 1 after two logged lines.
ExecutionResult execute_command(const std::vector<std::string>& argv, const shared::EnvMap& env,
                                const shared::MessageSink& log, const std::string& log_file,
                                const std::vector<SpikeDetectorTuple>& detectors = {});

// As above with the terminal descriptor, the sleep and the drain limit injected.
ExecutionResult execute_command_explicit(const std::vector<std::string>& argv,
                                         const shared::EnvMap& env, const shared::MessageSink& log,
                                         const std::string& log_file, const ExecOptions& options,
                                         const std::vector<SpikeDetectorTuple>& detectors = {});

// Decides the run's status: the historical-trace artifact check (its error is returned as is),
// then the spike scan of the log from `output_offset` (a spike gives the detector's exit code
// whatever the tool returned), else the tool's exit code, each with its logged message.
std::expected<int32_t, std::string> analyze_exit_code(
    int32_t exit_code, const std::string& log_file, uint64_t output_offset,
    const std::vector<SpikeDetectorTuple>& detectors, const TraceInfoMap& trace_info,
    const shared::MessageSink& log, const std::string& runner_name, const shared::EnvMap& env);

// Decides the run's status from what execute_command saw: the historical-trace artifact check
// (its error is returned as is), then the spike found in the tool's output stream (it gives the
// detector's exit code whatever the tool returned), else the tool's exit code, each with its
// logged message. A run whose output could not all be written to the log fails with 1 unless a
// spike or a non-zero exit code already decides it.
std::expected<int32_t, std::string> analyze_execution(
    const ExecutionResult& executed, const std::vector<SpikeDetectorTuple>& detectors,
    const TraceInfoMap& trace_info, const shared::MessageSink& log, const std::string& runner_name,
    const shared::EnvMap& env);

// True when `program` is a regular file (links followed) in a directory of the process's PATH;
// no permission check; an empty PATH entry is the current directory; PATH unset: false.
bool which(std::string_view program);

// As `which`, with the PATH value given (nullopt: PATH unset).
bool which_in_path(std::string_view program, std::optional<std::string_view> path_value);

// Runs "sos report --batch --tmp-dir <analysis>/system_report --name <runner>-<run dir name>
// --no-report" (argument vector, no shell) and logs its output and outcome. Never fails.
void generate_system_report_standalone(const std::string& runner_name,
                                       const std::string& analysis_dir, const std::string& run_dir,
                                       const shared::EnvMap& env, const shared::MessageSink& log,
                                       shared::SignalForwarder* forwarder = nullptr);

// As above with the sos program injected (a name looked up on PATH, or a path). With a
// `forwarder`, sos runs in a process group of its own (parent-death signal and GroupGuard as for
// the tool) and signals are passed on to that group; what is left of it after an interruption is
// killed. Whether a signal came is the forwarder's to tell.
void generate_system_report_explicit(const std::string& runner_name,
                                     const std::string& analysis_dir, const std::string& run_dir,
                                     const shared::EnvMap& env, const shared::MessageSink& log,
                                     const std::string& sos_program,
                                     shared::SignalForwarder* forwarder = nullptr);

}  // namespace tarnwell::runner_impl
