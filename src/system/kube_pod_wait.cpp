/*
 * Waits for the pods of a kube-play apply by polling each runner container with podman inspect
 * until every one has ended or a termination signal arrives, and finds each ended pod's run
 * directory. wait_for_kube_pods drives the polling and hands the inspect output to ended_status.
 * For each ended pod it calls find_run_dir, which narrows find_run_dir_since to one CONFIG_NAME
 * needle with no time bound. combined_status then folds the collected statuses in the caller's
 * order. Between passes the only state kept is a done flag per pod and a count of pods still
 * running, both local to one call.
 */
#include "system/kube_pod_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "shared/fs.hpp"
#include "shared/text.hpp"

namespace tarnwell::system {

namespace fs = std::filesystem;

namespace {

// The environment dump is near the top of a log; reading this much of it finds CONFIG_NAME
// without loading a long tool output.
constexpr std::size_t k_log_head_bytes = 256 * 1024;

// The output is state and exit code separated by a single space, the shape ended_status splits on.
std::vector<std::string> inspect_exit(const std::string& container) {
  return {"podman", "inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", container};
}

// "exited 3" -> 3; nullopt while the container has not ended.
std::optional<int32_t> ended_status(const std::string& text) {
  // States are compared lowercased, so "Exited 3" also gives 3. Any other state, such as running
  // or created, gives nullopt and the pod is polled again. Without a space the whole text is the
  // state and the code stays 1.
  const std::string trimmed = shared::ascii_lower(shared::trim_white_space(text));
  const auto space = trimmed.find(' ');
  const std::string state = trimmed.substr(0, space);
  if (state != "exited" && state != "stopped" && state != "dead")
    return std::nullopt;
  int32_t code = 1;
  if (space != std::string::npos) {
    const char* first = trimmed.data() + space + 1;
    const char* last = trimmed.data() + trimmed.size();
    // A code that does not parse falls back to 1, so an ended container is never read as a
    // success.
    if (std::from_chars(first, last, code).ec != std::errc())
      code = 1;
  }
  return code;
}

// The line handed to the progress hook, which names either the run directory or the fact that none
// matched.
std::string describe(const KubePodEnd& end) {
  const std::string where =
      end.run_dir ? end.run_dir->string() : std::string("(no run directory found)");
  return fmt::format("pod {} ended with status {}: {}", end.run_id, end.status, where);
}

}  // namespace

std::optional<fs::path> find_run_dir_since(const fs::path& runner_tree,
                                           const std::vector<std::string>& needles,
                                           fs::file_time_type since) {
  // Each run directory's log is named after the tree: a tree ending in "a-runner" gives
  // "a-runner.log".
  const std::string log_name = runner_tree.filename().string() + ".log";
  std::optional<fs::path> best;
  std::error_code ec;
  // Iterator errors go to error codes rather than exceptions. An unreadable tree ends the whole
  // scan and an unreadable batch ends only that batch, and the best match found so far is kept.
  for (fs::directory_iterator batch(runner_tree, ec), end; !ec && batch != end;
       batch.increment(ec)) {
    // is_directory follows symlinks, so symlinked batches need their own check to be skipped.
    if (!batch->is_directory(ec) || batch->is_symlink(ec))
      continue;
    std::error_code inner;
    for (fs::directory_iterator run(batch->path(), inner), stop; !inner && run != stop;
         run.increment(inner)) {
      const fs::path dir = run->path();
      if (!dir.filename().string().starts_with("run-") || run->is_symlink(inner) ||
          !run->is_directory(inner))
        continue;
      std::error_code time_ec;
      const auto written = fs::last_write_time(dir, time_ec);
      // A run whose time cannot be read, or that was written before since, is skipped.
      // find_run_dir passes min(), so no run is excluded by time.
      if (time_ec || written < since)
        continue;
      auto head = shared::read_file_head(dir / log_name, k_log_head_bytes);
      if (!head)
        continue;
      // Every needle must occur in the head. An empty needle list accepts any run with a readable
      // log.
      bool all = true;
      for (const auto& n : needles)
        all = all && head->find(n) != std::string::npos;
      if (!all)
        continue;
      // run-YYYYMMDD-HHMMSS names sort by time; the batch breaks ties.
      if (!best || dir.filename() > best->filename() ||
          (dir.filename() == best->filename() && dir > *best))
        best = dir;
    }
  }
  return best;
}

std::optional<fs::path> find_run_dir(const fs::path& runner_tree, std::string_view config_name) {
  // The trailing newline keeps config "a" from matching a log line CONFIG_NAME=ab.
  return find_run_dir_since(runner_tree, {fmt::format("CONFIG_NAME={}\n", config_name)},
                            fs::file_time_type::min());
}

// Each pass checks for a signal, inspects every unfinished pod once in index order, then sleeps
// only if pods remain. An empty pod list returns at once without calling any hook. Pods that end
// in the same pass are recorded in index order.
std::expected<KubePodWaitResult, LifecycleError> wait_for_kube_pods(
    CommandExecutor& executor, const std::vector<KubePodWatch>& pods,
    const KubePodWaitHooks& hooks) {
  KubePodWaitResult result;
  std::vector<bool> done(pods.size(), false);
  std::size_t remaining = pods.size();
  while (remaining > 0) {
    // A signal returns the ends collected so far, with signal set; pods still running are left to
    // the caller.
    if (const int sig = hooks.first_signal(); sig != 0) {
      result.signal = sig;
      return result;
    }
    for (std::size_t i = 0; i < pods.size(); ++i) {
      if (done[i])
        continue;
      auto state = executor.run_capture(inspect_exit(pods[i].container));
      // Failing to run podman aborts the whole wait, and the ends already collected are dropped.
      if (!state)
        return std::unexpected(LifecycleError::backend(state.error()));
      // A failing inspect, for example for a container that no longer exists, counts as ended with
      // status 1.
      std::optional<int32_t> status =
          state->status != 0 ? std::optional<int32_t>(1) : ended_status(state->stdout_text);
      if (!status)
        continue;
      done[i] = true;
      --remaining;
      // The run directory is looked up once, only after the runner has exited, so its log is
      // complete.
      KubePodEnd end{pods[i].run_id, *status,
                     find_run_dir(pods[i].runner_tree, pods[i].config_name)};
      if (hooks.progress)
        hooks.progress(describe(end));
      result.ended.push_back(std::move(end));
    }
    if (remaining > 0)
      hooks.sleeper(hooks.poll_ms);
  }
  return result;
}

// emplace keeps the first end per run id, and ids missing from ends are skipped. For example,
// run_ids {a,b} with ends {b:2, a:3} gives 3, because a comes first in run_ids.
int32_t combined_status(const std::vector<std::string>& run_ids,
                        const std::vector<KubePodEnd>& ends) {
  std::map<std::string, int32_t> by_id;
  for (const auto& e : ends)
    by_id.emplace(e.run_id, e.status);
  for (const auto& id : run_ids)
    if (auto it = by_id.find(id); it != by_id.end() && it->second != 0)
      return it->second;
  return 0;
}

}  // namespace tarnwell::system
