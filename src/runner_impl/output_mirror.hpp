#pragma once

#include <mutex>
#include <string>

namespace tarnwell::runner_impl {

// The terminal side of output mirroring: one descriptor shared by both echo threads. Each batch
// of whole lines is written under the mutex, so lines of the two streams never tear into each
// other even when the descriptor is a pipe or socket.
struct TerminalSink {
  int fd = 1;
  std::mutex mutex;
};

// Copies one output stream of a tool until end of stream or a read error. Every line (ending at
// "\n"; a "\r" before the "\n" is dropped; a final line without "\n" counts) is written followed
// by "\n" to the log file and to the terminal. The log file is opened once for appending (created
// 0666 before the umask) with its own handle; when it cannot be opened only the terminal gets the
// lines. Write errors are ignored and reading goes on, so the tool is never blocked on a full pipe.
// Bytes are passed through unchanged, invalid UTF-8 included. A line that grows past 1 MiB
// without its "\n" is written in pieces as it arrives, so memory stays bounded. `in_fd` is not
// closed. SIGPIPE is blocked in the calling thread while it runs, so a closed terminal only yields
// EPIPE.
void mirror_stream(int in_fd, const std::string& log_file, TerminalSink& terminal);

}  // namespace tarnwell::runner_impl
