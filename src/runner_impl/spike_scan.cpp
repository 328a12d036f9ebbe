#include "runner_impl/spike_scan.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "shared/process.hpp"

namespace tarnwell::runner_impl {

namespace {

constexpr std::size_t k_block_size = 256 * 1024;
// A line longer than this is judged in overlapping pieces instead of being held whole.
constexpr std::size_t k_long_line = 1024 * 1024;

// The detector whose patterns occur in `line` first, trying detectors and patterns in order.
std::optional<std::size_t> detector_for_line(std::string_view line,
                                             const std::vector<SpikeDetectorTuple>& detectors) {
  for (std::size_t d = 0; d < detectors.size(); ++d) {
    for (const auto& pattern : std::get<0>(detectors[d])) {
      if (line.find(pattern) != std::string_view::npos)
        return d;
    }
  }
  return std::nullopt;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

// Line-by-line scan of whole lines (each ending in "\n"); used when a pattern holds "\r", whose
// matches depend on the "\r" removal.
std::optional<std::size_t> scan_lines_slowly(std::string_view lines,
                                             const std::vector<SpikeDetectorTuple>& detectors) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const auto found = detector_for_line(without_cr(lines.substr(0, end)), detectors);
    if (found)
      return found;
    lines.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Whole lines, each ending in "\n". The earliest occurrence of any pattern lies in the first
// line that matches (no pattern holds "\n", so no occurrence spans lines); that line is then
// judged with the detectors in order. Below k_short_batch bytes the patterns' prebuilt searchers
// are used, above it memmem, whose table set-up per call is then negligible.
constexpr std::size_t k_short_batch = 4096;

std::optional<std::size_t> scan_lines_fast(
    std::string_view lines, const std::vector<std::string_view>& patterns,
    const std::vector<std::boyer_moore_horspool_searcher<const char*>>& searchers,
    const std::vector<SpikeDetectorTuple>& detectors) {
  std::size_t limit = lines.size();  // only occurrences starting before this can come first
  std::optional<std::size_t> best;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string_view pattern = patterns[p];
    const std::size_t span = std::min(lines.size(), limit + pattern.size());
    const char* hit = nullptr;
    if (span < k_short_batch) {
      const char* end = lines.data() + span;
      const char* found = searchers[p](lines.data(), end).first;
      hit = found == end ? nullptr : found;
    } else {
      hit = static_cast<const char*>(::memmem(lines.data(), span, pattern.data(), pattern.size()));
    }
    if (hit == nullptr)
      continue;
    const auto pos = static_cast<std::size_t>(hit - lines.data());
    if (!best || pos < *best) {
      best = pos;
      limit = pos;
    }
  }
  if (!best)
    return std::nullopt;
  std::size_t line_begin = 0;
  if (*best > 0) {
    const std::size_t prev_lf = lines.rfind('\n', *best - 1);
    if (prev_lf != std::string_view::npos)
      line_begin = prev_lf + 1;
  }
  const std::size_t line_end = lines.find('\n', *best);
  return detector_for_line(without_cr(lines.substr(line_begin, line_end - line_begin)), detectors);
}

// The lower of two detector indices, either of which may be absent.
std::optional<std::size_t> earlier(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a)
    return b;
  if (!b)
    return a;
  return std::min(*a, *b);
}

}  // namespace

SpikeScanner::SpikeScanner(const std::vector<SpikeDetectorTuple>& detectors)
    : m_detectors(detectors) {
  std::size_t longest = 0;
  for (const auto& detector : detectors) {
    for (const auto& pattern : std::get<0>(detector)) {
      if (pattern.find('\n') != std::string::npos)
        continue;  // a line never holds "\n"
      if (pattern.find('\r') != std::string::npos)
        m_needs_line_scan = true;
      m_patterns.emplace_back(pattern);
      m_searchers.emplace_back(pattern.data(), pattern.data() + pattern.size());
      longest = std::max(longest, pattern.size());
    }
  }
  // Bytes of a long line kept for the next piece: enough for a match that starts in this piece
  // and ends in the next, and the last byte, a "\r" that a following "\n" would drop.
  m_overlap = std::max<std::size_t>(longest, 1);
  m_long_line = std::max(k_long_line, 2 * m_overlap);
}

std::optional<std::size_t> SpikeScanner::scan_whole_lines(std::string_view lines) const {
  return m_needs_line_scan ? scan_lines_slowly(lines, m_detectors)
                           : scan_lines_fast(lines, m_patterns, m_searchers, m_detectors);
}

void SpikeScanner::judge_long_piece() {
  // No "\n" in these bytes: judge all but the last and keep `m_overlap` bytes for the next piece.
  const auto piece =
      detector_for_line(std::string_view(m_carry).substr(0, m_carry.size() - 1), m_detectors);
  m_long_line_match = earlier(m_long_line_match, piece);
  m_in_long_line = true;
  m_carry.erase(0, m_carry.size() - m_overlap);
}

bool SpikeScanner::feed(std::string_view data) {
  if (!scanning())
    return m_match.has_value();
  if (!m_carry.empty() || m_in_long_line) {
    const std::size_t lf = data.find('\n');
    if (lf == std::string_view::npos) {
      m_carry.append(data);
      if (m_carry.size() >= m_long_line)
        judge_long_piece();
      return false;
    }
    m_carry.append(data.substr(0, lf));
    const auto rest = detector_for_line(without_cr(m_carry), m_detectors);
    m_match = earlier(m_long_line_match, rest);
    m_carry.clear();
    m_in_long_line = false;
    m_long_line_match.reset();
    if (m_match)
      return true;
    data.remove_prefix(lf + 1);
  }
  const std::size_t last_lf = data.rfind('\n');
  if (last_lf != std::string_view::npos) {
    m_match = scan_whole_lines(data.substr(0, last_lf + 1));
    if (m_match)
      return true;
    data.remove_prefix(last_lf + 1);
  }
  m_carry.assign(data);
  if (m_carry.size() >= m_long_line)
    judge_long_piece();
  return false;
}

std::optional<std::size_t> SpikeScanner::finish() {
  if (scanning() && (!m_carry.empty() || m_in_long_line)) {
    // The final line has no "\n": a "\r" at its end belongs to it.
    m_match = earlier(m_long_line_match, detector_for_line(m_carry, m_detectors));
  }
  m_carry.clear();
  m_in_long_line = false;
  m_long_line_match.reset();
  return m_match;
}

std::optional<std::size_t> find_first_spike(const std::string& log_file, uint64_t offset,
                                            const std::vector<SpikeDetectorTuple>& detectors) {
  SpikeScanner scanner(detectors);
  if (!scanner.scanning())
    return std::nullopt;
  shared::UniqueFd fd(::open(log_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::nullopt;
  std::string buf(k_block_size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (scanner.feed(std::string_view(buf.data(), static_cast<std::size_t>(n))))
      return scanner.match();
  }
  return scanner.finish();
}

}  // namespace tarnwell::runner_impl
