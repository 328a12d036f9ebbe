#pragma once

// The run directory of one run: BASE_RUN_DIR/<tool>-runner/{configs,batches,single}/..., taken
// exclusively and locked for the run's life.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "shared/env.hpp"
#include "shared/file_lock.hpp"
#include "shared/host.hpp"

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
// The timestamp of a run without batch and RUN_ID is the host's wall clock.
std::expected<RunPaths, std::string> create_folder_structure_for_tool(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env,
    shared::Host& host = shared::real_host());

// `when` in UTC as "YYYYMMDD-HHMMSS"; a time before 1970 gives "19700101-000000".
std::string format_timestamp_for_run_at(std::chrono::system_clock::time_point when);

}  // namespace tarnwell::runner_impl
