#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/latency/latency_gates.hpp"
#include "runner_impl/latency/latency_record.hpp"
#include "runner_impl/latency/stage_latency_report.hpp"

namespace tarnwell::runner_impl::latency {

// What a path given to the latency report is, decided by its shape and content.
enum class InputKind {
  RunDirectory,      // a directory with analysis/: one run's record
  StageDirectory,    // any other directory: every run directory under it
  LatencyDocument,   // a latency.json document
  CyclictestJson,    // cyclictest --json output
  CyclictestText,    // cyclictest -h/-H histogram text
  OslatJson,         // oslat --json output
  OslatText,         // oslat's summary text
  StressNgCyclic,    // stress-ng's cyclic stressor report (its output or a run log)
  RtevalSummary,     // rteval's summary.xml with measurements
  RtlaTimerlatHist,  // rtla timerlat hist output
  Unknown,
};

// Recognises `path`. A file's content decides (`text`, its content, when the caller has it).
InputKind recognise_text(std::string_view text);
InputKind recognise_path(const std::filesystem::path& path);

// Parses a raw tool output of `kind` without summarizing it. Error: a message naming `file`.
std::expected<LatencyRecord, std::string> parse_raw_text(const std::filesystem::path& file,
                                                         std::string_view text, InputKind kind);

// The raw results a run directory holds, unsummarized: cyclictest's or oslat's JSON, rteval's
// summary.xml or cyclictest's histogram text in a data directory (in that order), else
// stress-ng's cyclic report in the run's log. None when the run measured nothing.
std::optional<std::expected<LatencyRecord, std::string>> load_run_results(
    const std::filesystem::path& run);

// One record found in the inputs, and where it came from.
struct LoadedRecord {
  std::string source;  // the file or run directory
  LatencyRecord record;
};

// Reads every record a path holds: a run directory's analysis/latency.json (or the raw cyclictest
// output in its data directories), every such run under a stage directory (sorted by path), or a
// raw file. Error: a message naming the file (and the line where the parser knows it).
std::expected<std::vector<LoadedRecord>, std::string> load_latency_inputs(
    const std::filesystem::path& path);

// The per-CPU table of one record: CPU, context, n, p50, p99, p99.9, max, overflow; ">=" marks a
// lower bound, "n/a" too few samples.
std::string latency_table(const LatencyRecord& record);

// What `--latency-report` was asked for.
struct ReportOptions {
  bool json = false;
  std::string svg_path;
  std::string junit_path;
  std::vector<Gate> gates;
  std::vector<std::string> paths;
};

// Reads the command's arguments (everything but --latency-report itself). Error: the message.
std::expected<ReportOptions, std::string> parse_report_args(const std::vector<std::string>& args);

// The whole command: 0, 1 when a gate fails, 2 for a bad argument or unreadable input. A PATH
// that `stage_loader` recognises as a stage gives the stage's report instead (alone: with other
// paths it is a usage error); it is then also 1 when a measurement pod is missing or failed.
int32_t run_latency_report(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const StageLoader* stage_loader = nullptr);

}  // namespace tarnwell::runner_impl::latency
