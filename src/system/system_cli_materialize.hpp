#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "system/cli_streams.hpp"

namespace tarnwell::system {

// `tarnwell system materialize`: `args` are the arguments after the verb. Dry-run assignment
// lines go to `streams.out`, everything else to `streams.err`. Returns 0, 1 for file failures, 2
// for usage, profile, validation and topology errors. The topology is read under `sysfs_path`
// when no snapshot applies.
int32_t handle_materialize(const std::vector<std::string>& args, const CliStreams& streams,
                           const std::filesystem::path& sysfs_path);

// The help text of `tarnwell system materialize`, ending in a line break.
const std::string& materialize_help_text();

}  // namespace tarnwell::system
