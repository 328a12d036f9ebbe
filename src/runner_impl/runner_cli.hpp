#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// The runner command line. args[0] is the word "runner"; the runner's own arguments follow.
// Returns the process exit status.
int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env);

}  // namespace tarnwell::runner_impl
