#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "system/system_backends.hpp"

namespace tarnwell::system {

// The system command line. args[0] is the word "system"; external commands go through `executor`.
// Returns the process exit status.
int32_t cli_main_with_executor(const std::vector<std::string>& args, const shared::EnvMap& env,
                               CommandExecutor& executor);

}  // namespace tarnwell::system
