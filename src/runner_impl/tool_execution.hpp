#pragma once

// Running the tool: its output mirrored to the terminal and the log and scanned for spikes, its
// group watched, signals passed on to it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/run_writes.hpp"
#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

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

// What the caller may set for one execution (the host supplies the rest).
struct ExecOptions {
  // How long the output of a tool that has exited is still mirrored.
  std::chrono::milliseconds drain_limit = k_drain_limit;
  // Runs once the tool is spawned, before the echo threads start (they inherit its affinity).
  std::function<void()> after_spawn;
  // The run's signal handling, when the caller holds it for the whole run; null: the host's, for
  // as long as the tool runs.
  shared::RunSignals* signals = nullptr;
  // Where a lost write of the tool's output to the log is recorded; null: nowhere.
  RunWrites* writes = nullptr;
};

// The start delay that DELAY asks for: an unsigned decimal count of seconds with an optional
// leading "+"; anything else (a sign alone, "-", other characters, overflow) is 0.
uint64_t parse_delay_seconds(std::string_view text);

// Runs `argv` (argv[0] looked up on PATH) in a process group of its own, with the process
// environment and standard input inherited, mirroring its standard output and error line by line
// to the host's terminal and the log file and scanning them for `detectors`; logs the command line
// first and honours DELAY from `env` (a signal during the delay ends it: the tool is not started).
// The tool gets SIGKILL as its parent-death signal and a GroupGuard watches its group, so nothing
// of it outlives us however we end. While the tool runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT are
// passed on to its group (a second signal kills the group) and the run goes on to its end; the
// interrupting signal is logged and returned. After an abnormal end (a signal ended the tool or
// interrupted the run) what is left of its group is killed and reported. Once the tool has exited
// its output is drained for at most the drain limit, then a descendant still holding it is logged
// and left alone. A failed log write is logged once as a WARNING. Never fails: a tool that cannot
// be started gives exit code 1 after two logged lines.
// The tool is started, watched, signalled and its output mirrored to through `host`; the delay
// sleeps on the host's clock.
ExecutionResult execute_command(shared::Host& host, const std::vector<std::string>& argv,
                                const shared::EnvMap& env, const shared::MessageSink& log,
                                const std::string& log_file, const ExecOptions& options = {},
                                const std::vector<SpikeDetectorTuple>& detectors = {});

}  // namespace tarnwell::runner_impl
