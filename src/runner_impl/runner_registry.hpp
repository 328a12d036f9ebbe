#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/runner_definition.hpp"

namespace tarnwell::runner_impl {

// The built-in runners: "rteval" and "stress_ng".
RunnerRegistry build_registry();

// `name` with every "-" replaced by "_"; every registry lookup goes through this.
std::string normalize_name(std::string_view name);

// The entry for `name` (normalized first), or nullptr when there is none.
const RunnerEntry* find_runner(const RunnerRegistry& registry, std::string_view name);

// Registry keys with "_" turned back into "-", plus "test", sorted and unique.
std::vector<std::string> available_runners(const RunnerRegistry& registry);

}  // namespace tarnwell::runner_impl
