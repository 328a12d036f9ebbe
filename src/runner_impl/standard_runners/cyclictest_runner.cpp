/*
 * Describes the cyclictest runner. definition supplies its defaults, spike text and the staging of
 * the JSON and histogram files. validate_settings checks the numeric and policy settings.
 * build_command turns the resolved environment and the measurement CPUs into cyclictest's argument
 * list, passing the setting values through unchecked.
 */
#include "runner_impl/standard_runners/cyclictest_runner.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "runner_impl/latency/latency_run.hpp"
#include "shared/cpu.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::standard_runners::cyclictest {
namespace {

// The POLICY values accepted; the error text in validate_settings lists the same six.
constexpr std::array<std::string_view, 6> k_policies = {"other", "normal", "batch",
                                                        "idle",  "fifo",   "rr"};

using shared::whole_number;

}  // namespace

RunnerDefinition definition() {
  RunnerDefinition def;
  def.name = "cyclictest";
  def.data_dir_name = "cyclictest";
  def.required_tools = {"cyclictest"};
  // With --histfile, cyclictest's break trace ends the run printing these lines.
  def.spike_detectors = {
      SpikeDetector{.patterns = {"# Break value:"},
                    .message = "cyclictest detected latency spike above threshold",
                    .exit_code = 10}};
  def.sequences = {"realtime_workloads_work"};
  // THRESHOLD defaults to empty, which means no -b option and so no break trace.
  def.env_defaults = {{"DURATION", "1h"}, {"INTERVAL", "1000"}, {"PRIORITY", "95"},
                      {"POLICY", "fifo"}, {"BUCKETS", "10000"}, {"THRESHOLD", ""},
                      {"VERBOSE", "n"}};
  def.install_guidance = {{"cyclictest", "  - cyclictest: Install the rt-tests package"}};
  // The doubled braces leave a literal "{data_dir_name}" for the staging pass to fill:
  // fmt::format("{{data_dir_name}}/{}", "x") gives "{data_dir_name}/x".
  StagingRule json{.search_dir = ".",
                   .pattern = "^cyclictest\\.json$",
                   .destination = fmt::format("{{data_dir_name}}/{}", latency::k_cyclictest_json),
                   .cleanup = {},
                   .copy = false,
                   .entry_kind = StagingEntryKind::Files,
                   .select = StagingSelect::Latest};
  // Copies the JSON rule and changes only pattern and destination, so both rules select files,
  // move them and take the newest match.
  StagingRule hist = json;
  hist.pattern = "^cyclictest-hist\\.txt$";
  hist.destination = fmt::format("{{data_dir_name}}/{}", latency::k_cyclictest_hist);
  def.artifact_staging = ArtifactStagingSpec{{json, hist}};
  return def;
}

RunnerHooks hooks() {
  // The other hooks stay empty and are skipped.
  RunnerHooks h;
  h.build_command = build_command;
  h.validate_env = validate_settings;
  return h;
}

std::expected<void, shared::RunnerError> validate_settings(const shared::EnvMap& env) {
  for (const char* name : {"INTERVAL", "PRIORITY", "BUCKETS"}) {
    const std::string value = shared::env_or(env, name, "");
    // An empty value passes; build_command then falls back to the built-in default.
    if (!value.empty() && !whole_number(value))
      return std::unexpected(
          shared::RunnerError(fmt::format("Invalid {}: '{}' (a whole number)", name, value)));
  }
  const std::string threshold = shared::env_or(env, "THRESHOLD", "");
  if (!threshold.empty() && !whole_number(threshold))
    return std::unexpected(shared::RunnerError(
        fmt::format("Invalid THRESHOLD: '{}' (microseconds, a whole number)", threshold)));
  // Matched exactly, so "FIFO" is refused.
  const std::string policy = shared::env_or(env, "POLICY", "fifo");
  if (std::find(k_policies.begin(), k_policies.end(), policy) == k_policies.end())
    return std::unexpected(shared::RunnerError(fmt::format(
        "Invalid POLICY: '{}', should be one of: [other,normal,batch,idle,fifo,rr]", policy)));
  return {};
}

std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& /*load_cpus*/,
                                       const std::vector<int32_t>& measurement_cpus) {
  // Treats a present but empty variable like an absent one: PRIORITY="" gives "-p95".
  auto setting = [&](const char* name, const char* fallback) {
    std::string v = shared::env_or(env, name, fallback);
    return v.empty() ? std::string(fallback) : v;
  };
  std::vector<std::string> args{"cyclictest", "-q", "-m"};
  if (shared::env_flag(env, "VERBOSE"))
    args.emplace_back("-v");
  args.push_back("--policy=" + setting("POLICY", "fifo"));
  args.push_back("-p" + setting("PRIORITY", "95"));
  args.push_back("-i" + setting("INTERVAL", "1000"));
  // Distance 0: every measuring thread uses the same interval.
  args.emplace_back("-d0");
  args.push_back("-D" + setting("DURATION", "1h"));
  args.push_back("-h" + setting("BUCKETS", "10000"));
  args.push_back(fmt::format("--histfile={}", latency::k_cyclictest_hist));
  args.push_back(fmt::format("--json={}", latency::k_cyclictest_json));
  if (const std::string t = shared::env_or(env, "THRESHOLD", ""); !t.empty())
    args.push_back("-b" + t);
  // Example: measurement CPUs {2,3,5} give -a with their range text and -t3, one thread per listed
  // CPU.
  if (measurement_cpus.empty()) {
    // One thread per online CPU, each pinned to its CPU.
    args.emplace_back("-S");
  } else {
    args.push_back("-a" + shared::format_cpu_range(measurement_cpus));
    args.push_back(fmt::format("-t{}", measurement_cpus.size()));
  }
  // Shell-style words are appended last, after the generated options; text that cannot be split
  // adds nothing.
  if (auto it = env.find("EXTRA_ARGS"); it != env.end() && !it->second.empty()) {
    if (auto words = shared::split_shell_words(it->second))
      args.insert(args.end(), words->begin(), words->end());
  }
  return args;
}

}  // namespace tarnwell::runner_impl::standard_runners::cyclictest
