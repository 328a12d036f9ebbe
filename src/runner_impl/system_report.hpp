#pragma once

// The system report (sos) at the end of a run.

#include <string>

#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// Runs "sos report --batch --tmp-dir <analysis>/system_report --name <runner>-<run dir name>
// --no-report" through `host` (argument vector, no shell) and logs its output and outcome. With
// `signals`, sos runs in a process group of its own (parent-death signal and a group watch as for
// the tool) and signals are passed on to that group; once one has been, the group gets five
// seconds and then SIGKILL, and what is left of it afterwards is killed. Whether a signal came is
// the caller's to ask `signals`. Never fails.
void generate_system_report_standalone(shared::Host& host, const std::string& runner_name,
                                       const std::string& analysis_dir, const std::string& run_dir,
                                       const shared::EnvMap& env, const shared::MessageSink& log,
                                       shared::RunSignals* signals = nullptr);

}  // namespace tarnwell::runner_impl
