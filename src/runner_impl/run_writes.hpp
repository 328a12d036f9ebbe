#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::runner_impl {

// The record of one run's lost writes: its log file (tarnwell's own lines as well as the tool's
// echoed output) and its analysis files (audit, residency, the log copy). A lost log is a failed
// run: each lost file is reported once, by whoever records it first, and any loss fails a run that
// neither a spike, the tool's status nor an interruption already decides. Thread-safe.
class RunWrites {
 public:
  // Records that writing `path` failed with `error`. True only the first time for that path: the
  // caller reports the loss then and stays silent later.
  bool record(const std::string& path, const std::string& error);
  // True when `path` has lost a write.
  bool lost(const std::string& path) const;
  // The first loss recorded (path, error), if any.
  std::optional<std::pair<std::string, std::string>> first_loss() const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_lost;  // one per path, in order
};

}  // namespace tarnwell::runner_impl
