#include "shared/group_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "shared/fs.hpp"

namespace tarnwell::shared {

namespace {

// The watcher's whole life, in the forked copy: async-signal-safe calls only.
[[noreturn]] void watch(int fd, pid_t pgid) {
  (void)::setpgid(0, 0);
  // Nothing of ours may reach the caller's terminal or hold its files, pipes or locks open.
  if (fd > 0)
    (void)::close_range(0, static_cast<unsigned>(fd) - 1, 0);
  (void)::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  char word = 0;
  ssize_t n;
  do {
    n = ::read(fd, &word, 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    (void)::kill(-pgid, SIGKILL);
  ::_exit(0);
}

}  // namespace

std::expected<GroupGuard, std::string> GroupGuard::start(pid_t pgid) {
  // A socket pair rather than a pipe: the goodbye is sent with MSG_NOSIGNAL, so a watcher that was
  // killed costs us no SIGPIPE, and the watcher's pid comes back the same way.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(errno_text(errno));
  // The copies keep every signal blocked (only SIGKILL and SIGSTOP get through), so none of our
  // handlers can run in them; ours come back right after the fork.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // Forked twice, so the watcher is not our descendant: what watches our children (the CPU
  // residency sampler) does not see it, and init reaps it.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t watcher = ::fork();
    if (watcher == 0)
      watch(fds[0], pgid);
    (void)::setpgid(watcher, watcher);  // its own group before anyone looks
    (void)::send(fds[0], &watcher, sizeof watcher, MSG_NOSIGNAL);
    ::_exit(watcher > 0 ? 0 : 1);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[0]);
  if (middle < 0) {
    ::close(fds[1]);
    return std::unexpected(errno_text(fork_errno));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t watcher = -1;
  ssize_t n;
  do {
    n = ::recv(fds[1], &watcher, sizeof watcher, MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof watcher) || watcher <= 0) {
    ::close(fds[1]);
    return std::unexpected(errno_text(EAGAIN));
  }
  return GroupGuard(watcher, fds[1]);
}

GroupGuard::GroupGuard(GroupGuard&& other) noexcept : m_pid(other.m_pid), m_fd(other.m_fd) {
  other.m_pid = -1;
  other.m_fd = -1;
}

GroupGuard::~GroupGuard() {
  dismiss();
}

void GroupGuard::dismiss() {
  if (m_fd < 0)
    return;
  const char word = 'd';
  (void)::send(m_fd, &word, 1, MSG_NOSIGNAL);
  // The watcher is not our child: its end closing (it exited) is the answer we wait for.
  char rest;
  ssize_t n;
  do {
    n = ::recv(m_fd, &rest, 1, 0);
  } while (n > 0 || (n < 0 && errno == EINTR));
  ::close(m_fd);
  m_fd = -1;
  m_pid = -1;
}

}  // namespace tarnwell::shared
