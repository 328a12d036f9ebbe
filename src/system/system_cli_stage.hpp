#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/system_cli.hpp"

namespace tarnwell::system {

// `tarnwell system stage`: `args` are the arguments after the verb; everything is written to
// `streams.err`. Returns 0, 1 for file failures, 2 for usage, profile and validation errors.
int32_t handle_stage(const std::vector<std::string>& args, const CliStreams& streams);

// The help text of `tarnwell system stage`, ending in a line break.
const std::string& stage_help_text();

// Prints the stage help text to standard error.
void print_stage_help();

}  // namespace tarnwell::system
