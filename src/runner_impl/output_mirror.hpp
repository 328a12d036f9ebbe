#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

#include "runner_impl/runner_definition.hpp"

namespace tarnwell::runner_impl {

// What the two echo threads of one run share.
struct MirrorState {
  int terminal_fd = 1;
  // Set to make the echo threads stop; a thread blocked in read(2) also needs
  // interrupt_mirror_thread to notice it.
  std::atomic<bool> stop{false};
  // One batch of whole lines at a time goes to the log and then the terminal under this mutex, so
  // lines of the two streams never tear into each other and `batches` orders them as the log
  // does.
  std::mutex mutex;
  uint64_t batches = 0;   // batches written so far
  std::string log_error;  // the first failed log write's error text, empty when all succeeded
};

// What one echo thread saw.
struct MirrorResult {
  std::optional<std::size_t> spike;  // the detector of the first matching line of this stream
  uint64_t spike_batch = 0;          // the batch (both streams counted) that completed that line
  bool stopped = false;              // ended because `stop` was set, not at end of stream
};

// Copies one output stream of a tool until end of stream, a read error, or `state.stop`. Every
// line (ending at "\n"; a "\r" before the "\n" is dropped; a final line without "\n" counts) is
// written followed by "\n" to the log file and to the terminal. The log file is opened once for
// appending (created 0666 before the umask) with its own handle; when it cannot be opened only the
// terminal gets the lines. A failed write never stops the mirroring, so the tool is never blocked
// on a full pipe: a failed terminal write is ignored, a failed log write is recorded in
// `state.log_error`. The bytes written to the log are scanned for `detectors` (a SpikeScanner),
// so a spike is found even when the log lost it. Bytes are passed through unchanged, invalid UTF-8
// included. A line that grows past 1 MiB without its "\n" is written in pieces as it arrives, so
// memory stays bounded. `in_fd` is read blocking and not closed. To stop a thread waiting for
// output, set `state.stop` and then call interrupt_mirror_thread on it. SIGPIPE is blocked in the
// calling thread while it runs, so a closed terminal only yields EPIPE.
MirrorResult mirror_stream(int in_fd, const std::string& log_file, MirrorState& state,
                           const std::vector<SpikeDetectorTuple>& detectors = {});

// Makes a read(2) that `thread` is blocked in return EINTR, so it looks at `stop` again. A thread
// that is about to block but not yet in read(2) misses it: repeat until the thread has ended.
// The first call installs a handler that does nothing (without SA_RESTART) for the signal used,
// SIGURG, whose default action is to be ignored; it stays installed.
void interrupt_mirror_thread(pthread_t thread);

}  // namespace tarnwell::runner_impl
