#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "system/cli_streams.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

struct ApplyHost;

// The system command line. args[0] is the word "system"; external commands go through `executor`.
// Returns the process exit status.
int32_t cli_main_with_executor(const std::vector<std::string>& args, const shared::EnvMap& env,
                               CommandExecutor& executor);

// As above, writing through `streams` instead of the process's streams.
int32_t cli_main_with_streams(const std::vector<std::string>& args, const shared::EnvMap& env,
                              CommandExecutor& executor, const CliStreams& streams);

// As above, with the host that `apply` uses (topology, signals, sleeping) given explicitly.
int32_t cli_main_with_streams(const std::vector<std::string>& args, const shared::EnvMap& env,
                              CommandExecutor& executor, const CliStreams& streams,
                              const ApplyHost& host);

// The help text of `tarnwell system`, ending in a line break.
const std::string& system_help_text();

}  // namespace tarnwell::system
