#pragma once

// The stage side of a simulation's latency report: which pods of a stage measure, where the last
// apply that waited for its pods found their runs (STAGE/report/apply.json), and the StageInput
// the report is rendered from, the same for the apply and for `runner --latency-report STAGE`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/latency/stage_latency_report.hpp"
#include "shared/env.hpp"
#include "system/kube_pod_wait.hpp"
#include "system/stage_manifest.hpp"

namespace tarnwell::system {

// The apply's record of its pods, beside the report.
inline constexpr std::string_view k_apply_record = "report/apply.json";

// Whether a staged pod measures: every measurement pod; a mixed pod whose runner measures
// (cyclictest, oslat, rteval, stress-ng with TEST_TYPE=cyclic).
bool pod_measures(const StagedPodEntry& pod, const shared::EnvMap& env);

// What an apply that waited for its pods learnt of one of them.
struct AppliedPod {
  std::string pod;  // the staged pod's name
  std::string run_id;
  std::optional<int32_t> status;  // the runner's exit status, when the pod ran
  std::optional<std::filesystem::path> run_dir;
};

// Writes STAGE/report/apply.json (atomically, nothing followed through a link below the stage).
std::expected<void, std::string> write_apply_record(const std::filesystem::path& stage,
                                                    std::string_view backend,
                                                    const std::vector<AppliedPod>& pods);

// Removes an earlier apply's record and report, so neither passes for this apply's.
void forget_stage_report(const std::filesystem::path& stage);

// A stage's measurement pods for the report: nullopt when `dir` holds no readable stage manifest
// (it is not a stage); an error when the apply record cannot be read. Each pod's run comes from
// the apply record; without one, from STAGE/RUNNER-runner as kube-play lays it out (status
// unknown).
std::optional<std::expected<runner_impl::latency::StageInput, std::string>>
load_stage_latency_input(const std::filesystem::path& dir);

// As above, each pod's run taken from `applied` instead of the stage's apply record.
std::optional<std::expected<runner_impl::latency::StageInput, std::string>>
load_stage_latency_input(const std::filesystem::path& dir, const std::vector<AppliedPod>& applied);

}  // namespace tarnwell::system
