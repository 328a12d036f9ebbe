#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "runner_impl/app_tool_args.hpp"
#include "runner_impl/env_compose.hpp"
#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl {

// Configuration files are a few kilobytes; anything past this is refused before parsing.
inline constexpr std::size_t k_max_config_file_bytes = 4 * 1024 * 1024;
// Aliases let a small file repeat one large value under many names; the names and values one
// file contributes are refused past this many bytes in total.
inline constexpr std::size_t k_max_config_env_bytes = 64 * 1024 * 1024;

// What a configuration file contributes: its variables and the names it defined.
struct LoadedConfigEnv {
  shared::EnvMap env;
  std::set<std::string> names;
};

// The outcome of resolving a run's configuration.
struct ResolvedConfig {
  shared::EnvMap env;                       // the resolved environment
  ToolArgs options;                         // the parsed tool options
  std::vector<std::string> remaining_args;  // tool arguments that are not options
};

// Parses the tool arguments, composes defaults, configuration file and (with --penv) the process
// environment under the fixed precedence, searching relative to the current directory. Warnings
// go to `sink`; the only failure is a ConfigError carrying one message.
std::expected<ResolvedConfig, shared::ConfigError> resolve_config(
    std::string_view runner_name, const shared::EnvMap& runner_defaults,
    const std::vector<std::string>& tool_args, const shared::EnvMap& process_env,
    const shared::MessageSink& sink);

// resolve_config with the current directory given instead of asked of the system.
std::expected<ResolvedConfig, shared::ConfigError> resolve_config_explicit(
    std::string_view runner_name, const shared::EnvMap& runner_defaults,
    const std::vector<std::string>& tool_args, const shared::EnvMap& process_env,
    const std::filesystem::path& cwd, const shared::MessageSink& sink);

// Where the configuration came from: --config, else --config-name, else CONFIG_PATH when the key
// exists (even empty), else "".
std::string resolve_config_source(const ToolArgs& options, const shared::EnvMap& env);

// The file to load: --config (which must exist), else a name from --config-name / CONFIG_NAME
// looked up through the search directories. nullopt: no file was asked for. Error: the message.
std::expected<std::optional<std::filesystem::path>, std::string> validate_config_file(
    const ToolArgs& options, const shared::EnvMap& env, std::string_view runner_name,
    const std::filesystem::path& cwd);

// Directories searched for a configuration by name, in order, without repeats.
std::vector<std::filesystem::path> search_paths_for_config_core(const shared::EnvMap& env,
                                                                std::string_view runner_name,
                                                                const std::filesystem::path& cwd);

// Reads and loads a configuration file (see load_config_env_from_text). Unreadable, oversized,
// directory, not UTF-8 text: "Failed to read config file {}: {}".
std::expected<LoadedConfigEnv, std::string> load_config_env(const std::filesystem::path& path,
                                                            const shared::MessageSink& sink);

// Loads configuration text; `path` only names the file in messages. Sends "Loaded configuration
// from {}" once the document is known to be a mapping. Errors are single message lines.
std::expected<LoadedConfigEnv, std::string> load_config_env_from_text(
    std::string_view text, const std::filesystem::path& path, const shared::MessageSink& sink);

// Finds, loads and checks the configuration file, then lays its entries over `env`. Without a
// file, `env` comes back unchanged with no names.
std::expected<LoadedConfigEnv, std::string> merge_config_env_if_present(
    shared::EnvMap env, const ToolArgs& options, std::string_view runner_name,
    const EnvAllowList& allowlist, const std::filesystem::path& cwd,
    const shared::MessageSink& sink);

}  // namespace tarnwell::runner_impl
