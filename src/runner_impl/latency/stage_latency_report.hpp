#pragma once

// The latency report of a simulation: one document over every measurement pod of a stage, each
// pod's series carrying its name and the CPUs it was placed on, and the pods whose measurement is
// missing or failed named with the reason. The stage itself (its manifest, the pods' settings,
// where their runs landed) is read by the system family, which hands over a StageInput; the apply
// and `runner --latency-report STAGE` both render it here, so they give the same documents.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner_impl/latency/latency_gates.hpp"
#include "runner_impl/latency/latency_record.hpp"

namespace tarnwell::runner_impl::latency {

// The directory of a stage the report goes to, and its files.
inline constexpr const char* k_stage_report_dir = "report";
inline constexpr const char* k_stage_report_json = "latency.json";
inline constexpr const char* k_stage_report_svg = "latency.svg";
inline constexpr const char* k_stage_report_junit = "latency-junit.xml";

// One measurement pod of a stage, as the stage and its last waited apply describe it.
struct StagePod {
  std::string pod;            // the staged pod's name
  std::string role;           // "measurement" or "mixed"
  std::string runner;         // the runner's tool name
  std::string run_id;         // the apply's name for it; empty when no apply recorded one
  std::string placed_cpus;    // the measurement CPUs it was given (CPU list notation)
  std::vector<Gate> gates;    // from its LATENCY_* settings
  std::string setting_error;  // an unreadable LATENCY_* setting, else empty
  std::optional<int32_t> runner_status;  // unknown when no apply recorded it
  std::optional<std::filesystem::path> run_dir;
  std::string run_dir_note;  // why there is no run directory, when there is none
};

struct StageInput {
  std::string stage_name;
  std::filesystem::path stage_dir;  // absolute
  std::vector<StagePod> pods;       // manifest order
};

enum class PodOutcome { Measured, Missing, Failed };

struct PodReport {
  StagePod pod;
  PodOutcome outcome = PodOutcome::Measured;
  std::string reason;                     // missing or failed: why
  std::unique_ptr<LatencyRecord> record;  // held apart so gate results may point into it
  std::vector<GateResult> results;        // the pod's gates over its per-CPU series
};

struct StageLatencyReport {
  std::string stage_name;
  std::filesystem::path stage_dir;
  std::vector<PodReport> pods;
};

// Reads each pod's record from its run directory and applies its gates (and `extra_gates` to
// every pod). A pod without a run directory or record is missing; one whose runner ended with a
// non-zero status is failed (its record, when there is one, is still reported).
StageLatencyReport build_stage_latency_report(const StageInput& input,
                                              const std::vector<Gate>& extra_gates = {});

// The documents: JSON (pretty, trailing newline), SVG, JUnit.
nlohmann::ordered_json stage_report_json(const StageLatencyReport& report);
std::string stage_report_svg(const StageLatencyReport& report);
std::string stage_report_junit(const StageLatencyReport& report);

// The terminal form: per pod a header line, its per-CPU table and gate verdicts, or the reason it
// is missing; then one summary line.
std::string stage_report_text(const StageLatencyReport& report);

// "1 measurement pod: 1 measured, 0 missing, 0 failed".
std::string stage_report_summary(const StageLatencyReport& report);

// 1 when a gate failed or a pod is missing or failed, else 0.
int32_t stage_report_status(const StageLatencyReport& report);

// Writes STAGE/report/{latency.json,latency.svg,latency-junit.xml}, each replaced atomically,
// never through a symbolic link below the stage. Returns the report directory. Error: the file
// and the system's text.
std::expected<std::filesystem::path, std::string> write_stage_report(
    const StageLatencyReport& report);

// A simulation as one run of a comparison: the per-CPU series of every measured pod in one record
// (its "all" series recomputed over them), its metadata the first measured pod's (the plan
// fingerprints of the pods joined with '+' when they differ, the threshold only when every pod has
// the same). `notes` gets one line per pod that is missing or failed. Error: a CPU measured by two
// pods (their series cannot be told apart), or no pod measured at all.
std::expected<LatencyRecord, std::string> stage_run_record(const StageLatencyReport& report,
                                                           std::vector<std::string>& notes);

// Tells whether a directory is a stage and reads it: nullopt when it is not one; an error when it
// is one that cannot be read.
using StageLoader = std::function<std::optional<std::expected<StageInput, std::string>>(
    const std::filesystem::path&)>;

}  // namespace tarnwell::runner_impl::latency
