#pragma once

// A watcher that ends a child's process group when we end without saying goodbye: killed with
// SIGKILL, crashed, or ended by a signal we do not handle. A parent-death signal reaches only the
// direct child; its own children (a tool's workers, what rteval or sos start) would otherwise run
// on under PID 1.

#include <sys/types.h>

#include <expected>
#include <string>

namespace tarnwell::shared {

class GroupGuard {
 public:
  // Starts the watcher: a forked copy of this process, forked twice so that it is not our
  // descendant (init reaps it), in a process group of its own (a signal to our group or from the
  // terminal does not reach it), with every descriptor closed but one end of
  // a socket pair whose other end only we hold. It blocks every signal it can and waits on it:
  // when it ends without a word from us (we are gone, however), it sends SIGKILL to
  // process group `pgid` and exits. Only async-signal-safe calls run in the copy. Error: the
  // system's text.
  static std::expected<GroupGuard, std::string> start(pid_t pgid);

  GroupGuard(GroupGuard&& other) noexcept;
  GroupGuard& operator=(GroupGuard&&) = delete;
  GroupGuard(const GroupGuard&) = delete;
  ~GroupGuard();  // dismiss()

  // Tells the watcher to exit without touching the group, and waits until it has. Call it once the
  // group has been dealt with (its leader not yet reaped, so the group id cannot have been taken
  // by another). Idempotent.
  void dismiss();

  pid_t pid() const { return m_pid; }

 private:
  GroupGuard(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}
  pid_t m_pid = -1;
  int m_fd = -1;  // our end of the socket pair
};

}  // namespace tarnwell::shared
