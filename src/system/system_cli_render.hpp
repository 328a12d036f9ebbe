#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "system/cli_streams.hpp"
#include "system/system_runtime_config.hpp"

namespace tarnwell::system {

// `tarnwell system render`: `args` are the arguments after the verb. YAML goes to `streams.out`
// (when writing to "-"), everything else to `streams.err`. Returns 0, 1 for file failures, 2 for
// usage, profile, validation and topology errors.
int32_t handle_render(const std::vector<std::string>& args, const CliStreams& streams);

// --target (only "kubernetes") and --runtime-config (only with a target), as render and stage
// take them. Error: the text after "Error: ".
std::expected<void, std::string> check_target_options(
    const std::optional<std::string>& target, const std::optional<std::string>& runtime_config);

// The runtime configuration --runtime-config names (it must exist), or the defaults.
std::expected<RuntimeConfig, SystemRenderError> read_target_runtime_config(
    const std::optional<std::string>& path);

// The help text of `tarnwell system render`, ending in a line break.
const std::string& render_help_text();

}  // namespace tarnwell::system
