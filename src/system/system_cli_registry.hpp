#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "system/cli_streams.hpp"

namespace tarnwell::system {

// `tarnwell system registry`: `args` are the arguments after the word "registry"; the root comes
// from --registry-root, then `env`. Listings and entry details go to `streams.out`, help texts and
// diagnostics to `streams.err`. Returns 0, 1 for file failures, 2 for usage errors.
int32_t handle_registry(const std::vector<std::string>& args, const shared::EnvMap& env,
                        const CliStreams& streams);

// `registry show` and `registry stage` with the resolved root and the arguments after the
// subcommand; a --registry-root among them replaces `root`.
int32_t handle_registry_show(std::filesystem::path root, const std::vector<std::string>& args,
                             const CliStreams& streams);
int32_t handle_registry_stage(std::filesystem::path root, const std::vector<std::string>& args,
                              const CliStreams& streams);

// The help texts, ending in a line break.
const std::string& registry_help_text();
const std::string& registry_stage_help_text();

}  // namespace tarnwell::system
