#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/runner_definition.hpp"
#include "shared/env.hpp"

namespace tarnwell::system {

// The tool name of a runner: the registry definition's `name` ("stress_ng" and "stress-ng" both
// give "stress-ng"); an unknown runner is returned unchanged.
std::string resolve_tool_name(std::string_view runner, const runner_impl::RunnerRegistry& registry);

// The variants to render for `runner`: "base" then every sequence when `variants` is absent,
// otherwise the given list unchanged once every name is valid. Error: the first unknown runner or
// variant message.
std::expected<std::vector<std::string>, std::string> expand_variants(
    std::string_view runner, const std::optional<std::vector<std::string>>& variants,
    const runner_impl::RunnerRegistry& registry);

// "base" or a sequence of the runner; otherwise "unknown variant '{}' for runner '{}'; available:
// [{}]".
std::expected<void, std::string> validate_variant(std::string_view variant,
                                                  const runner_impl::RunnerDefinition& definition);

// A workload's environment, lowest precedence first: runner defaults, PARTITION=y and
// PARTITION_TYPE=CUSTOM, the variant's variables, the workload's own `env`. The caller adds the
// CPU lists. Errors: unknown runner ("unknown runner '{}' (normalized: '{}')") or variant.
std::expected<shared::EnvMap, std::string> resolve_workload_env(
    std::string_view runner, std::string_view variant,
    const std::map<std::string, std::string>& workload_env,
    const runner_impl::RunnerRegistry& registry);

}  // namespace tarnwell::system
