/*
 * Describes the oslat latency runner to the runner framework and turns its environment into an
 * oslat argument list. definition() supplies the static data: the tool, the spike text, the
 * defaults, and the staging rule for the JSON results. hooks() wires validate_settings and
 * build_command. build_command copies BUCKETS, PRIORITY and THRESHOLD as written, so their form is
 * checked by validate_settings alone.
 */
#include "runner_impl/standard_runners/oslat_runner.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "runner_impl/latency/latency_run.hpp"
#include "shared/cpu.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::standard_runners::oslat {
using shared::whole_number;

RunnerDefinition definition() {
  RunnerDefinition def;
  def.name = "oslat";
  def.data_dir_name = "oslat";
  def.required_tools = {"oslat"};
  // With -T, oslat stops at the first latency above the threshold and prints this line.
  def.spike_detectors = {SpikeDetector{.patterns = {"oslat: Trace threshold ("},
                                       .message = "oslat detected latency spike above threshold",
                                       .exit_code = 10}};
  def.sequences = {"realtime_workloads_work"};
  // The empty PRIORITY and THRESHOLD defaults make build_command leave out -f and -T.
  def.env_defaults = {{"DURATION", "1h"}, {"PRIORITY", ""}, {"BUCKETS", "32"}, {"THRESHOLD", ""}};
  def.install_guidance = {{"oslat", "  - oslat: Install the rt-tests package"}};
  // The doubled braces come out of fmt::format as a literal {data_dir_name} placeholder, so the
  // destination reads "{data_dir_name}/" followed by k_oslat_json.
  def.artifact_staging = ArtifactStagingSpec{
      {StagingRule{.search_dir = ".",
                   .pattern = "^oslat\\.json$",
                   .destination = fmt::format("{{data_dir_name}}/{}", latency::k_oslat_json),
                   .cleanup = {},
                   .copy = false,
                   .entry_kind = StagingEntryKind::Files,
                   .select = StagingSelect::Latest}}};
  return def;
}

RunnerHooks hooks() {
  RunnerHooks h;
  h.build_command = build_command;
  h.validate_env = validate_settings;
  return h;
}

std::expected<void, shared::RunnerError> validate_settings(const shared::EnvMap& env) {
  const std::string buckets = shared::env_or(env, "BUCKETS", "");
  if (!buckets.empty()) {
    auto b = whole_number(buckets);
    // A value whole_number cannot read, or one outside 4..1024, is refused. An empty BUCKETS
    // passes here, and build_command then falls back to 32.
    if (!b || *b < 4 || *b > 1024)
      return std::unexpected(shared::RunnerError(
          fmt::format("Invalid BUCKETS: '{}' (a whole number from 4 to 1024)", buckets)));
  }
  const std::string priority = shared::env_or(env, "PRIORITY", "");
  if (!priority.empty()) {
    auto p = whole_number(priority);
    if (!p || *p < 1 || *p > 99)
      return std::unexpected(shared::RunnerError(fmt::format(
          "Invalid PRIORITY: '{}' (a SCHED_FIFO priority from 1 to 99, or empty)", priority)));
  }
  const std::string threshold = shared::env_or(env, "THRESHOLD", "");
  // THRESHOLD has no range check, only the check that whole_number can read it.
  if (!threshold.empty() && !whole_number(threshold))
    return std::unexpected(shared::RunnerError(
        fmt::format("Invalid THRESHOLD: '{}' (microseconds, a whole number)", threshold)));
  return {};
}

std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& /*load_cpus*/,
                                       const std::vector<int32_t>& measurement_cpus) {
  // A variable that is set but empty counts as unset, so DURATION="" still yields -D1h.
  auto setting = [&](const char* name, const char* fallback) {
    std::string v = shared::env_or(env, name, fallback);
    return v.empty() ? std::string(fallback) : v;
  };
  std::vector<std::string> args{"oslat", "-q"};
  args.push_back("-D" + setting("DURATION", "1h"));
  args.push_back("-b" + setting("BUCKETS", "32"));
  // PRIORITY and THRESHOLD have no fallback: an empty value leaves the flag out entirely.
  if (const std::string p = shared::env_or(env, "PRIORITY", ""); !p.empty())
    args.push_back("-f" + p);
  if (const std::string t = shared::env_or(env, "THRESHOLD", ""); !t.empty())
    args.push_back("-T" + t);
  // Without -c oslat loops on every online CPU.
  if (!measurement_cpus.empty())
    args.push_back("-c" + shared::format_cpu_range(measurement_cpus));
  args.push_back(fmt::format("--json={}", latency::k_oslat_json));
  // EXTRA_ARGS words go last, after every generated flag. A value that split_shell_words cannot
  // split adds nothing.
  if (auto it = env.find("EXTRA_ARGS"); it != env.end() && !it->second.empty()) {
    if (auto words = shared::split_shell_words(it->second))
      args.insert(args.end(), words->begin(), words->end());
  }
  return args;
}

}  // namespace tarnwell::runner_impl::standard_runners::oslat
