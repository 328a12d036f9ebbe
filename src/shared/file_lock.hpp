#pragma once

// An exclusive advisory lock held on a file for as long as the object lives: one apply of a stage,
// one run in a run directory. The holder writes its process id into the file, so whoever finds the
// lock taken can name the holder.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwell::shared {

struct FileLockError {
  enum class Kind { Held, Io };
  Kind kind = Kind::Io;
  std::optional<pid_t> holder;  // Held: the pid the holder wrote, when it could be read
  std::string message;          // Io: the system's text
};

class FileLock {
 public:
  // Creates `path` when missing (mode 0644 before the umask) and takes an exclusive flock on it
  // without waiting. A symbolic link at `path` is refused (ELOOP), never followed. Held: another
  // open file description holds the lock.
  static std::expected<FileLock, FileLockError> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();  // releases the lock; the file stays

  const std::filesystem::path& path() const { return m_path; }

 private:
  FileLock(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  std::filesystem::path m_path;
  int m_fd = -1;
};

}  // namespace tarnwell::shared
