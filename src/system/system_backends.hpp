#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarnwell::system {

// Why a command could not be run. Displays as "usage error: {}", "I/O error: {}" or
// "execution error: {}".
struct ExecError {
  enum class Kind { Usage, Io, Execution };
  Kind kind = Kind::Execution;
  std::string message;

  std::string display() const;
  bool operator==(const ExecError&) const = default;
};

struct CaptureOutput {
  int32_t status = 0;
  std::string stdout_text;  // decoded as UTF-8 (invalid bytes become U+FFFD) and trimmed
};

// The only way the system family starts processes, so command lines can be recorded in tests.
// Every argument list holds at least the program name, looked up on the search path.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // Inherits all three streams and waits. A child ended by a signal yields 1.
  virtual std::expected<int32_t, ExecError> run(const std::vector<std::string>& argv) = 0;
  // Standard input from the null device, standard output captured, standard error inherited.
  virtual std::expected<CaptureOutput, ExecError> run_capture(
      const std::vector<std::string>& argv) = 0;
  // Starts the program detached (never waited for here) and returns its process id.
  virtual std::expected<uint32_t, ExecError> run_spawn(const std::vector<std::string>& argv) = 0;
};

// The production executor, built on the shared process layer.
class RealCommandExecutor final : public CommandExecutor {
 public:
  std::expected<int32_t, ExecError> run(const std::vector<std::string>& argv) override;
  std::expected<CaptureOutput, ExecError> run_capture(
      const std::vector<std::string>& argv) override;
  std::expected<uint32_t, ExecError> run_spawn(const std::vector<std::string>& argv) override;
};

}  // namespace tarnwell::system
