#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/run_writes.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// One configuration-file edit operation (a JSON object; keys are read by the config editor).
using ConfigOp = nlohmann::json;

// Applies `ops` in order to the file at `path`; reports only through the run's log.
using ApplyConfigOpsFn =
    std::function<void(const std::string& path, const std::vector<ConfigOp>& ops)>;

// The record handed to the runner hooks and the post-run passes. Built once per run by the
// engine; nobody changes it afterwards.
struct RunnerContext {
  std::string run_dir;
  std::string analysis_dir;
  std::string configs_dir;
  std::string log_file;
  std::string data_dir_name;
  shared::MessageSink log;            // the run's log function
  ApplyConfigOpsFn apply_config_ops;  // the config editor, dry-run when `plan_only`
  shared::EnvMap env;                 // copy of the resolved environment
  bool plan_only = false;             // PLAN_ONLY is exactly "y"
  std::optional<std::string> home;    // the process's HOME, from the host (nullopt: unset)
};

// The run's log function: for each message, appends message + "\n" to `log_file` (opened and
// closed per message, created 0666 before the umask), then writes message + "\n" to `out` (the
// terminal) and flushes; `out` must outlive the function. With `writes`, a line the file did not
// take is recorded there, and the first such loss is announced on `out` ("WARNING: Could not write
// to the log file {}: {}") before the message itself.
shared::MessageSink make_log_function(std::string log_file, std::ostream& out,
                                      std::shared_ptr<RunWrites> writes = nullptr);

// Binds the config editor to a log function and the plan-only flag (plan-only: never writes).
ApplyConfigOpsFn make_apply_config_ops(shared::MessageSink log, bool plan_only);

// Builds the context: `log` from make_log_function(log_file, out, writes),
// `apply_config_ops` bound to that log, and `plan_only` from env's PLAN_ONLY (exactly "y").
RunnerContext make_runner_context(std::string run_dir, std::string analysis_dir,
                                  std::string configs_dir, std::string log_file,
                                  std::string data_dir_name, shared::EnvMap env, std::ostream& out,
                                  std::shared_ptr<RunWrites> writes = nullptr);

}  // namespace tarnwell::runner_impl
