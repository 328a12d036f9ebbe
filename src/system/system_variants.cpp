/*
 * Resolves which variants of a runner to render and which environment each workload gets. Runner
 * names are normalized before the registry lookup, so different spellings reach the same entry;
 * lookup_runner is the failing lookup shared by the two checked functions, while resolve_tool_name
 * falls back to the input. expand_variants and resolve_workload_env check variants with
 * validate_variant, and resolve_workload_env then layers runner defaults, the fixed partition
 * settings, the variant's modifications and the workload's own variables, each later layer
 * overwriting earlier keys.
 */
#include "system/system_variants.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runner_impl/runner_registry.hpp"

namespace tarnwell::system {
namespace {

// Returns a pointer into the registry, usable only while `registry` lives; the error shows both
// the given and the normalized name.
std::expected<const runner_impl::RunnerEntry*, std::string> lookup_runner(
    std::string_view runner, const runner_impl::RunnerRegistry& registry) {
  const std::string key = runner_impl::normalize_name(runner);
  const auto it = registry.find(key);
  if (it == registry.end())
    return std::unexpected(fmt::format("unknown runner '{}' (normalized: '{}')", runner, key));
  return &it->second;
}

}  // namespace

std::string resolve_tool_name(std::string_view runner,
                              const runner_impl::RunnerRegistry& registry) {
  const auto it = registry.find(runner_impl::normalize_name(runner));
  return it == registry.end() ? std::string(runner) : it->second.definition.name;
}

std::expected<void, std::string> validate_variant(std::string_view variant,
                                                  const runner_impl::RunnerDefinition& definition) {
  if (variant == "base")
    return {};
  const auto& sequences = definition.sequences;
  // A name passes if it has sequence modifications or is in the sequence list, while the error's
  // list names only "base" and `sequences`.
  if (definition.sequence_modifications.contains(std::string(variant)) ||
      std::find(sequences.begin(), sequences.end(), variant) != sequences.end())
    return {};
  std::string available = "base";
  for (const auto& name : sequences) {
    available += ", ";
    available += name;
  }
  return std::unexpected(fmt::format("unknown variant '{}' for runner '{}'; available: [{}]",
                                     variant, definition.name, available));
}

std::expected<std::vector<std::string>, std::string> expand_variants(
    std::string_view runner, const std::optional<std::vector<std::string>>& variants,
    const runner_impl::RunnerRegistry& registry) {
  auto entry = lookup_runner(runner, registry);
  if (!entry)
    return std::unexpected(entry.error());
  const auto& definition = (*entry)->definition;
  // Absent variants mean all of them: "base" first, then the sequences in definition order with
  // repeats dropped, so sequences [a, base, a] give [base, a].
  if (!variants) {
    std::vector<std::string> all{"base"};
    for (const auto& name : definition.sequences)
      if (std::find(all.begin(), all.end(), name) == all.end())
        all.push_back(name);
    return all;
  }
  for (const auto& name : *variants)
    if (auto valid = validate_variant(name, definition); !valid)
      return std::unexpected(valid.error());
  // A given list is returned as is, keeping its order and any repeats.
  return *variants;
}

std::expected<shared::EnvMap, std::string> resolve_workload_env(
    std::string_view runner, std::string_view variant,
    const std::map<std::string, std::string>& workload_env,
    const runner_impl::RunnerRegistry& registry) {
  auto entry = lookup_runner(runner, registry);
  if (!entry)
    return std::unexpected(entry.error());
  const auto& definition = (*entry)->definition;
  if (auto valid = validate_variant(variant, definition); !valid)
    return std::unexpected(valid.error());
  shared::EnvMap env(definition.env_defaults.begin(), definition.env_defaults.end());
  // Assigned as strings: g++ 12 reports a false -Wrestrict for assigning the literals directly.
  env["PARTITION"] = std::string("y");
  env["PARTITION_TYPE"] = std::string("CUSTOM");
  // The base variant applies no sequence modifications.
  if (variant != "base")
    definition.apply_sequence_modifications(env, std::string(variant));
  // Workload variables go last, so they override everything above, including PARTITION and
  // PARTITION_TYPE.
  for (const auto& [name, value] : workload_env)
    env[name] = value;
  return env;
}

}  // namespace tarnwell::system
