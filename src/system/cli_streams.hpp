#pragma once

// Where the system command line writes. A leaf: the verbs and the apply run take CliStreams
// without seeing the command line that dispatches to them.

#include <concepts>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnwell::system {

// A function that takes result text and returns either nothing or an OutputSink::Result.
template <class F, class Sink>
concept SinkWriter =
    !std::same_as<std::remove_cvref_t<F>, Sink> && std::invocable<F&, std::string_view>;

// Receives result text and says whether it was written: the error is the system's text (a full
// disk, a closed pipe). A function that cannot fail, such as a test's buffer, may return nothing.
class OutputSink {
 public:
  using Result = std::expected<void, std::string>;

  OutputSink() = default;
  // Implicit, so that CliStreams can be built from plain lambdas.
  template <SinkWriter<OutputSink> F>
  OutputSink(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view>>) {
      m_write = [f = std::move(f)](std::string_view text) mutable -> Result {
        f(text);
        return {};
      };
    } else {
      m_write = std::move(f);
    }
  }

  Result operator()(std::string_view text) const { return m_write(text); }

 private:
  std::function<Result(std::string_view)> m_write;
};

// Where the system command line writes: `out` receives results only (rendered YAML) and reports
// failures, which the verbs turn into an error status; `err` receives every help text and
// diagnostic (where a failure has nowhere left to be reported). Each call passes raw bytes, line
// breaks included.
struct CliStreams {
  OutputSink out;
  std::function<void(std::string_view)> err;
};

// The process's standard output (written unbuffered, every write checked) and standard error.
CliStreams standard_streams();

}  // namespace tarnwell::system
