#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/runner_context.hpp"
#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl::standard_runners::rteval {

// The rteval tool's own configuration file, switched to the chosen measurement module.
inline constexpr const char* k_rteval_config_path = "/etc/rteval.conf";

// The rteval runner's data: names, tools, spike texts, sequences, staging rule, defaults.
RunnerDefinition definition();

// build_command, validate_env = validate_measurement_module on this host, prepare =
// edit_rteval_config, init = init_rteval, hint_provider.
RunnerHooks hooks();

// True for the measurement modules rteval has: timerlat and cyclictest (any case, blanks around).
bool is_known_module(std::string_view module);

// Refuses a MEASUREMENT_MODULE rteval does not have, and module timerlat (unless ONLYLOAD=y) on a
// kernel without the timerlat tracer, as listed by sys/kernel/tracing/available_tracers or
// sys/kernel/debug/tracing/available_tracers under `root` ("/" for this host); neither readable
// counts as absent. Unset or blank: accepted (rteval's own configuration decides).
std::expected<void, shared::RunnerError> validate_measurement_module(
    const shared::EnvMap& env, const std::filesystem::path& root);

// The rteval argument list for the resolved environment and the two CPU sets.
std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus);

// The one "activate" operation for MEASUREMENT_MODULE (trimmed, lower-cased), or nullopt when the
// variable is unset or blank, or names a module rteval does not have (that run is refused, and
// rteval's file is left as it is).
std::optional<ConfigOp> build_rteval_config_op(const shared::EnvMap& env);

// Applies build_rteval_config_op to k_rteval_config_path through ctx.apply_config_ops.
void edit_rteval_config(const RunnerContext& ctx);

// Creates `home`/.rteval (parents included); `home` nullptr or not valid UTF-8 means "/root".
// A failure is logged as a warning through ctx.log.
void init_rteval_in_home(const RunnerContext& ctx, const char* home);

// init_rteval_in_home with the process environment's HOME.
void init_rteval(const RunnerContext& ctx);

// {"--timerlat-trace={trace_file}"} for module "timerlat" with a non-empty threshold, else {}.
std::vector<std::string> hint_provider(const std::string& module, const std::string& threshold,
                                       const std::string& trace_file);

}  // namespace tarnwell::runner_impl::standard_runners::rteval
