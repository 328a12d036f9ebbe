#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/env.hpp"

namespace tarnwell::shared {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : m_fd(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

enum class StreamMode { Inherit, Null, Pipe };

struct SpawnRequest {
  std::vector<std::string> argv;  // non-empty; argv[0] is looked up on PATH unless it has a '/'
  StreamMode stdin_mode = StreamMode::Inherit;
  StreamMode stdout_mode = StreamMode::Inherit;
  StreamMode stderr_mode = StreamMode::Inherit;
  std::optional<std::string> cwd;  // nullopt: the caller's working directory
  std::optional<EnvMap> env;       // nullopt: inherit the process environment
  // The child leads a new process group (its pid is the group id), so it and its descendants can
  // be signalled together and a terminal's Ctrl-C reaches only us.
  bool new_process_group = false;
  // Non-zero: the child gets this signal when the thread that started it ends (prctl
  // PR_SET_PDEATHSIG, set between fork and exec, so no window is left in which we could die
  // unnoticed; a child whose parent is already gone by then exits at once with 127). Start such a
  // child from a thread that lives as long as the process (the main thread): the kernel ties the
  // signal to the thread, not the process.
  int parent_death_signal = 0;
};

struct ExitStatus {
  int code = 0;    // exit code when the child exited
  int signal = 0;  // terminating signal, 0 when it exited normally
  // The status a command reports: the exit code, or 1 when a signal ended the child.
  int32_t reported() const { return signal != 0 ? 1 : code; }
};

// A started child. Its pipe ends (for streams in Pipe mode) are owned here. Destroying a child that
// was neither waited for nor released waits for it, so no zombie is left behind.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const { return m_pid; }
  UniqueFd& stdin_pipe() { return m_in; }    // write end
  UniqueFd& stdout_pipe() { return m_out; }  // read end
  UniqueFd& stderr_pipe() { return m_err; }  // read end

  // Waits for the child (retrying on EINTR). The error is the system's text.
  std::expected<ExitStatus, std::string> wait();
  // Gives up ownership without waiting (for detached children tracked by pid); returns the pid.
  pid_t release();

 private:
  friend std::expected<ChildProcess, std::string> spawn_process(const SpawnRequest& request);
  ChildProcess() = default;
  pid_t m_pid = -1;
  UniqueFd m_in, m_out, m_err;
};

// Starts a child with posix_spawn (fork and exec when a parent-death signal is asked for, which
// posix_spawn cannot set). Every descriptor the parent opened for it is closed on every
// path; the child sees only 0, 1 and 2. The child starts with no blocked signals, SIGPIPE at its
// default action (we ignore it for ourselves), and SIGINT, SIGTERM, SIGHUP and SIGQUIT at their
// defaults unless we ignore them too (an ignored signal, as under nohup, stays ignored). The error
// is the system's text (e.g. "No such file or directory").
std::expected<ChildProcess, std::string> spawn_process(const SpawnRequest& request);

struct CaptureResult {
  ExitStatus status;
  std::string out;  // bytes read from stdout when it was in Pipe mode
  std::string err;  // bytes read from stderr when it was in Pipe mode
};

// Reads both pipes until each has reached end of stream (an invalid one counts as ended),
// appending what arrives; no dead-lock on large output. Error: the system's text.
std::expected<void, std::string> drain_pipes(UniqueFd& out, UniqueFd& err, std::string& out_text,
                                             std::string& err_text);

// The process group named by the text of a /proc/PID/stat file; nullopt for a zombie (or dead)
// process or an unreadable text.
std::optional<pid_t> process_group_of_stat(std::string_view stat);

// The live (not zombie) processes of process group `pgid`, read from `proc_root`/<pid>/stat.
std::vector<pid_t> live_group_members(pid_t pgid, const std::string& proc_root = "/proc");

// The directories of a colon-separated search path, in order. An empty entry (the current
// directory, as in the shell) is kept as the empty text.
std::vector<std::string_view> search_path_dirs(std::string_view path_value);

// The PATH walk: the full path of `program` on the colon-separated `path_value` (an empty entry is
// the current directory), the first candidate for which `is_regular_file` holds; a program
// containing '/' is returned as is when it holds for it. Host's find_program runs it over the
// host's files; spawn_process over this process's.
std::optional<std::string> find_program(
    std::string_view program, std::string_view path_value,
    const std::function<bool(const std::string&)>& is_regular_file);

// find_program over this process's files: regular files (links followed), no permission check.
std::optional<std::string> find_program(std::string_view program, std::string_view path_value);

// The same walk for starting a program, as execvp does it: a file this process may not execute
// is passed over, so a copy further down the path runs. spawn_process looks programs up with it.
std::optional<std::string> find_executable(std::string_view program, std::string_view path_value);

}  // namespace tarnwell::shared
