/*
 * Builds the table of built-in runners, keyed by underscore names, and answers lookups and
 * listings on it. find_runner and available_runners take an already built registry. Names typed
 * with dashes reach the keys through normalize_name.
 */
#include "runner_impl/runner_registry.hpp"

#include <algorithm>

#include "runner_impl/standard_runners/cyclictest_runner.hpp"
#include "runner_impl/standard_runners/oslat_runner.hpp"
#include "runner_impl/standard_runners/rteval_runner.hpp"
#include "runner_impl/standard_runners/stress_ng_runner.hpp"

namespace tarnwell::runner_impl {

RunnerRegistry build_registry() {
  namespace sr = standard_runners;
  RunnerRegistry registry;
  registry.emplace("cyclictest",
                   RunnerEntry{sr::cyclictest::definition(), sr::cyclictest::hooks()});
  registry.emplace("oslat", RunnerEntry{sr::oslat::definition(), sr::oslat::hooks()});
  registry.emplace("rteval", RunnerEntry{sr::rteval::definition(), sr::rteval::hooks()});
  registry.emplace("stress_ng", RunnerEntry{sr::stress_ng::definition(), sr::stress_ng::hooks()});
  return registry;
}

// Makes "stress-ng" and "stress_ng" the same key; only dashes change, so case still matters.
std::string normalize_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

const RunnerEntry* find_runner(const RunnerRegistry& registry, std::string_view name) {
  auto it = registry.find(normalize_name(name));
  return it == registry.end() ? nullptr : &it->second;
}

// Example: the keys cyclictest, oslat, rteval and stress_ng give cyclictest, oslat, rteval,
// stress-ng, test.
std::vector<std::string> available_runners(const RunnerRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& [key, entry] : registry) {
    std::string shown = key;
    std::replace(shown.begin(), shown.end(), '_', '-');
    names.push_back(std::move(shown));
  }
  // The integration harness is reached through the same command line as the runners.
  names.emplace_back("test");
  std::sort(names.begin(), names.end());
  // Drops the second "test" should a key ever read "test" once its underscores become dashes.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace tarnwell::runner_impl
