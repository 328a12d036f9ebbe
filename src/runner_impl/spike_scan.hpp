#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner_impl/runner_definition.hpp"

namespace tarnwell::runner_impl {

// Finds the first spike in a stream of output fed to it in pieces of any size. Lines are those the
// output mirror writes: split at "\n", a "\r" before it dropped, a final line without "\n"
// included. The first line in which any pattern occurs as a case-sensitive substring decides, and
// within that line the detectors are tried in order. Bytes that are not valid UTF-8 do not stop the
// scan. A line longer than 1 MiB is judged in overlapping pieces, so memory stays bounded however
// long it is. The answer does not depend on how the stream was cut into pieces. `detectors` must
// outlive the scanner.
class SpikeScanner {
 public:
  explicit SpikeScanner(const std::vector<SpikeDetectorTuple>& detectors);

  // Scans the next bytes of the stream. Returns true once a line has matched; later bytes are then
  // ignored.
  bool feed(std::string_view bytes);
  // Ends the stream (the unfinished last line is judged) and returns the index of the detector
  // that matched, or nullopt.
  std::optional<std::size_t> finish();
  // The detector matched so far (before finish: only by whole lines or long-line pieces).
  std::optional<std::size_t> match() const { return m_match; }
  // False when no pattern can ever match or a match was already found: feeding is then a no-op.
  bool scanning() const { return !m_patterns.empty() && !m_match; }

 private:
  std::optional<std::size_t> scan_whole_lines(std::string_view lines) const;
  void judge_long_piece();

  const std::vector<SpikeDetectorTuple>& m_detectors;
  std::vector<std::string_view> m_patterns;  // those that can occur in a line
  // m_patterns' searchers, their skip tables built once: a tool that writes a line at a time
  // hands over batches of a few dozen bytes, where memmem's per-call table set-up would dominate.
  std::vector<std::boyer_moore_horspool_searcher<const char*>> m_searchers;
  bool m_needs_line_scan = false;  // a pattern holds "\r"
  std::size_t m_overlap = 1;
  std::size_t m_long_line = 0;
  std::string m_carry;  // the unfinished line (of a long line: its last m_overlap bytes)
  bool m_in_long_line = false;
  std::optional<std::size_t> m_long_line_match;  // lowest detector of the long line's pieces
  std::optional<std::size_t> m_match;
};

// Scans the log file from byte `offset` with a SpikeScanner and returns the detector index found.
// nullopt when no line matches, the list is empty or the file cannot be read.
std::optional<std::size_t> find_first_spike(const std::string& log_file, uint64_t offset,
                                            const std::vector<SpikeDetectorTuple>& detectors);

}  // namespace tarnwell::runner_impl
