#pragma once

// The one way code below the command lines reaches the machine: processes, the machine's files
// (/proc, /sys, /etc under a root), time, the few environment values a run may read, host facts,
// signal handling and the terminal. Production code gets a RealHost; tests pass the recording
// fake of tests/support, so a whole run can be driven without starting anything.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shared/process.hpp"

namespace tarnwell::shared {

// A child started through Host::spawn. Destroying one that was not waited for waits for it.
class Process {
 public:
  virtual ~Process() = default;
  // The child's pid, which is also its group id when it leads a group of its own.
  virtual pid_t pid() const = 0;
  // Our ends of the streams started in Pipe mode (invalid for the others); callers may move them.
  virtual UniqueFd& stdin_pipe() = 0;   // write end
  virtual UniqueFd& stdout_pipe() = 0;  // read end
  virtual UniqueFd& stderr_pipe() = 0;  // read end
  // Waits for the child and reaps it. Error: the system's text.
  virtual std::expected<ExitStatus, std::string> wait() = 0;
  // Gives up ownership without waiting; the child is then reaped by pid (Host::reap). Returns
  // the pid.
  virtual pid_t detach() = 0;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT handled for one run while the object lives: counted, and
// passed on to the group set with forward_to (the first as it is, later ones as SIGKILL). At most
// one exists at a time (the handler state is process-wide).
class RunSignals {
 public:
  virtual ~RunSignals() = default;
  // Starts passing signals on to `pgid`; signals that arrived before are passed on now.
  virtual void forward_to(pid_t pgid) = 0;
  // Stops passing signals on; later ones are only counted.
  virtual void stop_forwarding() = 0;
  // Sends `sig` to the group now, if one is set.
  virtual void signal_group(int sig) const = 0;
  // The first signal that arrived, or 0.
  virtual int first_signal() const = 0;
  // True when more than one signal arrived (the group was killed with SIGKILL).
  virtual bool escalated() const = 0;
};

// Kills a child's group if we end unannounced (see GroupGuard); dismiss() once the group has been
// dealt with.
class GroupWatch {
 public:
  virtual ~GroupWatch() = default;
  virtual void dismiss() = 0;
};

// The environment values code below the command lines may read from the process itself.
enum class HostVar { Home, Shell, Path };

enum class FileKind { Regular, Directory, Other };

class Host {
 public:
  virtual ~Host() = default;

  // Processes.
  // Starts `request` (argv[0] found on the child's PATH by the same walk as find_program, passing
  // over files we may not execute, as execvp does). Error: the system's text ("No such file or
  // directory", "Permission denied", ...).
  virtual std::expected<std::unique_ptr<Process>, std::string> spawn(
      const SpawnRequest& request) = 0;
  // Reaps the detached child `pid`: its status once it has ended, nullopt while it runs (only
  // when not `block`ing). A process that is not our child is an error (the system's text).
  virtual std::expected<std::optional<ExitStatus>, std::string> reap(pid_t pid, bool block) = 0;
  // Sends `sig` to every process of group `pgid`; a group that is gone is not an error.
  virtual void kill_group(pid_t pgid, int sig) = 0;
  // Starts a watcher that kills `pgid` when we die unannounced; null when none could be started
  // (best effort: the parent-death signal still ends the group's leader).
  virtual std::unique_ptr<GroupWatch> watch_group(pid_t pgid) = 0;
  // Installs the run's signal handling; restored when the result is destroyed.
  virtual std::unique_ptr<RunSignals> handle_run_signals() = 0;

  // The machine's files. Paths are absolute host paths ("/proc/cmdline"), read under root().
  // Where the machine's /proc, /sys and /etc are: "/" for this host, a directory in tests.
  virtual const std::filesystem::path& root() const = 0;
  // A whole file, at most `max_bytes`. Error: the system's text.
  virtual std::expected<std::string, std::string> read_file(const std::string& path,
                                                            std::size_t max_bytes = 1 << 20) = 0;
  // The entry names of a directory, sorted. Error: the system's text.
  virtual std::expected<std::vector<std::string>, std::string> list_dir(
      const std::string& path) = 0;
  // What `path` is (symbolic links followed), nullopt when it does not exist.
  virtual std::optional<FileKind> file_kind(const std::string& path) = 0;
  // Replaces a file atomically (shared/fs write_file_atomic). Error: the system's text.
  virtual std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                             std::string_view data) = 0;

  // Time. Both clocks advance by sleep_for in the fake.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Environment and facts.
  // HOME, SHELL or PATH of this process; nullopt when unset.
  virtual std::optional<std::string> env(HostVar var) = 0;
  // The host name (UTF-8, invalid bytes replaced); "unknown" when it cannot be read.
  virtual std::string host_name() = 0;
  virtual uid_t uid() = 0;
  // The kernel release (uname -r); empty when unknown.
  virtual std::string kernel_release() = 0;
  // How many CPUs this process may run on; nullopt when unknown.
  virtual std::optional<int> available_cpu_count() = 0;

  // The terminal: what a run prints (streams), and the descriptor its tool's output is mirrored
  // to (the mirror writes it directly, never through a stream).
  virtual std::ostream& out() = 0;
  virtual std::ostream& err() = 0;
  virtual int terminal_fd() = 0;
};

// This process's host: processes, files under "/", standard output and error; the tool's output
// is mirrored to `terminal_fd` (standard output unless given).
class RealHost final : public Host {
 public:
  explicit RealHost(int terminal_fd = 1) : m_terminal_fd(terminal_fd) {}
  std::expected<std::unique_ptr<Process>, std::string> spawn(const SpawnRequest& request) override;
  std::expected<std::optional<ExitStatus>, std::string> reap(pid_t pid, bool block) override;
  void kill_group(pid_t pgid, int sig) override;
  std::unique_ptr<GroupWatch> watch_group(pid_t pgid) override;
  std::unique_ptr<RunSignals> handle_run_signals() override;
  const std::filesystem::path& root() const override;
  std::expected<std::string, std::string> read_file(const std::string& path,
                                                    std::size_t max_bytes) override;
  std::expected<std::vector<std::string>, std::string> list_dir(const std::string& path) override;
  std::optional<FileKind> file_kind(const std::string& path) override;
  std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                     std::string_view data) override;
  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::optional<std::string> env(HostVar var) override;
  std::string host_name() override;
  uid_t uid() override;
  std::string kernel_release() override;
  std::optional<int> available_cpu_count() override;
  std::ostream& out() override;
  std::ostream& err() override;
  int terminal_fd() override;

 private:
  int m_terminal_fd;
};

// The process's RealHost (made on first use).
Host& real_host();

// Spawns through `host`, drains every piped stream concurrently (no dead-lock on large output) and
// waits. `on_started`, when given, gets the child's pid as soon as it runs.
std::expected<CaptureResult, std::string> run_and_capture(
    Host& host, const SpawnRequest& request, const std::function<void(pid_t)>& on_started = {});

// As above through the process's real host.
inline std::expected<CaptureResult, std::string> run_and_capture(
    const SpawnRequest& request, const std::function<void(pid_t)>& on_started = {}) {
  return run_and_capture(real_host(), request, on_started);
}

// The live (not zombie) processes of group `pgid`, read from the host's /proc/<pid>/stat.
std::vector<pid_t> live_group_members(Host& host, pid_t pgid);

// Kills what is still alive of group `pgid` (its leader reaped or not); returns how many
// processes there were.
std::size_t kill_group_leftovers(Host& host, pid_t pgid);

// The one PATH lookup. The full path of `program` on the colon-separated `path_value` (an empty
// entry is the current directory): the first entry where it is a regular file, symbolic links
// followed; no permission check (a file that is there but not executable is found: the tools
// check reports what is installed, while spawning passes over it to an executable copy). A program
// containing '/' is returned as is when it is a regular file. The files are the host's.
std::optional<std::string> find_program(Host& host, std::string_view program,
                                        std::string_view path_value);

// True when `program` is found on the host process's PATH (unset: not found).
bool which(Host& host, std::string_view program);

}  // namespace tarnwell::shared
