#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner_impl/artifact_baseline.hpp"
#include "runner_impl/run_writes.hpp"
#include "runner_impl/runner_context.hpp"
#include "runner_impl/runner_definition.hpp"
#include "runner_impl/trace_manifest.hpp"
#include "shared/env.hpp"
#include "shared/regex.hpp"

namespace tarnwell::runner_impl {

// One file the results copy brings into the analysis directory.
struct ArtifactEntry {
  std::string source;
  std::string dest_dir;
  std::optional<std::string> file_name;  // nullopt: the last component of `source`
};

// What discovery looks for: entries of `search_dir` whose names `regex` finds a match in.
struct DiscoveryRequest {
  std::string search_dir;
  shared::Regex regex;
  StagingEntryKind entry_kind = StagingEntryKind::Any;
  StagingSelect select = StagingSelect::Latest;
};

// One entry found by discovery.
struct DiscoveredEntry {
  std::string path;  // search directory joined with the entry's name
  std::string name;  // the name as UTF-8 (invalid bytes replaced by U+FFFD)
  std::optional<std::chrono::system_clock::time_point> modified;
};

// The record of one staging rule that found entries.
struct StagedRule {
  std::vector<std::string> sources;  // full paths, in selection order
  std::string destination;           // the expanded destination path
  std::vector<std::string> errors;   // staging and cleanup failures, in order
  std::size_t rule_index = 0;
};

// What the staging pass did: one record per rule that reached staging, and the failures of
// rules that stopped before it (invalid pattern, unreadable search directory).
struct ArtifactStageOutcome {
  std::vector<StagedRule> staged;
  std::vector<std::string> errors;
};

// Makes sure the run's artifacts (historical trace file, hint traces, trace-metadata.json, the
// log file under logs/) lie in `analysis_dir`, copying what is not there yet. Switched by
// COPY_RESULT (default "y"; the deprecated COPY_RESULTS wins when present) and reports instead of
// acting under PLAN_ONLY=y. Every failure is logged; nothing fails. `on_done` runs at the end of
// a pass that got past the switches. With a `baseline`, trace files the run did not create or
// change (an earlier run's, in a reused run directory) are left out with a warning. A copy that
// fails is recorded in `writes`, when given (the run then fails unless something else decides).
void copy_results_explicit(const shared::EnvMap& env, const shared::MessageSink& log,
                           const std::string& analysis_dir, const std::string& log_file,
                           const TraceInfoMap& trace_settings,
                           const std::function<void()>& on_done = {},
                           const ArtifactBaseline* baseline = nullptr, RunWrites* writes = nullptr);

// Where `rule` stages for a run in `run_dir`: its destination with "{data_dir_name}" and
// "{tool_name}" expanded from `definition`, joined to `run_dir` (an absolute result stands alone).
std::string staging_destination(const StagingRule& rule, const RunnerDefinition& definition,
                                const std::string& run_dir);

// Runs the definition's staging rules in order for the run in `ctx` (run directory, log,
// plan-only flag). Without rules the outcome is empty. Never fails as a whole.
// With a `baseline` taken before the tool started, only entries the tool created or changed are
// discovered and cleaned up; the others stay in place with a warning. When several such entries
// match a Latest rule (another run working in the same directory), the first one created is this
// run's, as far as the file system records creation times. Cleanup never removes an entry whose
// staging failed, nor what a SelectedInSearchDir rule would remove for it (rteval's archive of a
// result directory that could not be moved is then the only copy of those results).
ArtifactStageOutcome stage_from_spec(const RunnerContext& ctx, const RunnerDefinition& definition,
                                     const ArtifactBaseline* baseline = nullptr);

// The entries of the request's directory whose names match, filtered by kind (metadata read
// without following links; unreadable entries skipped), in directory order. Error: the
// system's text when the directory cannot be listed.
std::expected<std::vector<DiscoveredEntry>, std::string> discover_entries(
    const DiscoveryRequest& request);

// Orders and picks discovered entries: Latest keeps the newest (modification time, then name;
// no time counts as the epoch), AllByMtime keeps all oldest first, AllByName all by name.
std::vector<DiscoveredEntry> select_entries(std::vector<DiscoveredEntry> entries,
                                            StagingSelect select);

// Deletes every entry of `dir` whose name matches `regex` (directories, links to them followed for
// the test, as trees; anything else as a file), logging each removal. Failures are logged and
// appended to `errors`. With a `baseline`, entries that predate it are left with a warning;
// entries whose full path is in `keep` are left with a note.
void delete_matching_in_dir(const std::string& dir, const shared::Regex& regex,
                            const shared::MessageSink& log, std::vector<std::string>& errors,
                            const ArtifactBaseline* baseline = nullptr,
                            const std::vector<std::string>* keep = nullptr);

// Copies the tree at `source` into `destination` (created with parents): links are recreated
// with the same target text, regular files copied, directories recursed, other types skipped
// with a logged warning. Stops at the first error, whose system text it returns; what was copied
// stays.
std::expected<void, std::string> copy_dir_recursive(const std::string& source,
                                                    const std::string& destination,
                                                    const shared::MessageSink& log);

}  // namespace tarnwell::runner_impl
