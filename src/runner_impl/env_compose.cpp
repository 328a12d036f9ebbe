/*
 * Composes the runner's environment map from built-in defaults, the runner's own defaults, a
 * configuration file, the process environment and the command-line tool options. The defaults
 * supply both the starting values and, through build_env_allowlist, the set of accepted names.
 * Maps loaded from a configuration file are normalised and then rejected if they hold a name
 * outside that set. In that step the COPY_RESULTS alias is moved to COPY_RESULT and boolean
 * spellings are folded to "y"/"n". Process variables override only when penv is set, and
 * normalize_and_apply_precedence lets the command-line options overwrite whatever the map holds.
 * Warnings go to the MessageSink and are not returned.
 */
#include "runner_impl/env_compose.hpp"
#include "shared/text.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarnwell::runner_impl {

namespace {

// COPY_RESULTS is accepted as a second spelling of COPY_RESULT: build_env_allowlist adds it to the
// allowed names and apply_aliases renames it.
constexpr std::string_view k_alias_name = "COPY_RESULTS";
constexpr std::string_view k_alias_target = "COPY_RESULT";

// Levenshtein distance over code points, stopping early once every path exceeds `limit`
// (the result is then limit + 1). Names can be long; suggestions only care about small distances.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b,
                          std::size_t limit) {
  // With one side empty the distance is simply the other side's length, even when that exceeds
  // limit; callers only compare the result against limit, so the answer stays correct.
  if (a.empty())
    return b.size();
  if (b.empty())
    return a.size();
  // The length difference is a lower bound on the distance, so a large gap ends early without
  // filling the table: "ABCDE" against "AB" has gap 3 > 2 and returns 3.
  const std::size_t len_gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (len_gap > limit)
    return limit + 1;
  // Only two rows of the table are kept. The initial 0..n in prev is the cost of turning an empty
  // prefix of a into each prefix of b.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    // Costs never decrease from one row to the next along a path, so once every cell of a row
    // exceeds limit, no later row can drop back under it.
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The cheapest of deletion, insertion, and substitution or match. For "PLAN" against "PLAM",
      // the last cell is the diagonal 0 plus 1 for N≠M, which gives 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit)
      return limit + 1;
    // After the swap, prev holds the finished row, which is why the result is read from prev.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// "NAME" or "NAME (did you mean: A, B)".
std::string describe_unknown(const std::string& name, const EnvAllowList& allowlist) {
  const auto suggestions = suggest_keys(name, allowlist);
  if (suggestions.empty())
    return name;
  return fmt::format("{} (did you mean: {})", name, fmt::join(suggestions, ", "));
}

// The tool options are bools, but environment values are the strings "y" and "n".
std::string flag(bool on) {
  return on ? "y" : "n";
}

}  // namespace

// The list is built once on first call. Variables missing from it, such as PARTITION_TYPE or
// DELAY, keep their text unchanged during normalisation.
const std::vector<std::string>& boolean_env_variables() {
  // clang-format off
  static const std::vector<std::string> names = {
      "PARTITION",      "SET_HIST_TRACE", "TRACE_STRICT",
      "SET_HINT_TRACE", "DEBUG_SHELL",    "COPY_RESULT",
      "GEN_REPORT",     "NO_VALIDATION",  "STRICT_VERIFICATION",
      "PLAN_ONLY",      "PLAN_JSON",      "ONLYLOAD",
      "NOLOADS",        "VERBOSE",
      "ISOLATION_AUDIT", "ISOLATION_AUDIT_STRICT", "RUNNER_SELF_AFFINITY",
      "CPU_RESIDENCY_STRICT", "LATENCY_STRICT"};
  // clang-format on
  return names;
}

shared::EnvMap build_environment_defaults(const ToolArgs& options,
                                          const shared::EnvMap& runner_defaults) {
  // Each key here becomes an allowed name through build_env_allowlist, so a variable that is not
  // given a default here or in the runner defaults is rejected when it is loaded. An empty string
  // stands for "not set".
  shared::EnvMap env = {
      {"PARTITION", "y"},
      {"PARTITION_TYPE", "ISOL"},
      {"LOAD_CPUS", ""},
      {"MEASUREMENT_CPUS", ""},
      {"SET_HIST_TRACE", "n"},
      {"EVENTS", ""},
      {"TRACE_PROFILE", "generic"},
      {"TRACE_TIER", "min"},
      {"TRACE_ADDONS", ""},
      {"TRACE_STRICT", "n"},
      {"TRACE_MODE", "os"},
      {"PERF_USER_EVENT", ""},
      {"PERF_CALLGRAPH", "off"},
      {"PERF_PROBES", ""},
      {"SET_HINT_TRACE", "n"},
      {"DELAY", "0"},
      {"DEBUG_SHELL", "n"},
      {"EXTRA_ARGS", ""},
      {"BASE_RUN_DIR", "/var/log/tarnwell"},
      {"BATCH_NAME", ""},
      {"RUN_ID", ""},
      {"COPY_RESULT", "y"},
      {"GEN_REPORT", "y"},
      {"RUNNER", ""},
      {"CONFIG_PATH", options.config_path.value_or("")},
      {"CONFIG_NAME", options.config_name.value_or("")},
      {"NO_VALIDATION", flag(options.no_validation)},
      {"STRICT_VERIFICATION", flag(!options.relaxed_validation)},
      {"PLAN_ONLY", flag(options.plan || options.validate_only)},
      {"PLAN_JSON", flag(options.plan_json)},
      // Run checks beyond the tool itself: the isolation audit before the run, the CPU
      // residency sampler during it, and perf's ring buffer size (empty: perf's default).
      {"ISOLATION_AUDIT", "y"},
      {"ISOLATION_AUDIT_STRICT", "n"},
      {"CPU_RESIDENCY_HZ", "10"},
      // The runner's own threads leave the measurement CPUs once the tool runs.
      {"RUNNER_SELF_AFFINITY", "y"},
      {"CPU_RESIDENCY_STRICT", "n"},
      // What an AFFINITY-partitioned run is: load, measurement (empty: measurement) or mixed.
      {"RUNNER_ROLE", ""},
      {"PERF_MMAP_PAGES", ""},
      // Latency gates in microseconds (empty: no gate) and whether an undecidable gate fails.
      {"LATENCY_MAX_US", ""},
      {"LATENCY_P99_US", ""},
      {"LATENCY_P999_US", ""},
      {"LATENCY_P9999_US", ""},
      {"LATENCY_STRICT", "n"},
  };
  // Runner defaults overwrite the built-in values and may add names of their own, which then
  // become allowed as well.
  for (const auto& [name, value] : runner_defaults)
    env[name] = value;
  return env;
}

EnvAllowList build_env_allowlist(const shared::EnvMap& env) {
  EnvAllowList allow;
  for (const auto& entry : env)
    allow.insert(entry.first);
  // The alias is allowed even though no default carries it, so a configuration file or the process
  // environment may use it.
  allow.emplace(k_alias_name);
  return allow;
}

void apply_aliases(shared::EnvMap& env) {
  auto it = env.find(std::string(k_alias_name));
  if (it == env.end())
    return;
  // When both spellings are present, the COPY_RESULTS value replaces the COPY_RESULT one.
  std::string value = std::move(it->second);
  env.erase(it);
  env[std::string(k_alias_target)] = std::move(value);
}

shared::EnvMap normalize_env_values(shared::EnvMap env, const shared::MessageSink& sink) {
  apply_aliases(env);
  // Only the listed names are touched; the others keep their value exactly as given, surrounding
  // whitespace included.
  for (const std::string& name : boolean_env_variables()) {
    auto it = env.find(name);
    if (it == env.end())
      continue;
    // Matching is done on the trimmed, lower-cased text, so " Yes " and "TRUE" both become "y".
    const std::string_view trimmed = shared::trim_white_space(it->second);
    const std::string folded = shared::ascii_lower(trimmed);
    if (folded == "y" || folded == "yes" || folded == "true" || folded == "1") {
      it->second = "y";
    } else if (folded == "n" || folded == "no" || folded == "false" || folded == "0") {
      it->second = "n";
    } else if (trimmed.empty()) {
      it->second = "n";
      sink(fmt::format("WARNING: {} is empty; treating as 'n'", name));
    } else {
      sink(fmt::format("WARNING: {} has unrecognized boolean value '{}'; leaving as-is", name,
                       trimmed));
    }
  }
  return env;
}

std::expected<shared::EnvMap, std::string> validate_and_filter_env(
    shared::EnvMap loaded, const EnvAllowList& allowlist, const shared::MessageSink& sink) {
  // Normalising first applies the alias, so a loaded COPY_RESULTS is checked under the name
  // COPY_RESULT.
  shared::EnvMap normalized = normalize_env_values(std::move(loaded), sink);
  std::vector<std::string> unknown;
  // Every unknown name is collected before failing, so one error message lists them all, each with
  // its own suggestions.
  for (const auto& entry : normalized)
    if (!allowlist.contains(entry.first))
      unknown.push_back(describe_unknown(entry.first, allowlist));
  if (!unknown.empty())
    return std::unexpected(
        fmt::format("Unknown environment variable(s): {}", fmt::join(unknown, "; ")));
  return normalized;
}

std::vector<std::string> suggest_keys(std::string_view unknown, const EnvAllowList& allowlist) {
  // Suggestions only cover close misses, at most two edits away, and at most three of them are
  // kept.
  constexpr std::size_t k_max_distance = 2;
  constexpr std::size_t k_max_suggestions = 3;
  // Comparing code points makes a multi-byte UTF-8 character count as one edit.
  const auto target = shared::utf8_code_points(unknown);
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const std::string& name : allowlist) {
    const std::size_t d = edit_distance(target, shared::utf8_code_points(name), k_max_distance);
    if (d <= k_max_distance)
      near.emplace_back(d, name);
  }
  // Pairs sort by distance, then by name, which gives nearest first with ties in alphabetical
  // order.
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < near.size() && i < k_max_suggestions; ++i)
    out.push_back(near[i].second);
  return out;
}

std::expected<shared::EnvMap, std::string> apply_process_env_overrides(
    shared::EnvMap env, const EnvAllowList& allowlist, bool penv, const shared::EnvMap& process_env,
    const shared::MessageSink& sink) {
  if (!penv) {
    std::vector<std::string> ignored;
    // Without penv, only the process variables that would have overridden something are reported;
    // unrelated process variables pass by in silence.
    for (const auto& entry : process_env)
      if (allowlist.contains(entry.first))
        ignored.push_back(entry.first);
    if (!ignored.empty())
      sink(fmt::format(
          "WARNING: Ignoring process env keys: {}. Re-run with --penv to allow process env "
          "overrides.",
          fmt::join(ignored, ", ")));
    return env;
  }
  std::vector<std::string> unexpected;
  // Allowed names overwrite the map. A name with no allowed name within distance 2 is ignored, so
  // only near-misses make the call fail.
  for (const auto& [name, value] : process_env) {
    if (allowlist.contains(name)) {
      env[name] = value;
    } else if (!suggest_keys(name, allowlist).empty()) {
      unexpected.push_back(describe_unknown(name, allowlist));
    }
  }
  if (!unexpected.empty()) {
    // The described entries are sorted before being joined.
    std::sort(unexpected.begin(), unexpected.end());
    return std::unexpected(
        fmt::format("Unexpected process environment variable(s): {}", fmt::join(unexpected, "; ")));
  }
  // The alias is resolved after the overrides, so a process COPY_RESULTS (allowed, and stored
  // under its own name) replaces COPY_RESULT.
  apply_aliases(env);
  return env;
}

shared::EnvMap normalize_and_apply_precedence(shared::EnvMap env, const ToolArgs& options,
                                              const shared::MessageSink& sink) {
  // Normalising comes first; the values set below are already "y"/"n". Empty config path or name
  // options leave the map's value alone.
  env = normalize_env_values(std::move(env), sink);
  if (options.config_path && !options.config_path->empty())
    env["CONFIG_PATH"] = *options.config_path;
  if (options.config_name && !options.config_name->empty())
    env["CONFIG_NAME"] = *options.config_name;
  if (options.no_validation)
    env["NO_VALIDATION"] = "y";
  // The options can only switch these settings on (or relax them); an option that is not given
  // keeps the value from the configuration or environment.
  if (options.relaxed_validation)
    env["STRICT_VERIFICATION"] = "n";
  if (options.plan || options.validate_only)
    env["PLAN_ONLY"] = "y";
  if (options.plan_json)
    env["PLAN_JSON"] = "y";
  return env;
}

}  // namespace tarnwell::runner_impl
