#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

// Where the system command line writes: `out` receives results only (rendered YAML), `err` every
// help text and diagnostic. Each call passes raw bytes, line breaks included.
struct CliStreams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The process's standard output and standard error.
CliStreams standard_streams();

// The system command line. args[0] is the word "system"; external commands go through `executor`.
// Returns the process exit status.
int32_t cli_main_with_executor(const std::vector<std::string>& args, const shared::EnvMap& env,
                               CommandExecutor& executor);

// As above, writing through `streams` instead of the process's streams.
int32_t cli_main_with_streams(const std::vector<std::string>& args, const shared::EnvMap& env,
                              CommandExecutor& executor, const CliStreams& streams);

// The help text of `tarnwell system`, ending in a line break.
const std::string& system_help_text();

// Prints the system help text to standard error.
void print_system_help();

}  // namespace tarnwell::system
