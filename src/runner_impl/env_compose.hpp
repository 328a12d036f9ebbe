#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/app_tool_args.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl {

// Names accepted from a configuration file or the process environment.
using EnvAllowList = std::set<std::string, std::less<>>;

// The boolean variables, in the order normalize_env_values walks them.
const std::vector<std::string>& boolean_env_variables();

// Built-in defaults (with the values derived from the tool options), then every entry of the
// runner's own default environment laid over them.
shared::EnvMap build_environment_defaults(const ToolArgs& options,
                                          const shared::EnvMap& runner_defaults);

// Every name of `env`, plus the alias COPY_RESULTS.
EnvAllowList build_env_allowlist(const shared::EnvMap& env);

// Moves a COPY_RESULTS entry to COPY_RESULT (replacing it). Silent.
void apply_aliases(shared::EnvMap& env);

// Applies aliases and folds the boolean variables' spellings to "y"/"n"; an empty value becomes
// "n" and an unrecognised one is kept, each with a warning line to `sink`.
shared::EnvMap normalize_env_values(shared::EnvMap env, const shared::MessageSink& sink);

// Normalises a map loaded from a configuration file and checks every name against the allow-list.
// Error: "Unknown environment variable(s): ..." with suggestions.
std::expected<shared::EnvMap, std::string> validate_and_filter_env(shared::EnvMap loaded,
                                                                   const EnvAllowList& allowlist,
                                                                   const shared::MessageSink& sink);

// Up to three allowed names within edit distance 2 of `unknown`, nearest first, then by name.
std::vector<std::string> suggest_keys(std::string_view unknown, const EnvAllowList& allowlist);

// Without `penv`, warns about allowed process variables and changes nothing. With `penv`, allowed
// process variables override `env`; near-misses of allowed names are an error ("Unexpected process
// environment variable(s): ...").
std::expected<shared::EnvMap, std::string> apply_process_env_overrides(
    shared::EnvMap env, const EnvAllowList& allowlist, bool penv, const shared::EnvMap& process_env,
    const shared::MessageSink& sink);

// Boolean normalisation of the whole map, then the tool options given on the command line win.
shared::EnvMap normalize_and_apply_precedence(shared::EnvMap env, const ToolArgs& options,
                                              const shared::MessageSink& sink);

}  // namespace tarnwell::runner_impl
