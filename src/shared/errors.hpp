#pragma once

#include <ostream>
#include <string>
#include <utility>

namespace tarnwell::shared {

// A failure that carries one message text and displays as exactly that text. The four kinds the
// runner side uses are distinct types so a caller can tell them apart, but they share this shape
// and each converts to the generic `Error`.
template <typename Tag>
struct MessageError {
  std::string message;

  MessageError() = default;
  explicit MessageError(std::string text) : message(std::move(text)) {}

  const std::string& display() const { return message; }
  friend std::ostream& operator<<(std::ostream& os, const MessageError& e) {
    return os << e.message;
  }
  bool operator==(const MessageError&) const = default;
};

struct GenericErrorTag {};
struct ConfigErrorTag {};
struct RunnerErrorTag {};
struct TraceConfigErrorTag {};
struct MissingToolErrorTag {};

using Error = MessageError<GenericErrorTag>;
// Failures while locating or loading a runner configuration.
using ConfigError = MessageError<ConfigErrorTag>;
// Failures of a run.
using RunnerError = MessageError<RunnerErrorTag>;
// Invalid tracing settings.
using TraceConfigError = MessageError<TraceConfigErrorTag>;
// A required external program is not on the search path.
using MissingToolError = MessageError<MissingToolErrorTag>;

// Any of the kinds above, seen as a generic error.
template <typename Tag>
Error to_error(const MessageError<Tag>& e) {
  return Error(e.message);
}

}  // namespace tarnwell::shared
