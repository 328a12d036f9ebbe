#include "system/system_backends.hpp"

#include <fmt/format.h>

#include "shared/process.hpp"
#include "shared/text.hpp"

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

namespace {

std::string program_name(const std::vector<std::string>& argv) {
  return argv.empty() ? std::string() : argv.front();
}

ExecError execution_error(const char* verb, const std::vector<std::string>& argv,
                          const std::string& reason) {
  return ExecError{ExecError::Kind::Execution,
                   fmt::format("failed to {} '{}': {}", verb, program_name(argv), reason)};
}

}  // namespace

std::expected<int32_t, ExecError> RealCommandExecutor::run(const std::vector<std::string>& argv) {
  shared::SpawnSpec spec;
  spec.argv = argv;
  auto child = shared::spawn_process(spec);
  if (!child)
    return std::unexpected(execution_error("execute", argv, child.error()));
  auto status = child->wait();
  if (!status)
    return std::unexpected(execution_error("execute", argv, status.error()));
  return status->reported();
}

std::expected<CaptureOutput, ExecError> RealCommandExecutor::run_capture(
    const std::vector<std::string>& argv) {
  shared::SpawnSpec spec;
  spec.argv = argv;
  spec.stdin_mode = shared::StreamMode::Null;
  spec.stdout_mode = shared::StreamMode::Pipe;
  auto result = shared::run_and_capture(spec);
  if (!result)
    return std::unexpected(execution_error("execute", argv, result.error()));
  const std::string text = shared::decode_utf8_lossy(result->out);
  return CaptureOutput{result->status.reported(), std::string(shared::trim_white_space(text))};
}

std::expected<uint32_t, ExecError> RealCommandExecutor::run_spawn(
    const std::vector<std::string>& argv) {
  shared::SpawnSpec spec;
  spec.argv = argv;
  spec.stdin_mode = shared::StreamMode::Null;
  auto child = shared::spawn_process(spec);
  if (!child)
    return std::unexpected(execution_error("spawn", argv, child.error()));
  // Detached: tracked by its id from here on and never reaped by us.
  return static_cast<uint32_t>(child->release());
}

}  // namespace tarnwell::system
