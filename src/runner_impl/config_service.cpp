/*
 * Composes a runner's environment from parsed tool options, runner defaults, an optional YAML
 * configuration file and the process environment. The call path is resolve_config, then
 * resolve_config_explicit, then merge_config_env_if_present. That function calls
 * validate_config_file to find the file through search_paths_for_config_core, then load_config_env
 * and load_config_env_from_text to read it, and load_document and extract_items to pull name/value
 * items out of it. The file's entries are filtered by the allowlist and laid over the defaults.
 * Process overrides and precedence normalization then run last. Every failure comes back as one
 * message string, and the two size limits bound the file and its total contributed bytes.
 */
#include "runner_impl/config_service.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shared/data_dir.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/text.hpp"
#include "shared/yaml.hpp"
#include "shared/yaml_coerce.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;
namespace {

// Builds the dash and underscore spellings of the runner name that the search adds under the
// examples directory; the text is taken by value, so the caller's string is not changed.
std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The test is case-sensitive, so "lab.YAML" is not taken as YAML and validate_config_file still
// tries it with both suffixes appended.
bool ends_with_yaml_extension(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// The components that name a directory: a trailing separator and interior "." add none, so
// /runs/x-runner/configs/ and /runs/x-runner/./configs are the same directory as
// /runs/x-runner/configs.
std::vector<fs::path> path_components(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p) {
    // Empty parts come from a trailing separator; "." is kept only as the first part, so the
    // relative path "." keeps one component and never collapses to an empty list.
    if (part.empty() || (part == "." && !parts.empty()))
      continue;
    parts.push_back(part);
  }
  return parts;
}

bool entry_exists(const fs::path& p) {
  // The error_code overload keeps a permission or I/O error from throwing; such an entry counts as
  // absent and the search moves on to the next candidate.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string non_empty_or(const std::optional<std::string>& opt, const shared::EnvMap& env,
                         const std::string& key) {
  if (opt && !opt->empty())
    return *opt;
  // An empty option falls through to the environment, but an environment value is returned even
  // when empty, so an empty CONFIG_NAME gives "" and no file is looked up.
  if (auto it = env.find(key); it != env.end())
    return it->second;
  return {};
}

// Takes CONFIG_NAME / CONFIG_PATH from the process environment when neither the option nor
// anything composed so far provides one. Done even without --penv: these two only select the file.
void take_selector_from_process(shared::EnvMap& env, const std::optional<std::string>& option,
                                const std::string& key, const shared::EnvMap& process_env) {
  if (option && !option->empty())
    return;
  if (auto it = env.find(key); it != env.end() && !it->second.empty())
    return;
  if (auto it = process_env.find(key); it != process_env.end() && !it->second.empty())
    env[key] = it->second;
}

fs::path current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Falls back to "." when the directory cannot be determined, so the search still has a first
  // directory.
  if (ec || cwd.empty())
    return fs::path(".");
  return cwd;
}

// Adds the items' entries while their names and values stay within `budget` bytes in total.
// `owner` starts the message when they do not ("Config file {}").
std::expected<void, std::string> extract_items(const YAML::Node& items, shared::EnvMap& env,
                                               std::set<std::string>& names, std::size_t& budget,
                                               std::string_view owner) {
  // Items that are not maps, or lack a string name or a value, are skipped silently; only a
  // repeated name or the size limit stops the load.
  for (const YAML::Node& item : items) {
    if (!item.IsMap())
      continue;
    const YAML::Node name_node = item["name"];
    if (!name_node.IsDefined())
      continue;
    const std::optional<std::string> name = shared::yaml::as_string(name_node);
    if (!name)
      continue;
    const YAML::Node value = item["value"];
    if (!value.IsDefined())
      continue;
    // The map collects every item of the document, so a name repeated in a later container's list
    // fails just like one repeated in the same list.
    if (env.contains(*name))
      return std::unexpected(fmt::format("Duplicate environment variable in config: {}", *name));
    std::string text = shared::value_to_string(value);
    // Example: name "PATH" (4 bytes) with a 20-byte value uses 24 bytes of the budget; the message
    // reports the limit, not how far past it the file went.
    const std::size_t size = name->size() + text.size();
    if (size > budget)
      return std::unexpected(
          fmt::format("{}: environment values too large (more than {} bytes in total)", owner,
                      k_max_config_env_bytes));
    budget -= size;
    env.emplace(*name, std::move(text));
    names.insert(*name);
  }
  return {};
}

std::expected<LoadedConfigEnv, std::string> load_document(const YAML::Node& root,
                                                          const std::string& shown,
                                                          const shared::MessageSink& sink) {
  LoadedConfigEnv loaded;
  std::size_t budget = k_max_config_env_bytes;
  const std::string owner = fmt::format("Config file {}", shown);
  // An empty document parses to null and contributes nothing, yet the load is still logged so the
  // file is known to have been used.
  if (root.IsNull()) {
    sink(fmt::format("Loaded configuration from {}", shown));
    return loaded;
  }
  if (!root.IsMap())
    return std::unexpected(
        fmt::format("Config file {} must contain a mapping at top level", shown));
  sink(fmt::format("Loaded configuration from {}", shown));

  // A top-level env key takes precedence: when it is present, spec.containers is never read.
  if (const YAML::Node env = root["env"]; env.IsDefined()) {
    if (!env.IsSequence())
      return std::unexpected(
          fmt::format("Config file {}: env must be a list of name/value objects", shown));
    auto r = extract_items(env, loaded.env, loaded.names, budget, owner);
    if (!r)
      return std::unexpected(r.error());
    return loaded;
  }

  // A pod-like document: every container's env list, container by container.
  const YAML::Node spec = root["spec"];
  // A missing or malformed spec or containers is not an error; the file then simply contributes no
  // variables.
  if (!spec.IsDefined() || !spec.IsMap())
    return loaded;
  const YAML::Node containers = spec["containers"];
  if (!containers.IsDefined() || !containers.IsSequence() || containers.size() == 0)
    return loaded;
  for (const YAML::Node& container : containers) {
    if (!container.IsMap())
      continue;
    const YAML::Node env = container["env"];
    if (!env.IsDefined())
      continue;
    if (!env.IsSequence())
      return std::unexpected(
          fmt::format("Config file {}: container env must be a list of name/value objects", shown));
    auto r = extract_items(env, loaded.env, loaded.names, budget, owner);
    if (!r)
      return std::unexpected(r.error());
  }
  return loaded;
}

}  // namespace

std::expected<ResolvedConfig, shared::ConfigError> resolve_config(
    std::string_view runner_name, const shared::EnvMap& runner_defaults,
    const std::vector<std::string>& tool_args, const shared::EnvMap& process_env,
    const shared::MessageSink& sink) {
  return resolve_config_explicit(runner_name, runner_defaults, tool_args, process_env,
                                 current_directory(), sink);
}

std::expected<ResolvedConfig, shared::ConfigError> resolve_config_explicit(
    std::string_view runner_name, const shared::EnvMap& runner_defaults,
    const std::vector<std::string>& tool_args, const shared::EnvMap& process_env,
    const fs::path& cwd, const shared::MessageSink& sink) {
  ResolvedConfig out;
  // Before anything else, so a mistyped option is seen before the run it did not change.
  for (const auto& warning : tool_args_warnings(tool_args))
    sink(warning);
  out.options = parse_tool_args(tool_args);
  out.remaining_args = remaining_tool_args(tool_args);
  const ToolArgs& options = out.options;

  shared::EnvMap env = build_environment_defaults(options, runner_defaults);
  // The option seeds BASE_RUN_DIR before the file is merged, so a value from the file replaces it,
  // which the warning below reports.
  if (options.output_dir)
    env["BASE_RUN_DIR"] = *options.output_dir;
  take_selector_from_process(env, options.config_name, "CONFIG_NAME", process_env);
  take_selector_from_process(env, options.config_path, "CONFIG_PATH", process_env);
  // Taken from the environment as composed before the file, this one allowlist then filters both
  // the file's entries and the process overrides.
  const EnvAllowList allowlist = build_env_allowlist(env);

  // An empty cwd is treated as "." here, and again when the search list is built.
  auto merged = merge_config_env_if_present(std::move(env), options, runner_name, allowlist,
                                            cwd.empty() ? fs::path(".") : cwd, sink);
  if (!merged)
    return std::unexpected(shared::ConfigError(merged.error()));
  // The file wins over --output-dir; say so, since the command line looked explicit.
  if (const auto file_base = merged->env.find("BASE_RUN_DIR");
      options.output_dir && merged->names.contains("BASE_RUN_DIR") &&
      file_base != merged->env.end() && file_base->second != *options.output_dir) {
    sink(fmt::format(
        "WARNING: BASE_RUN_DIR '{}' from the configuration file overrides --output-dir '{}'",
        file_base->second, *options.output_dir));
  }
  auto overridden = apply_process_env_overrides(std::move(merged->env), allowlist, options.penv,
                                                process_env, sink);
  if (!overridden)
    return std::unexpected(shared::ConfigError(overridden.error()));
  // Precedence normalization runs last, on the environment after process overrides, and its result
  // is what the caller receives.
  out.env = normalize_and_apply_precedence(std::move(*overridden), options, sink);
  return out;
}

std::string resolve_config_source(const ToolArgs& options, const shared::EnvMap& env) {
  // Only CONFIG_PATH is consulted from the environment here; a CONFIG_NAME found there is not
  // reported as the source.
  if (options.config && !options.config->empty())
    return *options.config;
  if (options.config_name && !options.config_name->empty())
    return *options.config_name;
  if (auto it = env.find("CONFIG_PATH"); it != env.end())
    return it->second;
  return {};
}

std::vector<fs::path> search_paths_for_config_core(const shared::EnvMap& env,
                                                   std::string_view runner_name,
                                                   const fs::path& cwd) {
  std::vector<fs::path> dirs;
  std::vector<std::vector<fs::path>> seen;
  // Repeats are found by comparing component lists, so "/a/b/" and "/a/./b" count once and the
  // first spelling is kept; a relative and an absolute form of one directory are both kept.
  auto add = [&dirs, &seen](fs::path p) {
    auto parts = path_components(p);
    if (std::find(seen.begin(), seen.end(), parts) != seen.end())
      return;
    seen.push_back(std::move(parts));
    dirs.push_back(std::move(p));
  };
  const std::string runner(runner_name);
  add(cwd.empty() ? fs::path(".") : cwd);
  const auto base = env.find("BASE_RUN_DIR");
  // With no BASE_RUN_DIR the prefix is empty and this entry becomes "/<runner>-runner/configs/",
  // which starts at the file system root.
  add(fmt::format("{}/{}-runner/configs/", base == env.end() ? "" : base->second, runner));
  if (auto it = env.find("CONFIG_PATH"); it != env.end() && !it->second.empty())
    add(it->second);
  const fs::path examples = shared::data_path(shared::k_runner_examples_subdir);
  // For runner "x_y" these add examples/x_y, examples/x-y and examples/x_y again; add drops the
  // repeat.
  add(examples / runner);
  add(examples / replace_all(runner, '_', '-'));
  add(examples / replace_all(runner, '-', '_'));
  return dirs;
}

std::expected<std::optional<fs::path>, std::string> validate_config_file(
    const ToolArgs& options, const shared::EnvMap& env, std::string_view runner_name,
    const fs::path& cwd) {
  // An explicit --config is not searched for: the path is checked as given, and a relative one
  // resolves against the process's current directory rather than `cwd`.
  if (options.config) {
    fs::path path(*options.config);
    if (entry_exists(path))
      return path;
    return std::unexpected(fmt::format("Config file not found: {}", *options.config));
  }
  const std::string name = non_empty_or(options.config_name, env, "CONFIG_NAME");
  if (name.empty())
    return std::nullopt;

  // Only the lookup uses the trimmed name; the not-found message quotes the name as it was
  // received.
  const std::string trimmed(shared::trim_white_space(name));
  std::vector<std::string> candidates;
  if (ends_with_yaml_extension(trimmed)) {
    candidates = {trimmed};
  } else {
    // Example: "lab" tries lab.yaml, lab.yml and then lab in each directory; the directory loop is
    // the outer one, so lab.yml in the current directory wins over lab.yaml in a later directory.
    candidates = {trimmed + ".yaml", trimmed + ".yml", trimmed};
  }
  for (const fs::path& dir : search_paths_for_config_core(env, runner_name, cwd)) {
    for (const std::string& candidate : candidates) {
      // An absolute candidate replaces the directory when joined, so it is used as is.
      fs::path path = dir / candidate;
      if (entry_exists(path))
        return path;
    }
  }
  return std::unexpected(fmt::format("Config file '{}' not found in search paths", name));
}

std::expected<LoadedConfigEnv, std::string> load_config_env(const fs::path& path,
                                                            const shared::MessageSink& sink) {
  // read_file is bounded by k_max_config_file_bytes, so an oversized file fails here, before any
  // parsing.
  auto text = shared::read_file(path, k_max_config_file_bytes);
  // A file that is not UTF-8 cannot be read as text at all: a read failure, not a YAML one.
  if (text && !shared::is_valid_utf8(*text))
    text = std::unexpected(std::string("the file is not valid UTF-8 text"));
  if (!text)
    return std::unexpected(
        fmt::format("Failed to read config file {}: {}", path.string(), text.error()));
  return load_config_env_from_text(*text, path, sink);
}

std::expected<LoadedConfigEnv, std::string> load_config_env_from_text(
    std::string_view text, const fs::path& path, const shared::MessageSink& sink) {
  const std::string shown = path.string();
  auto invalid = [&shown](std::string_view why) {
    return std::unexpected(fmt::format("Invalid YAML in config file {}: {}", shown, why));
  };
  // Binary files and other encodings are refused up front with one clear reason; the YAML parser
  // would otherwise report something far from the cause, or read past a NUL.
  if (!shared::is_valid_utf8(text))
    return invalid("the file is not valid UTF-8 text");
  // Checked after the UTF-8 test because a NUL is valid UTF-8 and would pass it.
  if (text.find('\0') != std::string_view::npos)
    return invalid("the file contains a NUL byte");
  // Both parse_document and the node lookups in load_document can throw YAML::Exception; the catch
  // turns either into the same single-line message.
  try {
    auto doc = shared::yaml::parse_document(text);
    if (!doc)
      return invalid(doc.error().message);
    return load_document(*doc, shown, sink);
  } catch (const YAML::Exception& e) {
    return invalid(e.what());
  }
}

std::expected<LoadedConfigEnv, std::string> merge_config_env_if_present(
    shared::EnvMap env, const ToolArgs& options, std::string_view runner_name,
    const EnvAllowList& allowlist, const fs::path& cwd, const shared::MessageSink& sink) {
  auto found = validate_config_file(options, env, runner_name, cwd);
  if (!found)
    return std::unexpected(found.error());
  // With no file requested, env returns untouched with an empty names set, so the BASE_RUN_DIR
  // warning in resolve_config_explicit cannot fire.
  if (!found->has_value())
    return LoadedConfigEnv{std::move(env), {}};
  auto loaded = load_config_env(**found, sink);
  if (!loaded)
    return std::unexpected(loaded.error());
  auto filtered = validate_and_filter_env(std::move(loaded->env), allowlist, sink);
  if (!filtered)
    return std::unexpected(filtered.error());
  // names come from the file as loaded, before filtering, while only entries that pass
  // validate_and_filter_env are laid over env, each replacing an earlier value of the same name.
  LoadedConfigEnv out{std::move(env), std::move(loaded->names)};
  for (auto& [name, value] : *filtered)
    out.env[name] = std::move(value);
  return out;
}

}  // namespace tarnwell::runner_impl
