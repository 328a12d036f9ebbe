#include "shared/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/fs.hpp"

extern char** environ;

namespace tarnwell::shared {

namespace {

constexpr const char* k_default_path = "/usr/local/bin:/usr/bin:/bin";

// The search path for the child: its own PATH when an environment is given and has one, else
// ours.
std::string search_path_for(const SpawnRequest& request) {
  if (request.env) {
    if (auto it = request.env->find("PATH"); it != request.env->end())
      return it->second;
  }
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : k_default_path;
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok)
      posix_spawn_file_actions_destroy(&actions);
    if (attr_ok)
      posix_spawnattr_destroy(&attr);
  }
};

std::expected<void, std::string> pipe_pair(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(errno_text(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Reads errno values a child sends before exec fails; end of stream means the exec happened.
std::optional<int> read_child_error(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err))
    return err;
  return std::nullopt;
}

// The child's side of fork_exec: only async-signal-safe calls (other threads of ours may hold
// locks the copy can never take). Reports errno on `error_fd` and exits 127 when a step fails.
[[noreturn]] void exec_child(const SpawnRequest& request, const char* program, char* const* argv,
                             char* const* envp, const int (&child_fds)[3], const sigset_t& defaults,
                             pid_t parent, int error_fd) {
  auto fail = [error_fd](int err) {
    (void)!::write(error_fd, &err, sizeof err);
    ::_exit(127);
  };
  // No handler of ours may run in the copy: every caught signal goes back to its default (exec
  // would do that too, but a signal may arrive before it), then what we only ignore for ourselves.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0)
      continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
      ::sigaction(sig, &dfl, nullptr);
    else if (current.sa_handler == SIG_IGN && sigismember(&defaults, sig))
      ::sigaction(sig, &dfl, nullptr);
  }
  if (request.new_process_group && ::setpgid(0, 0) != 0)
    fail(errno);
  if (request.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, request.parent_death_signal) != 0)
      fail(errno);
    // The parent may have ended before the signal was set: nobody would ever send it.
    if (::getppid() != parent)
      ::_exit(127);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (child_fds[fd] < 0)
      continue;
    if (child_fds[fd] == fd) {
      // dup2 onto itself keeps close-on-exec; clear it by hand.
      if (::fcntl(fd, F_SETFD, 0) != 0)
        fail(errno);
    } else if (::dup2(child_fds[fd], fd) < 0) {
      fail(errno);
    }
  }
  if (request.cwd && ::chdir(request.cwd->c_str()) != 0)
    fail(errno);
  // Descriptors someone opened without O_CLOEXEC must not reach the program; the error pipe stays
  // usable until the exec closes it.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program, argv, envp);
  fail(errno);
  __builtin_unreachable();  // fail() ends the process
}

// fork + exec, for what posix_spawn cannot do (a parent-death signal). `child_fds` are the
// descriptors that become 0, 1 and 2 (-1: inherited). Returns the child's pid, or the errno text
// of the step that failed in the child (which has then been waited for).
std::expected<pid_t, std::string> fork_exec(const SpawnRequest& request, const std::string& program,
                                            char* const* argv, char* const* envp,
                                            const int (&child_fds)[3], const sigset_t& defaults) {
  UniqueFd error_read, error_write;
  if (auto made = pipe_pair(error_read, error_write); !made)
    return std::unexpected(made.error());
  // Every signal waits until the child has reset its actions; ours come back right after fork.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(request, program.c_str(), argv, envp, child_fds, defaults, parent,
               error_write.get());
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0)
    return std::unexpected(errno_text(fork_errno));
  // The group exists before we return, whichever of us runs first (an error once the child has
  // exec'd is expected and harmless).
  if (request.new_process_group)
    (void)::setpgid(pid, pid);
  error_write.reset();
  if (const auto err = read_child_error(error_read.get())) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(*err));
  }
  return pid;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o)
    reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (m_fd >= 0 && m_fd != fd)
    ::close(m_fd);
  m_fd = fd;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : m_pid(o.release()),
      m_in(std::move(o.m_in)),
      m_out(std::move(o.m_out)),
      m_err(std::move(o.m_err)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (m_pid > 0) {
      m_in.reset();
      m_out.reset();
      m_err.reset();
      (void)wait();
    }
    m_pid = o.release();
    m_in = std::move(o.m_in);
    m_out = std::move(o.m_out);
    m_err = std::move(o.m_err);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Pipes first: a child blocked writing to a full pipe would otherwise never exit.
  m_in.reset();
  m_out.reset();
  m_err.reset();
  if (m_pid > 0)
    (void)wait();
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
  if (m_pid <= 0)
    return std::unexpected(errno_text(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    m_pid = -1;  // nothing left to wait for
    return std::unexpected(errno_text(err));
  }
  m_pid = -1;
  ExitStatus exit;
  if (WIFEXITED(status))
    exit.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit.signal = WTERMSIG(status);
  return exit;
}

pid_t ChildProcess::release() {
  const pid_t pid = m_pid;
  m_pid = -1;
  return pid;
}

namespace {

// argv[0] as it will be executed: looked up on the request's PATH unless it names a path.
std::expected<std::string, std::string> resolve_program(const SpawnRequest& request) {
  std::string program = request.argv[0];
  if (program.find('/') != std::string::npos)
    return program;
  auto found = find_executable(program, search_path_for(request));
  if (!found)
    return std::unexpected(errno_text(ENOENT));
  return std::move(*found);
}

// The signals the child gets at their default action: SIGPIPE, and what we handle ourselves
// (what we only ignore stays ignored, as nohup asked).
sigset_t child_default_signals() {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
      sigaddset(&defaults, sig);
  }
  return defaults;
}

// posix_spawn's attributes: no blocked signals (our echo threads and the spawning thread may block
// some), `defaults` at their default action, a process group of its own when asked.
std::expected<void, std::string> init_spawn_setup(SpawnSetup& setup, const SpawnRequest& request,
                                                  const sigset_t& defaults) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0)
    return std::unexpected(errno_text(rc));
  setup.actions_ok = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0)
    return std::unexpected(errno_text(rc));
  setup.attr_ok = true;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_process_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  return {};
}

// Makes the child's standard streams: pipes (our ends into `parent_ends`, the child's into
// `child_ends`), /dev/null, or inherited; then closes every other descriptor in the child and sets
// its working directory. With `use_fork` /dev/null is opened here, since the forked child only
// duplicates descriptors.
std::expected<void, std::string> set_up_child_files(SpawnSetup& setup, const SpawnRequest& request,
                                                    bool use_fork, UniqueFd (&child_ends)[3],
                                                    UniqueFd* const (&parent_ends)[3]) {
  const StreamMode modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    int rc = 0;
    if (modes[fd] == StreamMode::Null && use_fork) {
      child_ends[fd].reset(
          ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC | O_NOCTTY));
      if (!child_ends[fd].valid())
        return std::unexpected(errno_text(errno));
    } else if (modes[fd] == StreamMode::Null) {
      rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                            fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (modes[fd] == StreamMode::Pipe) {
      auto made = fd == 0 ? pipe_pair(child_ends[fd], *parent_ends[fd])
                          : pipe_pair(*parent_ends[fd], child_ends[fd]);
      if (!made)
        return std::unexpected(made.error());
      // dup2 clears close-on-exec on the copy, so only 0, 1 and 2 survive the exec.
      rc = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
    }
    if (rc != 0)
      return std::unexpected(errno_text(rc));
  }
  // Descriptors someone opened without O_CLOEXEC must not reach the child either.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
    return std::unexpected(errno_text(rc));
  if (request.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd->c_str());
        rc != 0)
      return std::unexpected(errno_text(rc));
  }
  return {};
}

// The argument and environment vectors exec takes, pointing into the request (argv) and into
// strings held here (the environment, when the request gives one; else ours).
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char* const* env() const { return envp.empty() ? environ : envp.data(); }
};

ExecVectors exec_vectors(const SpawnRequest& request) {
  ExecVectors v;
  v.argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv)
    v.argv.push_back(const_cast<char*>(a.c_str()));
  v.argv.push_back(nullptr);
  if (request.env) {
    v.env_entries.reserve(request.env->size());
    for (const auto& [k, val] : *request.env)
      v.env_entries.push_back(k + "=" + val);
    for (auto& e : v.env_entries)
      v.envp.push_back(e.data());
    v.envp.push_back(nullptr);
  }
  return v;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const SpawnRequest& request) {
  if (request.argv.empty())
    return std::unexpected(std::string("empty argument list"));
  auto program = resolve_program(request);
  if (!program)
    return std::unexpected(program.error());
  const sigset_t defaults = child_default_signals();
  SpawnSetup setup;
  if (auto ready = init_spawn_setup(setup, request, defaults); !ready)
    return std::unexpected(ready.error());

  const bool use_fork = request.parent_death_signal != 0;
  ChildProcess child;
  // Child ends of the pipes; closed in the parent when this function returns.
  UniqueFd child_ends[3];
  UniqueFd* const parent_ends[3] = {&child.m_in, &child.m_out, &child.m_err};
  if (auto files = set_up_child_files(setup, request, use_fork, child_ends, parent_ends); !files)
    return std::unexpected(files.error());
  const ExecVectors exec = exec_vectors(request);

  if (use_fork) {
    const int child_fds[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
    auto forked = fork_exec(request, *program, exec.argv.data(), exec.env(), child_fds, defaults);
    if (!forked)
      return std::unexpected(forked.error());
    child.m_pid = *forked;
    return child;
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr,
                               exec.argv.data(), exec.env());
  if (rc != 0)
    return std::unexpected(errno_text(rc));
  child.m_pid = pid;
  return child;
}

std::expected<void, std::string> drain_pipes(UniqueFd& out, UniqueFd& err, std::string& out_text,
                                             std::string& err_text) {
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  } streams[2] = {{&out, &out_text}, {&err, &err_text}};
  char buf[65536];
  while (true) {
    pollfd fds[2];
    Stream* owners[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.fd->valid()) {
        fds[n] = pollfd{s.fd->get(), POLLIN, 0};
        owners[n++] = &s;
      }
    }
    if (n == 0)
      return {};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0)
        continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0)
        owners[i]->fd->reset();
      else
        owners[i]->sink->append(buf, static_cast<std::size_t>(got));
    }
  }
}

std::optional<pid_t> process_group_of_stat(std::string_view stat) {
  // "pid (comm) state ppid pgrp ...": comm may hold anything, so read after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  std::istringstream rest{std::string(stat.substr(close + 1))};
  char state = '?';
  long ppid = 0, pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp) || state == 'Z' || state == 'X')
    return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

std::vector<pid_t> live_group_members(pid_t pgid, const std::string& proc_root) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto text = read_file(entry.path() / "stat", 1 << 16);
    if (!text)
      continue;
    if (const auto group = process_group_of_stat(*text); group && *group == pgid)
      members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

std::vector<std::string_view> search_path_dirs(std::string_view path_value) {
  std::vector<std::string_view> dirs;
  while (true) {
    const auto colon = path_value.find(':');
    dirs.push_back(path_value.substr(0, colon));
    if (colon == std::string_view::npos)
      return dirs;
    path_value.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_program(
    std::string_view program, std::string_view path_value,
    const std::function<bool(const std::string&)>& is_regular_file) {
  if (program.empty())
    return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return is_regular_file(p) ? std::optional(p) : std::nullopt;
  }
  for (const std::string_view dir : search_path_dirs(path_value)) {
    // An empty entry means the current directory, as in the shell.
    const std::string candidate =
        dir.empty() ? "./" + std::string(program) : std::string(dir) + "/" + std::string(program);
    if (is_regular_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view program, std::string_view path_value) {
  return find_program(program, path_value, [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

std::optional<std::string> find_executable(std::string_view program, std::string_view path_value) {
  return find_program(program, path_value, [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  });
}

}  // namespace tarnwell::shared
