#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/system_cli.hpp"

namespace tarnwell::system {

// `tarnwell system render`: `args` are the arguments after the verb. YAML goes to `streams.out`
// (when writing to "-"), everything else to `streams.err`. Returns 0, 1 for file failures, 2 for
// usage, profile, validation and topology errors.
int32_t handle_render(const std::vector<std::string>& args, const CliStreams& streams);

// The help text of `tarnwell system render`, ending in a line break.
const std::string& render_help_text();

// Prints the render help text to standard error.
void print_render_help();

}  // namespace tarnwell::system
