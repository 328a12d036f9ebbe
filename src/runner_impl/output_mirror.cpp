#include "runner_impl/output_mirror.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "runner_impl/spike_scan.hpp"
#include "shared/fs.hpp"
#include "shared/process.hpp"

namespace tarnwell::runner_impl {

namespace {

// Up to a quarter of the tool's pipe per read: a backlog goes out in few large writes.
constexpr std::size_t k_read_size = 256 * 1024;
// An unfinished line longer than this is passed on in pieces, so a tool that never ends its line
// cannot make the echo thread hold its whole output in memory.
constexpr std::size_t k_partial_line_limit = 1024 * 1024;
// After a read that brought less than a page, the thread waits this long before passing it on, so
// a tool that writes a line (or half a line) per system call hands over many lines per read instead
// of one wake-up, read and pair of writes per call. The echo is later by about this much, and
// lines of the two streams written within it may reach the log in either order.
constexpr std::size_t k_small_read = 4096;
constexpr long k_small_read_pause_ns = 200'000;

// Does nothing: its only effect is that a blocking read(2) of the thread it reaches returns EINTR.
void wake_handler(int) {}

constexpr int k_wake_signal = SIGURG;

// Blocks SIGPIPE for the calling thread and restores the previous mask on destruction, first
// discarding a SIGPIPE that a write to a closed pipe left pending on this thread.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &m_old);
  }
  ~SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    if (!sigismember(&m_old, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t m_old;
};

class LineWriter {
 public:
  LineWriter(int log_fd, MirrorState& state, const std::vector<SpikeDetectorTuple>& detectors)
      : m_log_fd(log_fd), m_state(state), m_scanner(detectors) {}

  // `lines` holds whole lines, each ending in "\n"; a "\r" before a "\n" is dropped when
  // `strip_cr` is set. Without `strip_cr` any bytes are written as they are (the pieces of a
  // line too long to hold).
  void write_lines(std::string_view lines, bool strip_cr = true) {
    if (strip_cr && lines.find("\r\n") != std::string_view::npos) {
      m_scratch.clear();
      m_scratch.reserve(lines.size());
      std::size_t start = 0;
      while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        std::size_t content_end = end;
        if (content_end > start && lines[content_end - 1] == '\r')
          --content_end;
        m_scratch.append(lines.substr(start, content_end - start));
        m_scratch.push_back('\n');
        start = end + 1;
      }
      lines = m_scratch;
    }
    // The scanner sees exactly the bytes the log gets, so it answers as a scan of the log would.
    const bool matched_now = m_scanner.scanning() && m_scanner.feed(lines);
    std::lock_guard lock(m_state.mutex);
    const uint64_t batch = ++m_state.batches;
    if (m_log_fd >= 0) {
      if (auto written = shared::write_all(m_log_fd, lines);
          !written && m_state.log_error.empty()) {
        m_state.log_error = written.error();
      }
    }
    (void)shared::write_all(m_state.terminal_fd, lines);
    if (matched_now) {
      m_result.spike = m_scanner.match();
      m_result.spike_batch = batch;
    }
  }

  MirrorResult& result() { return m_result; }

 private:
  int m_log_fd;
  MirrorState& m_state;
  SpikeScanner m_scanner;
  std::string m_scratch;
  MirrorResult m_result;
};

}  // namespace

MirrorResult mirror_stream(int in_fd, const std::string& log_file, MirrorState& state,
                           const std::vector<SpikeDetectorTuple>& detectors) {
  SigpipeBlock sigpipe_block;
  shared::UniqueFd log_fd(
      ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  LineWriter writer(log_fd.get(), state, detectors);

  // Blocking reads: one system call per batch, as tee makes. A reader that must stop while a
  // descendant still holds the pipe is interrupted by interrupt_mirror_thread.
  if (const int flags = ::fcntl(in_fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0)
    ::fcntl(in_fd, F_SETFL, flags & ~O_NONBLOCK);
  std::vector<char> buf(k_read_size);
  std::string carry;  // an incomplete last line, waiting for its "\n"
  for (;;) {
    if (state.stop.load(std::memory_order_relaxed)) {
      writer.result().stopped = true;
      break;
    }
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (static_cast<std::size_t>(n) < k_small_read) {
      const timespec pause{0, k_small_read_pause_ns};
      ::nanosleep(&pause, nullptr);  // a wake-up signal cuts it short; `stop` is seen next time
    }
    const std::string_view data(buf.data(), static_cast<std::size_t>(n));
    const std::size_t last_lf = data.rfind('\n');
    if (last_lf == std::string_view::npos) {
      carry.append(data);
      if (carry.size() >= k_partial_line_limit) {
        // A final "\r" waits: it is dropped if the next byte turns out to be the "\n".
        const std::size_t held = carry.back() == '\r' ? 1 : 0;
        writer.write_lines(std::string_view(carry).substr(0, carry.size() - held), false);
        carry.erase(0, carry.size() - held);
      }
      continue;
    }
    if (carry.empty()) {
      writer.write_lines(data.substr(0, last_lf + 1));
    } else {
      carry.append(data.substr(0, last_lf + 1));
      writer.write_lines(carry);
      carry.clear();
    }
    carry.assign(data.substr(last_lf + 1));
  }
  if (!carry.empty()) {
    // The final line had no "\n", so a "\r" at its end is part of it.
    carry.push_back('\n');
    writer.write_lines(carry, false);
  }
  return writer.result();
}

void interrupt_mirror_thread(pthread_t thread) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = wake_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read must return
    ::sigaction(k_wake_signal, &action, nullptr);
  });
  ::pthread_kill(thread, k_wake_signal);
}

}  // namespace tarnwell::runner_impl
