#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/env.hpp"

namespace tarnwell::cli {

// The top-level usage text, without a trailing newline.
const std::string& usage_text();

// Dispatches on args[1] (args[0] is the invocation name): answers --help and --version itself and
// hands `runner` and `system` on to their families. Returns the process exit status.
int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env);

}  // namespace tarnwell::cli
