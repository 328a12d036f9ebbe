#include "system/cli_streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shared/fs.hpp"

namespace tarnwell::system {

CliStreams standard_streams() {
  // Straight to the descriptor, so a failure (a full disk, /dev/full, a closed pipe) is seen
  // here rather than lost in a buffer flushed at exit.
  auto out = [](std::string_view text) -> OutputSink::Result {
    if (std::fflush(stdout) != 0)
      return std::unexpected(shared::errno_text(errno));
    return shared::write_all(STDOUT_FILENO, text);
  };
  auto err = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  return CliStreams{out, err};
}

}  // namespace tarnwell::system
