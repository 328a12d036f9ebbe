/*
 * Implements Host for this machine. The RealProcess, RealRunSignals and RealGroupWatch classes
 * wrap ChildProcess, SignalForwarder and GroupGuard behind the abstract interfaces, and the
 * RealHost methods pass straight to shared helpers or POSIX calls. The free functions at the end
 * use only the Host interface, so the same code runs against RealHost or a fake. run_and_capture
 * works in a fixed order: spawn, report the pid, close stdin, drain both output pipes, then wait.
 */
#include "shared/host.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "shared/fs.hpp"
#include "shared/group_guard.hpp"
#include "shared/signal_forward.hpp"
#include "shared/text.hpp"

namespace tarnwell::shared {

namespace {

// Owns the ChildProcess. After detach() hands the pid over through release(), the child must be
// reaped by pid through Host::reap.
class RealProcess final : public Process {
 public:
  explicit RealProcess(ChildProcess child) : m_child(std::move(child)) {}
  pid_t pid() const override { return m_child.pid(); }
  UniqueFd& stdin_pipe() override { return m_child.stdin_pipe(); }
  UniqueFd& stdout_pipe() override { return m_child.stdout_pipe(); }
  UniqueFd& stderr_pipe() override { return m_child.stderr_pipe(); }
  std::expected<ExitStatus, std::string> wait() override { return m_child.wait(); }
  pid_t detach() override { return m_child.release(); }

 private:
  ChildProcess m_child;
};

class RealRunSignals final : public RunSignals {
 public:
  void forward_to(pid_t pgid) override { m_forwarder.forward_to(pgid); }
  void stop_forwarding() override { m_forwarder.stop_forwarding(); }
  void signal_group(int sig) const override { m_forwarder.signal_group(sig); }
  int first_signal() const override { return m_forwarder.first_signal(); }
  bool escalated() const override { return m_forwarder.escalated(); }

 private:
  SignalForwarder m_forwarder;
};

class RealGroupWatch final : public GroupWatch {
 public:
  explicit RealGroupWatch(GroupGuard guard) : m_guard(std::move(guard)) {}
  void dismiss() override { m_guard.dismiss(); }

 private:
  GroupGuard m_guard;
};

// stat follows symbolic links. Any stat failure, such as a missing file or a denied search
// permission, gives nullopt; absence is not the only cause.
std::optional<FileKind> kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  if (S_ISREG(st.st_mode))
    return FileKind::Regular;
  if (S_ISDIR(st.st_mode))
    return FileKind::Directory;
  return FileKind::Other;
}

}  // namespace

std::expected<std::unique_ptr<Process>, std::string> RealHost::spawn(const SpawnRequest& request) {
  auto child = spawn_process(request);
  if (!child)
    return std::unexpected(child.error());
  return std::make_unique<RealProcess>(std::move(*child));
}

// With WNOHANG, waitpid returns 0 while the child still runs, which becomes an empty optional. A
// status that is neither an exit nor a signal death leaves ExitStatus at its defaults.
std::expected<std::optional<ExitStatus>, std::string> RealHost::reap(pid_t pid, bool block) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0)
    return std::unexpected(errno_text(errno));
  if (r == 0)
    return std::optional<ExitStatus>();
  ExitStatus exit;
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return std::optional<ExitStatus>(exit);
}

// A non-positive pgid is skipped. kill(0) would signal our own group, and a negative pgid would
// turn into a single positive pid. kill errors, such as ESRCH for a group that is already gone,
// are ignored.
void RealHost::kill_group(pid_t pgid, int sig) {
  if (pgid > 0)
    (void)::kill(-pgid, sig);
}

// The error text from GroupGuard::start is dropped. Callers only see nullptr.
std::unique_ptr<GroupWatch> RealHost::watch_group(pid_t pgid) {
  auto guard = GroupGuard::start(pgid);
  if (!guard)
    return nullptr;
  return std::make_unique<RealGroupWatch>(std::move(*guard));
}

std::unique_ptr<RunSignals> RealHost::handle_run_signals() {
  return std::make_unique<RealRunSignals>();
}

const std::filesystem::path& RealHost::root() const {
  static const std::filesystem::path k_root = "/";
  return k_root;
}

std::expected<std::string, std::string> RealHost::read_file(const std::string& path,
                                                            std::size_t max_bytes) {
  return shared::read_file(path, max_bytes);
}

// Errors can surface both when the iterator opens and on each increment, and either one ends the
// listing. The names are sorted bytewise by std::sort.
std::expected<std::vector<std::string>, std::string> RealHost::list_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec)
    return std::unexpected(ec.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected(ec.message());
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<FileKind> RealHost::file_kind(const std::string& path) {
  return kind_of(path);
}

std::expected<void, std::string> RealHost::write_file_atomic(const std::string& path,
                                                             std::string_view data) {
  return shared::write_file_atomic(path, data);
}

std::chrono::system_clock::time_point RealHost::wall_now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealHost::monotonic_now() {
  return std::chrono::steady_clock::now();
}

void RealHost::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::optional<std::string> RealHost::env(HostVar var) {
  // Every HostVar other than Home and Shell reads PATH.
  const char* name = var == HostVar::Home ? "HOME" : var == HostVar::Shell ? "SHELL" : "PATH";
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

std::string RealHost::host_name() {
  // gethostname may truncate without writing a NUL. Passing 256 and forcing byte 256 to '\0' keeps
  // the string terminated.
  std::array<char, 257> buf{};
  if (::gethostname(buf.data(), 256) != 0)
    return "unknown";
  buf[256] = '\0';
  return decode_utf8_lossy(std::string_view(buf.data()));
}

uid_t RealHost::uid() {
  return ::getuid();
}

std::string RealHost::kernel_release() {
  struct utsname u {};
  if (::uname(&u) != 0)
    return "";
  return u.release;
}

// The affinity mask comes first. For example, a process pinned to 2 of 8 online CPUs reports 2.
// The online count is used only when the mask cannot be read or is empty.
std::optional<int> RealHost::available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return n;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0)
    return static_cast<int>(online);
  return std::nullopt;
}

std::ostream& RealHost::out() {
  return std::cout;
}

std::ostream& RealHost::err() {
  return std::cerr;
}

int RealHost::terminal_fd() {
  return m_terminal_fd;
}

Host& real_host() {
  static RealHost host;
  return host;
}

std::expected<CaptureResult, std::string> run_and_capture(
    Host& host, const SpawnRequest& request, const std::function<void(pid_t)>& on_started) {
  auto spawned = host.spawn(request);
  if (!spawned)
    return std::unexpected(spawned.error());
  Process& child = **spawned;
  if (on_started)
    on_started(child.pid());
  // We have nothing to send: the child sees end of input at once.
  child.stdin_pipe().reset();
  CaptureResult result;
  // Both pipes are drained before wait(). Waiting first could stall, because a child that fills a
  // pipe buffer blocks and never exits.
  if (auto drained = drain_pipes(child.stdout_pipe(), child.stderr_pipe(), result.out, result.err);
      !drained) {
    return std::unexpected(drained.error());  // the child is waited for by its destructor
  }
  auto status = child.wait();
  if (!status)
    return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::vector<pid_t> live_group_members(Host& host, pid_t pgid) {
  std::vector<pid_t> members;
  const auto names = host.list_dir("/proc");
  if (!names)
    return members;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    // Only names that are entirely decimal digits count as pids. Entries like "self" or "12x" are
    // skipped.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (name.empty() || ec != std::errc() || end != name.data() + name.size())
      continue;
    // A process that ends between the listing and this read fails the read and is skipped.
    const auto stat = host.read_file("/proc/" + name + "/stat", 1 << 16);
    if (!stat)
      continue;
    if (const auto group = process_group_of_stat(*stat); group && *group == pgid)
      members.push_back(pid);
  }
  return members;
}

std::size_t kill_group_leftovers(Host& host, pid_t pgid) {
  // A group with no live members gets no signal. The count returned is the one found before the
  // kill.
  const std::size_t alive = live_group_members(host, pgid).size();
  if (alive > 0)
    host.kill_group(pgid, SIGKILL);
  return alive;
}

std::optional<std::string> find_program(Host& host, std::string_view program,
                                        std::string_view path_value) {
  // This check only requires a regular file, following links through file_kind. Execute permission
  // is not checked here.
  return find_program(program, path_value, [&host](const std::string& path) {
    return host.file_kind(path) == FileKind::Regular;
  });
}

bool which(Host& host, std::string_view program) {
  // An unset PATH means not found.
  const auto path = host.env(HostVar::Path);
  return path && find_program(host, program, *path).has_value();
}

}  // namespace tarnwell::shared
