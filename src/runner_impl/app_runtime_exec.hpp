#pragma once

// The runner's runtime, one header per concept: run directories, tool execution, the run's
// outcome and the system report.

#include "runner_impl/run_directories.hpp"
#include "runner_impl/run_outcome.hpp"
#include "runner_impl/system_report.hpp"
#include "runner_impl/tool_execution.hpp"
