#include "runner_impl/output_mirror.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "shared/process.hpp"

namespace tarnwell::runner_impl {

namespace {

constexpr std::size_t k_read_size = 64 * 1024;
// An unfinished line longer than this is passed on in pieces, so a tool that never ends its line
// cannot make the echo thread hold its whole output in memory.
constexpr std::size_t k_partial_line_limit = 1024 * 1024;

// Writes all of `data`; gives up silently on the first error other than EINTR.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
  LineWriter(int log_fd, TerminalSink& terminal) : m_log_fd(log_fd), m_terminal(terminal) {}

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
    if (m_log_fd >= 0)
      write_all(m_log_fd, lines);
    std::lock_guard lock(m_terminal.mutex);
    write_all(m_terminal.fd, lines);
  }

 private:
  int m_log_fd;
  TerminalSink& m_terminal;
  std::string m_scratch;
};

}  // namespace

void mirror_stream(int in_fd, const std::string& log_file, TerminalSink& terminal) {
  SigpipeBlock sigpipe_block;
  shared::UniqueFd log_fd(
      ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  LineWriter writer(log_fd.get(), terminal);

  std::vector<char> buf(k_read_size);
  std::string carry;  // an incomplete last line, waiting for its "\n"
  for (;;) {
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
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
}

}  // namespace tarnwell::runner_impl
