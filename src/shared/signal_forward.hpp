#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace tarnwell::shared {

// While an instance lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT that reach this process are counted
// instead of ending us, and passed on to the child's process group set with forward_to, if any:
// the first one as it is, every later one as SIGKILL of the group. One instance may serve several
// children in turn (a run's tool, then its report): a group set later gets the first signal too.
// The handler only updates atomics and calls kill(2). A signal that was ignored when the instance
// was made (nohup, a background job of a script) stays ignored. The handler state is process-wide,
// so at most one instance may exist at a time; the previous actions come back when it is destroyed.
class SignalForwarder {
 public:
  SignalForwarder();
  ~SignalForwarder();
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;

  // Starts passing signals on to process group `pgid`. Signals that arrived before are passed on
  // now (the first as it is, SIGKILL if there were more). Callers that must not start a child
  // after a signal check first_signal() before starting it.
  void forward_to(pid_t pgid);
  // Stops passing signals on; later ones are only counted.
  void stop_forwarding();
  // Sends `sig` to the group now, if one is set (used to stop the tool on an internal error and
  // to clear leftovers of an interrupted run).
  void signal_group(int sig) const;

  // The first signal that arrived, or 0.
  int first_signal() const;
  // True when more than one signal arrived (the group was killed with SIGKILL).
  bool escalated() const;

  // As signal_group, for the instance alive now, if any (for a last-resort handler that has no
  // access to it). Async-signal-safe.
  static void signal_active_group(int sig);

  // The signals this class handles; threads that must never receive them block these.
  static sigset_t handled_signals();
};

// "SIGINT", "SIGTERM", ... ("signal N" for a number the system has no name for).
std::string signal_name(int sig);

}  // namespace tarnwell::shared
