/*
 * Describes the stress-ng load runner and builds its argument list. Normally stress-ng is pinned
 * with --taskset to the load CPUs and starts load_cpus.size() × THREAD_FACTOR workers of the
 * TEST_TYPE stressor. TEST_TYPE=cyclic instead runs one cyclic latency stressor, pinned to the
 * first measurement CPU. hooks() wires validate_test_type for the environment and
 * validate_load_cpus for the CPU split. The CPU check matters because an empty load set yields a
 * worker count of 0 with no --taskset.
 */
#include "runner_impl/standard_runners/stress_ng_runner.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "shared/cpu.hpp"
#include "shared/env.hpp"
#include "shared/shell_words.hpp"

namespace tarnwell::runner_impl::standard_runners::stress_ng {

namespace {

// Compared case-sensitively everywhere in this file.
constexpr std::string_view k_cyclic = "cyclic";

// The load stressors that build_command passes as --<type> <workers>; cpu has its own branch,
// which adds --cpu-load.
constexpr std::array<std::string_view, 8> k_test_types = {
    "cpu", "numa", "cache", "vm", "shm", "malloc", "pageswap", "mmaptorture"};

// THREAD_FACTOR as an unsigned decimal with an optional "+"; anything unreadable counts as 1.
uint64_t thread_factor(const shared::EnvMap& env) {
  // For example, "+3" gives 3; "-2", "1.5" and "" give 1. Digits that overflow uint64 give 1
  // rather than a wrapped value. "0" gives 0, which makes the worker count 0.
  auto it = env.find("THREAD_FACTOR");
  if (it == env.end()) {
    return 1;
  }
  std::string_view text = it->second;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 1;
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 1;
    }
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return 1;
    }
  }
  return value;
}

// stress-ng's cyclic stressor: one instance (only the first reports its latencies, and not the
// CPU it ran on), SCHED_FIFO (its SCHED_DEADLINE default reports nothing on many kernels),
// a 1 ms period like cyclictest's, 1 us buckets, and room for every sample of the run.
constexpr int64_t k_cyclic_sleep_ns = 1000000;
constexpr int64_t k_max_cyclic_samples = 100000000;  // stress-ng's own upper limit

// DURATION in seconds (digits with an optional s/m/h/d suffix), or none.
std::optional<int64_t> duration_seconds(std::string_view text) {
  // For example, "90m" gives 90 × 60 = 5400, while "1h30m" and "" give none. At most nine digits
  // keeps v × 86400 far inside int64.
  int64_t unit = 1;
  if (!text.empty() && std::string_view("smhd").find(text.back()) != std::string_view::npos) {
    unit = text.back() == 's' ? 1 : text.back() == 'm' ? 60 : text.back() == 'h' ? 3600 : 86400;
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t v = 0;
  for (char c : text)
    v = v * 10 + (c - '0');
  return v * unit;
}

void add_cyclic_args(const shared::EnvMap& env, std::vector<std::string>& args) {
  args.emplace_back("--cyclic");
  args.emplace_back("1");
  args.emplace_back("--cyclic-policy");
  args.emplace_back("fifo");
  args.emplace_back("--cyclic-sleep");
  args.push_back(fmt::format("{}", k_cyclic_sleep_ns));
  args.emplace_back("--cyclic-dist");
  args.emplace_back("1000");
  // For example, 1h gives 3600 × (1e9 / 1e6 = 1000) + 1000 = 3,601,000 samples. Two days (1.728e8)
  // is clamped to 1e8. A DURATION that cannot be parsed leaves out --cyclic-samples.
  if (auto seconds = duration_seconds(shared::env_or(env, "DURATION", "1h"))) {
    const int64_t samples =
        std::min(k_max_cyclic_samples, *seconds * (1000000000 / k_cyclic_sleep_ns) + 1000);
    args.emplace_back("--cyclic-samples");
    args.push_back(fmt::format("{}", samples));
  }
}

}  // namespace

RunnerDefinition definition() {
  RunnerDefinition def;
  def.name = "stress-ng";
  def.data_dir_name = "stress-ng";
  def.required_tools = {"stress-ng"};
  def.sequences = {"general_loads_work"};
  def.env_defaults = {{"DURATION", "1h"},
                      {"THREAD_FACTOR", "1"},
                      {"VERBOSE", "n"},
                      {"TEST_TYPE", "cpu"},
                      {"LOAD_PERCENT", "100"}};
  def.install_guidance = {{"stress-ng", "  - stress-ng: Install the stress-ng package"}};
  return def;
}

RunnerHooks hooks() {
  RunnerHooks h;
  h.build_command = build_command;
  h.validate_env = validate_test_type;
  h.validate_cpus = validate_load_cpus;
  return h;
}

std::expected<void, shared::RunnerError> validate_load_cpus(
    const shared::EnvMap& env, const std::vector<int32_t>& load_cpus,
    const std::vector<int32_t>& measurement_cpus) {
  // The cyclic stressor runs on a measurement CPU with a fixed instance count.
  if (shared::env_or(env, "TEST_TYPE", "cpu") == k_cyclic)
    return {};
  // A set MEASUREMENT_CPUS counts even when the partition gave no measurement CPUs.
  std::string measurement = shared::env_or(env, "MEASUREMENT_CPUS", "");
  if (measurement.empty())
    measurement = shared::format_cpu_range(measurement_cpus);
  // Accepts when there are load CPUs or when nothing is measured; load {} with measurement CPUs
  // 2-3 is refused.
  if (!load_cpus.empty() || measurement.empty())
    return {};
  return std::unexpected(shared::RunnerError(fmt::format(
      "ERROR: stress-ng has no load CPUs while the measurement CPUs are {}; refusing to run, "
      "since a worker count of 0 would load every CPU, the measurement CPUs included",
      measurement)));
}

std::expected<void, shared::RunnerError> validate_test_type(const shared::EnvMap& env) {
  const std::string test_type = shared::env_or(env, "TEST_TYPE", "cpu");
  // "cyclic" measures rather than loads; the message keeps listing the load types.
  if (test_type != k_cyclic &&
      std::find(k_test_types.begin(), k_test_types.end(), test_type) == k_test_types.end()) {
    return std::unexpected(
        shared::RunnerError("Invalid TEST_TYPE, should be one of: "
                            "[cpu,numa,cache,vm,shm,malloc,pageswap,mmaptorture]"));
  }
  return {};
}

std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus) {
  const std::string test_type = shared::env_or(env, "TEST_TYPE", "cpu");
  const bool cyclic = test_type == k_cyclic;
  // cyclic uses only the first measurement CPU; with none, no --taskset is added.
  const std::string cpus = !cyclic                    ? shared::format_cpu_range(load_cpus)
                           : measurement_cpus.empty() ? std::string()
                                                      : fmt::format("{}", measurement_cpus.front());
  std::vector<std::string> args{"stress-ng"};
  // Exactly "y"; any other value, Y included, adds no -v.
  if (shared::env_or(env, "VERBOSE", "") == "y") {
    args.emplace_back("-v");
  }
  args.emplace_back("-t");
  // DURATION goes to -t as written; only add_cyclic_args parses it.
  args.push_back(shared::env_or(env, "DURATION", "1h"));
  if (!cpus.empty()) {
    args.emplace_back("--taskset");
    args.push_back(cpus);
  }
  // A huge factor saturates instead of wrapping round to a small worker count.
  uint64_t workers = 0;
  // For example, 4 load CPUs × THREAD_FACTOR 2 gives 8 workers.
  if (__builtin_mul_overflow(static_cast<uint64_t>(load_cpus.size()), thread_factor(env),
                             &workers)) {
    workers = std::numeric_limits<uint64_t>::max();
  }
  // cyclic ignores the worker count: add_cyclic_args fixes its instance count at 1.
  if (cyclic) {
    add_cyclic_args(env, args);
  } else if (test_type == "cpu") {
    args.emplace_back("--cpu");
    args.push_back(fmt::format("{}", workers));
    args.emplace_back("--cpu-load");
    // LOAD_PERCENT is passed without any check.
    args.push_back(shared::env_or(env, "LOAD_PERCENT", "100"));
  } else {
    args.push_back(fmt::format("--{}", test_type));
    args.push_back(fmt::format("{}", workers));
  }
  // EXTRA_ARGS words go last. A value that split_shell_words cannot split adds nothing.
  if (auto it = env.find("EXTRA_ARGS"); it != env.end() && !it->second.empty()) {
    if (auto words = shared::split_shell_words(it->second)) {
      args.insert(args.end(), words->begin(), words->end());
    }
  }
  return args;
}

}  // namespace tarnwell::runner_impl::standard_runners::stress_ng
