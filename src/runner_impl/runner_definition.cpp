/*
 * Answers what a runner definition implies for one environment: the tools it needs, the active
 * trace module, the install hints that apply, and how a named sequence changes the environment. It
 * also converts the spike detectors into tuples for status analysis. Lookups of environment
 * variables treat a missing variable as absent or empty, never as an error.
 */
#include "runner_impl/runner_definition.hpp"

#include <algorithm>
#include <cctype>

#include "shared/text.hpp"

namespace tarnwell::runner_impl {

bool ConditionalTool::holds(const shared::EnvMap& env) const {
  auto it = env.find(env_var);
  // A missing variable compares as the empty string, so a condition whose value is empty holds
  // when the variable is unset.
  const std::string actual = it == env.end() ? std::string() : it->second;
  if (ignore_case) {
    return shared::ascii_lower(actual) == shared::ascii_lower(value);
  }
  return actual == value;
}

std::vector<std::string> RunnerDefinition::get_required_tools(const shared::EnvMap& env) const {
  std::vector<std::string> tools = required_tools;
  for (const auto& conditional : conditional_tools) {
    if (conditional.holds(env)) {
      // Conditional tools are appended after the fixed ones in declaration order, and duplicates
      // are kept.
      tools.insert(tools.end(), conditional.tools.begin(), conditional.tools.end());
    }
  }
  return tools;
}

std::optional<std::string> RunnerDefinition::get_active_trace_module(
    const shared::EnvMap& env) const {
  if (!trace_module_env) {
    return std::nullopt;
  }
  auto it = env.find(*trace_module_env);
  if (it == env.end()) {
    return std::nullopt;
  }
  // Lowered before the empty check, so "PERF" and "perf" select the same module; an empty value
  // means no module.
  std::string module = shared::ascii_lower(it->second);
  if (module.empty()) {
    return std::nullopt;
  }
  return module;
}

std::vector<std::string> RunnerDefinition::get_install_guidance_lines(
    const std::vector<std::string>& tools) const {
  std::vector<std::string> lines;
  for (const auto& tool : tools) {
    // Tools without guidance are skipped, so the result may be shorter than the input.
    if (auto it = install_guidance.find(tool); it != install_guidance.end()) {
      lines.push_back(it->second);
    }
  }
  return lines;
}

void RunnerDefinition::apply_sequence_modifications(shared::EnvMap& env,
                                                    const std::string& sequence) const {
  auto it = sequence_modifications.find(sequence);
  if (it == sequence_modifications.end()) {
    return;
  }
  for (const auto& [name, value] : it->second) {
    // Existing values are overwritten, and an unknown sequence name leaves env untouched.
    env.insert_or_assign(name, value);
  }
}

std::vector<SpikeDetectorTuple> RunnerDefinition::get_spike_detectors_as_tuples() const {
  std::vector<SpikeDetectorTuple> tuples;
  tuples.reserve(spike_detectors.size());
  for (const auto& detector : spike_detectors) {
    tuples.emplace_back(detector.patterns, detector.exit_code, detector.message);
  }
  return tuples;
}

}  // namespace tarnwell::runner_impl
