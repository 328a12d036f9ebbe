#pragma once

// The vocabulary every backend shares: resource states, lifecycle errors, and the interfaces
// through which the apply flow asks a backend about its resources and runs them side by side.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/system_backends.hpp"

namespace tarnwell::system {

// The state of one backend resource. A removed resource reads as EMPTY; REMOVED exists for
// completeness and no adapter reports it.
enum class RunState { EMPTY, CREATED, RUNNING, STOPPED, REMOVED, UNKNOWN };

// "EMPTY", "CREATED", "RUNNING", "STOPPED", "REMOVED" or "UNKNOWN".
std::string_view run_state_text(RunState state);

struct LifecycleError {
  enum class Kind { IllegalTransition, Backend, Collision, Io };
  Kind kind = Kind::Backend;
  std::string resource;             // IllegalTransition, Collision
  RunState from = RunState::EMPTY;  // IllegalTransition; the state for Collision
  RunState to = RunState::EMPTY;    // IllegalTransition
  std::string message;              // Backend, Io

  static LifecycleError backend(std::string message);
  static LifecycleError backend(const ExecError& error);  // carries the error's display text
  static LifecycleError collision(std::string resource, RunState state);

  // "illegal transition for '{}': {} → {}", "backend error: {}",
  // "collision: '{}' already exists in state {}" or "I/O error: {}".
  std::string display() const;
  bool operator==(const LifecycleError&) const = default;
};

// What the pre-run cleanup asks of one backend about the resource named by a run id. All
// operations run on the calling thread. The backends start their resources themselves (the apply
// flow builds each backend's command lines), so starting is not part of this interface.
class BackendAdapter {
 public:
  virtual ~BackendAdapter() = default;
  // Removes the resource (a missing one is no error).
  virtual std::expected<void, LifecycleError> remove(const std::string& run_id) = 0;
  virtual std::expected<RunState, LifecycleError> status(const std::string& run_id) = 0;
  virtual std::expected<bool, LifecycleError> exists(const std::string& run_id) = 0;
};

// Offered by the backends whose pods can run side by side (podman-run, taskset): start without
// waiting, then poll, signal and reap. A started resource must be reaped with `poll_exit` or
// `wait_exit` before the adapter goes away.
class ConcurrentStart {
 public:
  virtual ~ConcurrentStart() = default;
  // Starts the resource's workload and returns at once.
  virtual std::expected<void, LifecycleError> start_nowait(const std::string& run_id) = 0;
  // nullopt while the workload runs; its exit status once it has ended (then it is reaped).
  virtual std::expected<std::optional<int32_t>, LifecycleError> poll_exit(
      const std::string& run_id) = 0;
  // Waits for the workload to end and returns its exit status.
  virtual std::expected<int32_t, LifecycleError> wait_exit(const std::string& run_id) = 0;
  // Sends `signal_number` to the started workload (its whole process group).
  virtual std::expected<void, LifecycleError> forward_signal(const std::string& run_id,
                                                             int signal_number) = 0;
  // The process group the started workload leads, while it is recorded.
  virtual std::optional<uint32_t> process_group(const std::string& run_id) const = 0;
};

}  // namespace tarnwell::system
