#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/env.hpp"
#include "shared/errors.hpp"

namespace tarnwell::runner_impl {

struct RunnerContext;
// The result of artifact staging, defined by the staging pass; hooks only receive it.
struct ArtifactStageOutcome;

// Executables needed only when `env_var` has the value `value` (an unset variable reads as "").
struct ConditionalTool {
  std::string env_var;
  std::string value;
  std::vector<std::string> tools;
  bool ignore_case = false;

  // True when the variable's value equals `value` (lower-cased on both sides if `ignore_case`).
  bool holds(const shared::EnvMap& env) const;
};

// Substrings of the tool's output that mean "latency spike", and the status a spike yields.
struct SpikeDetector {
  std::vector<std::string> patterns;
  std::string message;
  int32_t exit_code = 0;
};

// (patterns, exit code, message): the form the outcome analysis consumes.
using SpikeDetectorTuple = std::tuple<std::vector<std::string>, int32_t, std::string>;

// Where a cleanup rule deletes: the search directory, the staged destination, or the search
// directory with "{selected_name}" replaced by each selected entry's (escaped) name.
enum class StagingCleanupKind { InSearchDir, InDestination, SelectedInSearchDir };

// One cleanup rule of a staging rule: a kind and a regular-expression text.
struct StagingCleanupRule {
  StagingCleanupKind kind = StagingCleanupKind::InSearchDir;
  std::string pattern;
};

// Which directory entries a staging rule may select.
enum class StagingEntryKind { Files, Dirs, Any };

// Which of the matching entries are staged: the newest, all oldest first, or all by name.
enum class StagingSelect { Latest, AllByMtime, AllByName };

// One artifact staging rule; executed by the staging pass after a run.
struct StagingRule {
  std::string search_dir;   // directory searched (relative to the working directory)
  std::string pattern;      // regular expression matched against entry names
  std::string destination;  // relative to the run directory; "{data_dir_name}", "{tool_name}"
  std::vector<StagingCleanupRule> cleanup;
  bool copy = false;  // copy instead of move
  StagingEntryKind entry_kind = StagingEntryKind::Any;
  StagingSelect select = StagingSelect::Latest;
};

// The ordered staging rules of a runner.
struct ArtifactStagingSpec {
  std::vector<StagingRule> rules;
};

// Everything the generic engine needs to know about one testing tool, as plain data.
struct RunnerDefinition {
  std::string name;
  std::string data_dir_name;
  std::vector<std::string> required_tools;
  std::vector<ConditionalTool> conditional_tools;
  std::vector<SpikeDetector> spike_detectors;
  std::vector<std::string> sequences;
  std::optional<std::string> trace_module_env;
  std::optional<ArtifactStagingSpec> artifact_staging;
  std::map<std::string, std::string> env_defaults;
  std::map<std::string, std::string> install_guidance;
  std::map<std::string, std::map<std::string, std::string>> sequence_modifications;

  // `required_tools`, then the tools of every conditional entry whose condition holds, in order;
  // duplicates are kept.
  std::vector<std::string> get_required_tools(const shared::EnvMap& env) const;

  // The lower-cased value of `trace_module_env`; nullopt when that field or the variable is
  // absent, or the value is empty.
  std::optional<std::string> get_active_trace_module(const shared::EnvMap& env) const;

  // The install-guidance line of each given tool that has one, in the given order.
  std::vector<std::string> get_install_guidance_lines(const std::vector<std::string>& tools) const;

  // Sets every variable of the named sequence in `env` (replacing values); unknown names do
  // nothing.
  void apply_sequence_modifications(shared::EnvMap& env, const std::string& sequence) const;

  // The detectors in order, each as (patterns, exit code, message).
  std::vector<SpikeDetectorTuple> get_spike_detectors_as_tuples() const;
};

// (resolved environment, load CPU ids, measurement CPU ids) -> tool argument list; element 0 is
// the executable.
using BuildCommandHook = std::function<std::vector<std::string>(
    const shared::EnvMap&, const std::vector<int32_t>&, const std::vector<int32_t>&)>;
// Accepts the resolved environment or returns the error that ends the run with status 2.
using ValidateEnvHook =
    std::function<std::expected<void, shared::RunnerError>(const shared::EnvMap&)>;
// Accepts the CPU partition (resolved environment, load CPU ids, measurement CPU ids) or returns
// the error that ends the run with status 2 before anything is executed.
using ValidateCpusHook = std::function<std::expected<void, shared::RunnerError>(
    const shared::EnvMap&, const std::vector<int32_t>&, const std::vector<int32_t>&)>;
// How a validate_env refusal for a kernel feature the host lacks begins ("ERROR: The kernel has no
// timerlat tracer (...)"), so that the test harness reports the configuration as skipped.
inline constexpr const char* k_missing_kernel_feature_prefix = "ERROR: The kernel has no ";
// A hook that receives the run context (prepare, init, before_staging).
using ContextHook = std::function<void(const RunnerContext&)>;
// (active module, latency threshold, hint-trace file path) -> extra tool arguments.
using HintProviderHook = std::function<std::vector<std::string>(
    const std::string& module, const std::string& threshold, const std::string& trace_file)>;
// Called right after artifact staging with its outcome.
using AfterStagingHook = std::function<void(const RunnerContext&, const ArtifactStageOutcome&)>;

// A runner's behaviour. Only `build_command` is required; empty hooks are skipped.
struct RunnerHooks {
  BuildCommandHook build_command;
  ValidateEnvHook validate_env;
  ContextHook prepare;
  ContextHook before_staging;
  HintProviderHook hint_provider;
  ContextHook init;
  AfterStagingHook after_staging;
  ValidateCpusHook validate_cpus;
};

// One registry entry: a definition and its hooks.
struct RunnerEntry {
  RunnerDefinition definition;
  RunnerHooks hooks;
};

// Registry key (underscores, e.g. "stress_ng") -> entry, ordered by key.
using RunnerRegistry = std::map<std::string, RunnerEntry>;

}  // namespace tarnwell::runner_impl
