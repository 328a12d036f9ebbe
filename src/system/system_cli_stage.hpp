#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/cli_streams.hpp"
#include "system/system_pipeline.hpp"

namespace tarnwell::system {

// What `take_stage_option` made of one argument.
enum class StageOptionTake { NotStageOption, Taken, MissingValue };

// Takes the staging option at args[i] into `options`: --overwrite, --verbose, or --stage-root,
// --stage-name, --container-base-dir with the value after it (`i` then moves onto the value). A
// value option at the end is reported on `streams` as "Error: {} requires a value.".
StageOptionTake take_stage_option(const std::vector<std::string>& args, std::size_t& i,
                                  StageOptions& options, const CliStreams& streams);

// `tarnwell system stage`: `args` are the arguments after the verb; everything is written to
// `streams.err`. Returns 0, 1 for file failures, 2 for usage, profile and validation errors.
int32_t handle_stage(const std::vector<std::string>& args, const CliStreams& streams);

// The help text of `tarnwell system stage`, ending in a line break.
const std::string& stage_help_text();

}  // namespace tarnwell::system
