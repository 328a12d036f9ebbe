/*
 * Describes the rteval runner and builds its argument list, its module check and its configuration
 * edit. definition() gives the framework static data, including per-sequence overrides that set
 * ONLYLOAD and NOLOADS opposite to each other. hooks() wires build_command, a validator bound to
 * the host root "/", edit_rteval_config as the prepare step, init_rteval and hint_provider. The
 * validator and the config op read MEASUREMENT_MODULE through normalized_module, so case and
 * surrounding blanks do not matter there; build_command only lower-cases it. The config op
 * switches the measurement section of k_rteval_config_path to the chosen module and deactivates
 * the other one.
 */
#include "runner_impl/standard_runners/rteval_runner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "shared/cpu.hpp"
#include "shared/env.hpp"
#include "shared/fs.hpp"
#include "shared/shell_words.hpp"
#include "shared/text.hpp"

namespace tarnwell::runner_impl::standard_runners::rteval {

namespace {

// "^\s*{module}:\s*module\s*$" with the module inserted as written (not escaped).
std::string module_line_pattern(std::string_view module) {
  // Callers here pass only timerlat or cyclictest, which contain no regex metacharacters.
  return fmt::format("^\\s*{}:\\s*module\\s*$", module);
}

std::string normalized_module(std::string_view value) {
  // Unicode blanks too (a pasted no-break space), as every other trimmed setting.
  return shared::ascii_lower(shared::trim_white_space(value));
}

// The tracefs files that list the kernel's tracers, mounted or under debugfs.
constexpr std::array<std::string_view, 2> k_available_tracers = {
    "sys/kernel/tracing/available_tracers", "sys/kernel/debug/tracing/available_tracers"};

// True when `list` (words separated by blanks) holds `word`.
bool has_word(std::string_view list, std::string_view word) {
  // Tokens are split on space, tab and newline, and must match whole. For example, with "hwlat
  // timerlat nop\n" the first token is hwlat (0..5), pos moves to 5, and the next token, timerlat
  // (6..14), matches.
  std::size_t pos = 0;
  while (pos < list.size()) {
    const std::size_t start = list.find_first_not_of(" \t\n", pos);
    if (start == std::string_view::npos)
      return false;
    std::size_t end = list.find_first_of(" \t\n", start);
    if (end == std::string_view::npos)
      end = list.size();
    if (list.substr(start, end - start) == word)
      return true;
    pos = end;
  }
  return false;
}

}  // namespace

RunnerDefinition definition() {
  RunnerDefinition def;
  def.name = "rteval";
  def.data_dir_name = "rteval";
  def.required_tools = {"rteval"};
  // rtla is required only when MEASUREMENT_MODULE is timerlat, compared case-insensitively.
  def.conditional_tools = {ConditionalTool{.env_var = "MEASUREMENT_MODULE",
                                           .value = "timerlat",
                                           .tools = {"rtla"},
                                           .ignore_case = true}};
  def.spike_detectors = {SpikeDetector{
      .patterns = {"Run aborted: breaktrace", "Aborted due to latency exceeding",
                   "Measured latency when stopping was", "rtla timerlat hit stop tracing"},
      .message = "rteval detected latency spike above threshold",
      .exit_code = 10}};
  def.sequences = {"general_loads_work", "realtime_workloads_work"};
  def.trace_module_env = "MEASUREMENT_MODULE";
  // Picks the latest rteval-<8 digits>-<n> directory in the working directory for
  // "<data_dir_name>_run_results" (copy = false). It also removes the .tar.gz or .tar.bz2 archives
  // in that directory whose names begin with the selected name.
  def.artifact_staging = ArtifactStagingSpec{{StagingRule{
      .search_dir = ".",
      .pattern = "^rteval-\\d{8}-\\d+$",
      .destination = "{data_dir_name}_run_results",
      .cleanup = {StagingCleanupRule{.kind = StagingCleanupKind::SelectedInSearchDir,
                                     .pattern = "^{selected_name}.*\\.(tar\\.gz|tar\\.bz2)$"}},
      .copy = false,
      .entry_kind = StagingEntryKind::Dirs,
      .select = StagingSelect::Latest,
  }}};
  // With these defaults, timerlat gets --timerlat-stoptrace=150. The blank INTERVAL, BUCKETS and
  // PRIORITY add no module options.
  def.env_defaults = {
      {"THRESHOLD", "150"}, {"DURATION", "1h"}, {"MEASUREMENT_MODULE", "timerlat"},
      {"ONLYLOAD", "n"},    {"NOLOADS", "n"},   {"VERBOSE", "n"},
      {"INTERVAL", ""},     {"BUCKETS", ""},    {"PRIORITY", ""},
  };
  def.install_guidance = {
      {"rteval", "  - rteval: Install the rteval package"},
      {"rtla", "  - rtla: Install the rtla package"},
  };
  // Each sequence sets both flags, so only one of --onlyload and --noload is passed.
  def.sequence_modifications = {
      {"general_loads_work", {{"ONLYLOAD", "y"}, {"NOLOADS", "n"}}},
      {"realtime_workloads_work", {{"NOLOADS", "y"}, {"ONLYLOAD", "n"}}},
  };
  return def;
}

RunnerHooks hooks() {
  RunnerHooks h;
  h.build_command = build_command;
  // Bound to "/" so that the tracer probe reads the running host's tracefs; the root parameter
  // lets the probe look under another tree.
  h.validate_env = [](const shared::EnvMap& env) { return validate_measurement_module(env, "/"); };
  h.prepare = edit_rteval_config;
  h.hint_provider = hint_provider;
  h.init = init_rteval;
  return h;
}

std::vector<std::string> build_command(const shared::EnvMap& env,
                                       const std::vector<int32_t>& load_cpus,
                                       const std::vector<int32_t>& measurement_cpus) {
  // Both lists are formatted up front and cleared when a flag removes their role; an empty string
  // then skips that cpulist option.
  std::string loads = shared::format_cpu_range(load_cpus);
  std::string measurement = shared::format_cpu_range(measurement_cpus);
  std::vector<std::string> args{"rteval"};
  if (shared::env_flag(env, "VERBOSE")) {
    args.emplace_back("-v");
  }
  const bool only_load = shared::env_flag(env, "ONLYLOAD");
  if (only_load) {
    args.emplace_back("--onlyload");
    measurement.clear();
  }
  // ONLYLOAD and NOLOADS together are not refused here: both flags are passed and both CPU lists
  // are dropped.
  if (shared::env_flag(env, "NOLOADS")) {
    args.emplace_back("--noload");
    loads.clear();
  }
  args.emplace_back("--duration");
  // Only an unset DURATION falls back to 1h; a set value, even an empty one, is passed as it is.
  const std::string* duration = shared::env_find(env, "DURATION");
  args.push_back(duration ? *duration : std::string("1h"));
  if (!loads.empty()) {
    args.emplace_back("--loads-cpulist");
    args.push_back(loads);
  }
  if (!measurement.empty()) {
    args.emplace_back("--measurement-cpulist");
    args.push_back(measurement);
  }

  // Module options are skipped entirely when only loading, since nothing is measured.
  if (!only_load) {
    const std::string* module_value = shared::env_find(env, "MEASUREMENT_MODULE");
    // Lower-cased, so TimerLat takes the timerlat branch, and the option names below use the
    // lower-cased text.
    const std::string module = module_value ? shared::ascii_lower(*module_value) : "timerlat";
    const std::string* threshold = shared::env_find(env, "THRESHOLD");
    if (module == "timerlat") {
      // timerlat gets a stop threshold only when THRESHOLD is non-empty. cyclictest always gets
      // one, 150 when THRESHOLD is unset.
      if (threshold != nullptr && !threshold->empty()) {
        args.push_back(fmt::format("--timerlat-stoptrace={}", *threshold));
      }
    } else if (module == "cyclictest") {
      args.push_back(
          fmt::format("--cyclictest-threshold={}", threshold ? *threshold : std::string("150")));
    }
    static constexpr std::pair<const char*, const char*> k_module_options[] = {
        {"INTERVAL", "interval"}, {"BUCKETS", "buckets"}, {"PRIORITY", "priority"}};
    // For example, module cyclictest with BUCKETS=64 adds --cyclictest-buckets=64; blank values
    // add nothing.
    for (const auto& [variable, word] : k_module_options) {
      const std::string* value = shared::env_find(env, variable);
      if (value != nullptr && !value->empty()) {
        args.push_back(fmt::format("--{}-{}={}", module, word, *value));
      }
    }
  }

  // A value that cannot be split adds nothing; the plan's own EXTRA_ARGS check reports it.
  if (const std::string* extra = shared::env_find(env, "EXTRA_ARGS"); extra && !extra->empty()) {
    if (auto words = shared::split_shell_words(*extra)) {
      args.insert(args.end(), words->begin(), words->end());
    }
  }
  return args;
}

bool is_known_module(std::string_view module) {
  const std::string name = normalized_module(module);
  return name == "timerlat" || name == "cyclictest";
}

std::expected<void, shared::RunnerError> validate_measurement_module(
    const shared::EnvMap& env, const std::filesystem::path& root) {
  const std::string* value = shared::env_find(env, "MEASUREMENT_MODULE");
  if (value == nullptr || normalized_module(*value).empty())
    return {};
  if (!is_known_module(*value)) {
    return std::unexpected(shared::RunnerError(
        fmt::format("Invalid MEASUREMENT_MODULE: '{}' (rteval measures with timerlat or "
                    "cyclictest)",
                    *value)));
  }
  // A run that only loads measures nothing; rtla on PATH does not mean the kernel can trace.
  if (normalized_module(*value) != "timerlat" || shared::env_flag(env, "ONLYLOAD"))
    return {};
  // The first readable list decides: the tracefs path is tried before the debugfs one, and a
  // readable list without timerlat is refused without reading the second. Each read is capped at
  // 64 KiB.
  for (std::string_view rel : k_available_tracers) {
    auto tracers = shared::read_file(root / rel, 64 * 1024);
    if (!tracers)
      continue;
    if (has_word(*tracers, "timerlat"))
      return {};
    return std::unexpected(shared::RunnerError(fmt::format(
        "{}timerlat tracer (/{} lists: {}); use MEASUREMENT_MODULE=cyclictest, or a kernel "
        "built with CONFIG_TIMERLAT_TRACER",
        k_missing_kernel_feature_prefix, rel, shared::trim_white_space(*tracers))));
  }
  // Reached only when neither tracer list could be read.
  return std::unexpected(shared::RunnerError(fmt::format(
      "{}timerlat tracer (or none this run can see: neither /{} nor /{} can be read; mount "
      "tracefs on /sys/kernel/tracing); use MEASUREMENT_MODULE=cyclictest",
      k_missing_kernel_feature_prefix, k_available_tracers[0], k_available_tracers[1])));
}

// For example, " CycLictest " normalizes to cyclictest. The op matches
// ^\s*cyclictest:\s*module\s*$ in the [measurement] section, writes "cyclictest: module", and
// deactivates the timerlat line.
std::optional<ConfigOp> build_rteval_config_op(const shared::EnvMap& env) {
  const std::string* value = shared::env_find(env, "MEASUREMENT_MODULE");
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string module = normalized_module(*value);
  if (module.empty() || !is_known_module(module)) {
    return std::nullopt;
  }
  const std::string other = module == "timerlat" ? "cyclictest" : "timerlat";
  ConfigOp op = ConfigOp::object();
  op["scope"] = {{"type", "ini_section"}, {"name", "measurement"}};
  op["match_regex"] = module_line_pattern(module);
  op["replace_line"] = fmt::format("{}: module", module);
  op["deactivate_regex"] = module_line_pattern(other);
  op["mode"] = "activate";
  return op;
}

void edit_rteval_config(const RunnerContext& ctx) {
  auto op = build_rteval_config_op(ctx.env);
  // Nothing is edited when no op applies or when the context has no apply_config_ops.
  if (!op || !ctx.apply_config_ops) {
    return;
  }
  ctx.apply_config_ops(k_rteval_config_path, std::vector<ConfigOp>{*op});
}

void init_rteval_in_home(const RunnerContext& ctx, const char* home) {
  std::string base = "/root";
  if (home != nullptr && shared::is_valid_utf8(home)) {
    base = home;
  }
  const std::filesystem::path dir = std::filesystem::path(base) / ".rteval";
  std::error_code ec;
  // The error_code overload reports failure through ec rather than throwing. An existing directory
  // is not an error, and a failure only logs a warning.
  std::filesystem::create_directories(dir, ec);
  if (ec && ctx.log) {
    ctx.log(fmt::format("Warning: could not create {}: {}", dir.string(), ec.message()));
  }
}

void init_rteval(const RunnerContext& ctx) {
  // An absent ctx.home passes nullptr, so the /root fallback applies.
  init_rteval_in_home(ctx, ctx.home ? ctx.home->c_str() : nullptr);
}

std::vector<std::string> hint_provider(const std::string& module, const std::string& threshold,
                                       const std::string& trace_file) {
  // The module is compared exactly, not lower-cased. The condition mirrors when build_command adds
  // --timerlat-stoptrace for timerlat.
  if (module == "timerlat" && !threshold.empty()) {
    return {fmt::format("--timerlat-trace={}", trace_file)};
  }
  return {};
}

}  // namespace tarnwell::runner_impl::standard_runners::rteval
