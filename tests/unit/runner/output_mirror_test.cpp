/*
 * Tests mirror_stream and execute_command. mirror_stream copies lines from a descriptor to a log
 * file, appending after what the log already holds, and to the terminal descriptor in MirrorState;
 * execute_command runs a tool with both of its streams mirrored. The mirror helper feeds input
 * from a writer thread in writes of at most 7000 bytes, while mirror_stream reads until end of
 * file. The cases cover line endings, lines longer than a read, an endless line, a log that cannot
 * be opened, a closed terminal, and a million lines over two streams.
 */
#include "runner_impl/output_mirror.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner_impl/app_runtime_exec.hpp"
#include "support/run_command.hpp"

namespace tarnwell::runner_impl {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Feeds `input` through a pipe into mirror_stream and returns (log, terminal) contents.
std::pair<std::string, std::string> mirror(const std::string& input, const fs::path& dir,
                                           const std::string& log_file) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends from leaking into any process started while the test runs.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer has its own thread because input larger than the pipe would block if written before
  // mirror_stream reads. Closing the write end is what gives mirror_stream its end of file.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // With writes capped at 7000 bytes, the 6999-byte 'q' case ends its first write with CR and
      // begins the next with LF.
      const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 7000));
      if (n <= 0)
        break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  const fs::path terminal_path = dir / "terminal";
  MirrorState terminal;
  // The terminal is a regular file, so what was printed can be read back afterwards.
  terminal.terminal_fd =
      ::open(terminal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // This returns only at end of file, which comes once the writer has closed its end.
  mirror_stream(fds[0], log_file, terminal);
  writer.join();
  ::close(fds[0]);
  ::close(terminal.terminal_fd);
  // "<no log>" marks a log file that was never created.
  return {fs::exists(log_file) ? slurp(log_file) : "<no log>", slurp(terminal_path)};
}

TEST(MirrorStream, LinesReachLogAndTerminalUnchangedButForLineEnds) {
  // The 3 MiB line is passed on in pieces before it ends, but its closing CR LF must still become
  // LF. The 1 MiB case checks that a CR inside such a line is kept.
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain lines", "a\nb\n", "a\nb\n"},
      {"CR before LF dropped", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR kept", "a\rb\n", "a\rb\n"},
      {"final line without LF", "a\nlast", "a\nlast\n"},
      {"final CR without LF kept", "x\r", "x\r\n"},
      {"empty lines", "\n\r\n\n", "\n\n\n"},
      {"nothing", "", ""},
      {"invalid UTF-8 passes through and does not stop", "a\xff\nb\n", "a\xff\nb\n"},
      {"line longer than a read", std::string(200000, 'z') + "\r\nend",
       std::string(200000, 'z') + "\nend\n"},
      {"CR LF split across reads", std::string(6999, 'q') + "\r\nw\n",
       std::string(6999, 'q') + "\nw\n"},
      {"line passed on in pieces keeps its CR LF rule",
       std::string(3 * 1024 * 1024 - 1, 'p') + "\r\n" + "a\rb\r\n",
       std::string(3 * 1024 * 1024 - 1, 'p') + "\na\rb\n"},
      {"CR inside a line passed on in pieces is kept", std::string(1024 * 1024, 'c') + "\rx\n",
       std::string(1024 * 1024, 'c') + "\rx\n"},
  };
  // Each case gets a fresh directory and a log that already holds "header\n", which checks that
  // output is appended rather than overwriting.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string log_file = (tmp.path() / "run.log").string();
    std::ofstream(log_file) << "header\n";
    auto [logged, printed] = mirror(c.input, tmp.path(), log_file);
    EXPECT_EQ(logged, "header\n" + c.expected);
    EXPECT_EQ(printed, c.expected);
  }
}

// A tool that never ends its line must not make the echo thread keep all of it: the bytes reach
// the log while the line is still open.
TEST(MirrorStream, EndlessLineReachesTheLogBeforeItEnds) {
  TempDir tmp;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const std::string log_file = (tmp.path() / "run.log").string();
  MirrorState terminal;
  terminal.terminal_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // mirror_stream runs on its own thread here, because its input stays open until the test writes
  // "!\n" and closes it.
  std::thread echo([&] { mirror_stream(in[0], log_file, terminal); });
  const std::string chunk(64 * 1024, 'e');
  // 48 chunks of 64 KiB make 3 MiB with no newline. The writes complete only because the echo
  // thread keeps draining the pipe.
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(::write(in[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  std::uintmax_t logged = 0;
  // Polls every 10 ms, up to 1000 times (about 10 s), until 2 MiB of the still-open line is in the
  // log.
  for (int tries = 0; tries < 1000 && logged < 2 * 1024 * 1024; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    logged = fs::file_size(log_file, ec);
  }
  EXPECT_GE(logged, 2u * 1024 * 1024) << "the open line was held back";
  ASSERT_EQ(::write(in[1], "!\n", 2), 2);
  ::close(in[1]);
  echo.join();
  ::close(in[0]);
  ::close(terminal.terminal_fd);
  // Once the line ends, the log holds it exactly once: 3 MiB of 'e' and then "!\n".
  EXPECT_EQ(slurp(log_file), std::string(48 * chunk.size(), 'e') + "!\n");
}

TEST(MirrorStream, UnopenableLogStillPrintsEverything) {
  TempDir tmp;
  // The "gone" directory is never created, so the log cannot be opened, yet everything still
  // reaches the terminal.
  auto [logged, printed] = mirror("one\ntwo\n", tmp.path(), (tmp.path() / "gone/run.log").string());
  EXPECT_EQ(logged, "<no log>");
  EXPECT_EQ(printed, "one\ntwo\n");
}

// A terminal that went away (tarnwell ... | head) must neither kill the process with SIGPIPE nor
// stop the log from receiving the rest of the output.
TEST(MirrorStream, ClosedTerminalKeepsLoggingAndDoesNotRaiseSigpipe) {
  TempDir tmp;
  int term[2];
  // With the read end closed, writes to term[1] have no reader. The test passes only if the
  // process survives that and keeps logging.
  ASSERT_EQ(::pipe2(term, O_CLOEXEC), 0);
  ::close(term[0]);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::string input;
  // 20000 numbered lines come to about 200 KB, more than a default Linux pipe holds, which is why
  // a writer thread feeds them.
  for (int i = 0; i < 20000; ++i)
    input += fmt::format("line {}\n", i);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0)
        break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  const std::string log_file = (tmp.path() / "run.log").string();
  MirrorState terminal;
  terminal.terminal_fd = term[1];
  mirror_stream(in[0], log_file, terminal);
  writer.join();
  ::close(in[0]);
  ::close(term[1]);
  // The log must still receive every line, in order.
  EXPECT_EQ(slurp(log_file), input);
}

// A tool writing 1,000,000 lines on both streams, with CR LF endings and a last line without
// LF: every line reaches the log and the terminal exactly once, whole, each stream in order.
TEST(MirrorStream, MillionLinesOfATwoStreamToolAreAllMirrored) {
  TempDir tmp;
  const fs::path generator = tmp.path() / "gen.py";
  // Every third line goes to stderr, every seventh of the other lines ends in CR LF, and the
  // output ends with "out final" and no LF.
  std::ofstream(generator) << R"(import sys
out, err = sys.stdout.buffer, sys.stderr.buffer
for i in range(1000000):
    if i % 3 == 0:
        err.write(b"err %07d\n" % i)
    elif i % 7 == 0:
        out.write(b"out %07d\r\n" % i)
    else:
        out.write(b"out %07d\n" % i)
out.write(b"out final")
)";
  const std::string log_file = (tmp.path() / "run.log").string();
  const fs::path terminal_path = tmp.path() / "terminal";
  const int terminal_fd =
      ::open(terminal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(terminal_fd, 0);
  // The host is given terminal_fd, so the mirrored output ends up in the terminal file that is
  // read below.
  shared::RealHost host(terminal_fd);
  auto result = execute_command(
      host, {"/usr/bin/python3", generator.string()}, {}, [](std::string_view) {}, log_file);
  ::close(terminal_fd);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output_offset, 0u);

  // The log and the terminal are checked by the same rules.
  for (const auto& [side, text] :
       {std::pair{"log", slurp(log_file)}, std::pair{"terminal", slurp(terminal_path)}}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(text.ends_with('\n'));
    // No CR may remain, because every CR LF the tool wrote ends as LF.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<int> out_seen, err_seen;
    int finals = 0, malformed = 0;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      int n = -1;
      // A numbered line is exactly 11 bytes: "out " or "err " and then seven digits, as in "out
      // 0000021". from_chars must use up all seven digits.
      const bool numbered =
          line.size() == 11 &&
          std::from_chars(line.data() + 4, line.data() + 11, n).ptr == line.data() + 11;
      if (line == "out final") {
        ++finals;
      } else if (numbered && line.starts_with("out ")) {
        out_seen.push_back(n);
      } else if (numbered && line.starts_with("err ")) {
        err_seen.push_back(n);
      } else {
        // Any other line is counted as malformed, such as two lines spliced together mid-line.
        ++malformed;
      }
    }
    std::vector<int> out_expected, err_expected;
    for (int i = 0; i < 1000000; ++i)
      (i % 3 == 0 ? err_expected : out_expected).push_back(i);
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(finals, 1);
    // Equal vectors: every line exactly once, and each stream in the order it was written.
    EXPECT_TRUE(out_seen == out_expected) << out_seen.size() << " stdout lines";
    EXPECT_TRUE(err_seen == err_expected) << err_seen.size() << " stderr lines";
  }
}

}  // namespace
}  // namespace tarnwell::runner_impl
