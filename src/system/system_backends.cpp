#include "system/system_backends.hpp"

namespace tarnwell::system {

std::string ExecError::display() const {
  switch (kind) {
    case Kind::Usage:
      return "usage error: " + message;
    case Kind::Io:
      return "I/O error: " + message;
    case Kind::Execution:
      break;
  }
  return "execution error: " + message;
}

// Placeholders until the shared process layer lands.
std::expected<int32_t, ExecError> RealCommandExecutor::run(const std::vector<std::string>& argv) {
  return std::unexpected(ExecError{ExecError::Kind::Execution,
                                   "failed to execute '" + argv.at(0) + "': not implemented"});
}

std::expected<CaptureOutput, ExecError> RealCommandExecutor::run_capture(
    const std::vector<std::string>& argv) {
  return std::unexpected(ExecError{ExecError::Kind::Execution,
                                   "failed to execute '" + argv.at(0) + "': not implemented"});
}

std::expected<uint32_t, ExecError> RealCommandExecutor::run_spawn(
    const std::vector<std::string>& argv) {
  return std::unexpected(ExecError{ExecError::Kind::Execution,
                                   "failed to spawn '" + argv.at(0) + "': not implemented"});
}

}  // namespace tarnwell::system
