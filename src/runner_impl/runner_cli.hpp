#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// The runner command line. args[0] is the word "runner"; the runner's own arguments follow.
// Returns the process exit status.
// A runner run goes through `host`.
int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env,
                 shared::Host& host = shared::real_host());

}  // namespace tarnwell::runner_impl
