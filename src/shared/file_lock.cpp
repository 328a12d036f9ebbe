/*
 * Takes a non-blocking exclusive flock on a file and writes the holder's pid into it. When the
 * lock is held elsewhere, it reads that pid back instead. try_acquire owns the descriptor until it
 * hands it to a FileLock, whose destructor closes it and so drops the lock.
 */
#include "shared/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "shared/fs.hpp"

namespace tarnwell::shared {

namespace {

std::optional<pid_t> read_holder(int fd) {
  char buf[32];
  // Reads at most 31 bytes from offset 0. from_chars stops at the trailing newline, and an empty
  // file or a non-positive pid gives nullopt.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0)
    return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0)
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::expected<FileLock, FileLockError> FileLock::try_acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return std::unexpected(FileLockError{FileLockError::Kind::Io, std::nullopt, errno_text(errno)});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // EWOULDBLOCK means another open file description holds the lock; any other failure is Io.
    FileLockError e{err == EWOULDBLOCK ? FileLockError::Kind::Held : FileLockError::Kind::Io,
                    std::nullopt, errno_text(err)};
    if (e.kind == FileLockError::Kind::Held)
      e.holder = read_holder(fd);
    ::close(fd);
    return std::unexpected(e);
  }
  // Only the holder writes the file, so a reader sees the old holder's pid or this one's.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first keeps a shorter pid from leaving digits of a longer old pid behind.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileLockError{FileLockError::Kind::Io, std::nullopt, errno_text(err)});
  }
  return FileLock(path, fd);
}

FileLock::FileLock(FileLock&& other) noexcept : m_path(std::move(other.m_path)), m_fd(other.m_fd) {
  // Setting -1 stops the moved-from object's destructor from closing the descriptor now owned
  // here.
  other.m_fd = -1;
}

FileLock::~FileLock() {
  if (m_fd >= 0)
    ::close(m_fd);  // closing the last descriptor releases the flock
}

}  // namespace tarnwell::shared
