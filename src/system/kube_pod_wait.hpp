#pragma once

// Waiting for the pods a kube-play apply started: `podman kube play` returns as soon as its pods
// run, but their runners write their run trees into the stage for as long as they run, so an
// apply that is to report the outcome, or that owns the directory, waits until every pod's runner
// has exited.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/lifecycle_adapters.hpp"
#include "system/lifecycle_types.hpp"

namespace tarnwell::system {

// One pod to wait for.
struct KubePodWatch {
  std::string run_id;                 // the pod's name
  std::string container;              // the runner's container: kube play names it POD-CONTAINER
  std::filesystem::path runner_tree;  // where its runner writes: STAGE/RUNNER-runner
  std::string config_name;            // the runner's CONFIG_NAME, which its log records
};

// How one pod ended.
struct KubePodEnd {
  std::string run_id;
  int32_t status = 0;                            // the runner's exit code
  std::optional<std::filesystem::path> run_dir;  // its run directory, when it can be told
};

struct KubePodWaitHooks {
  std::function<int()> first_signal;  // 0 while no termination signal has arrived
  Sleeper sleeper;
  uint64_t poll_ms = 1000;
  // One line per pod as it ends (no trailing newline), for the user to see the simulation finish.
  std::function<void(std::string_view)> progress;
};

struct KubePodWaitResult {
  std::vector<KubePodEnd> ended;  // in the order the pods ended
  int signal = 0;  // the termination signal that ended the wait early, 0 when every pod ended
};

// Polls each pod's runner container (`podman inspect`) until every one has exited, or until a
// termination signal arrives (the caller then removes the pods). A container that disappears
// counts as ended with status 1. Errors: podman could not be started.
std::expected<KubePodWaitResult, LifecycleError> wait_for_kube_pods(
    CommandExecutor& executor, const std::vector<KubePodWatch>& pods,
    const KubePodWaitHooks& hooks);

// The newest run directory under `runner_tree` (BATCH/run-*) whose log (named after the tree,
// RUNNER-runner.log) records CONFIG_NAME=`config_name` in its environment dump, or nullopt.
std::optional<std::filesystem::path> find_run_dir(const std::filesystem::path& runner_tree,
                                                  std::string_view config_name);

// The newest BATCH/run-* directory under `runner_tree` whose log (RUNNER-runner.log, named after
// the tree) holds every one of `needles` near its top and that was written at or after `since`.
std::optional<std::filesystem::path> find_run_dir_since(const std::filesystem::path& runner_tree,
                                                        const std::vector<std::string>& needles,
                                                        std::filesystem::file_time_type since);

// The first non-zero status in `ends` by the order of `run_ids`, else 0.
int32_t combined_status(const std::vector<std::string>& run_ids,
                        const std::vector<KubePodEnd>& ends);

}  // namespace tarnwell::system
