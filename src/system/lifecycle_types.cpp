/*
 * Turns run states and lifecycle errors into the text shown to users. The LifecycleError factories
 * fill only the fields their kind uses and leave the rest at their defaults.
 */
#include "system/lifecycle_types.hpp"

#include <fmt/format.h>

namespace tarnwell::system {

std::string_view run_state_text(RunState state) {
  switch (state) {
    case RunState::EMPTY:
      return "EMPTY";
    case RunState::CREATED:
      return "CREATED";
    case RunState::RUNNING:
      return "RUNNING";
    case RunState::STOPPED:
      return "STOPPED";
    case RunState::REMOVED:
      return "REMOVED";
    case RunState::UNKNOWN:
      // UNKNOWN, and any value outside the enumerators, falls through to the return after the
      // switch.
      break;
  }
  return "UNKNOWN";
}

LifecycleError LifecycleError::backend(std::string message) {
  LifecycleError e;
  e.kind = Kind::Backend;
  e.message = std::move(message);
  return e;
}

LifecycleError LifecycleError::backend(const ExecError& error) {
  return backend(error.display());
}

// Collision keeps the state in `from`; message and `to` stay at their defaults.
LifecycleError LifecycleError::collision(std::string resource, RunState state) {
  LifecycleError e;
  e.kind = Kind::Collision;
  e.resource = std::move(resource);
  e.from = state;
  return e;
}

std::string LifecycleError::display() const {
  switch (kind) {
    case Kind::IllegalTransition:
      return fmt::format("illegal transition for '{}': {} \u2192 {}", resource,
                         run_state_text(from), run_state_text(to));
    case Kind::Backend:
      return "backend error: " + message;
    case Kind::Collision:
      return fmt::format("collision: '{}' already exists in state {}", resource,
                         run_state_text(from));
    case Kind::Io:
      // Io and any out-of-range kind share the I/O text, which is built from message.
      break;
  }
  return "I/O error: " + message;
}

}  // namespace tarnwell::system
