#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell::shared {

// Reads a whole regular file. Errors: the system's text ("No such file or directory", "Is a
// directory", ...). Files larger than `max_bytes` fail with "file too large (N bytes, limit M)".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = 64 * 1024 * 1024);

// Reads at most the first `max_bytes` of a file (a longer file is not an error). Errors: the
// system's text.
std::expected<std::string, std::string> read_file_head(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// Creates `path` empty (0666 before the umask), or empties it when it exists (a symbolic link is
// followed, so a device stays the device). Error: the system's text.
std::expected<void, std::string> create_empty_file(const std::filesystem::path& path);

// Writes all of `data` to a descriptor, retrying short writes and EINTR. Error: the system's
// text (EPIPE, ENOSPC, ...).
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Writes `data`, replacing the file atomically: a temporary sibling is written, synced and renamed
// into place, so a reader (or a crash, or a full disk) sees the old file or the new one, never a
// cut one. A symbolic link is followed and its target replaced; an existing file keeps its mode
// and owner, a new one gets 0666 less the umask. A device, pipe or socket is written in place,
// never replaced. Error: the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data);

// Why a read or write confined to a directory failed. `SymbolicLink`: a component under the
// directory is a symbolic link and was not followed, `message` is "'{}' is a symbolic link;
// refusing to write through it" (or "read") naming that path. `Io`: `message` is the system's text.
struct BeneathError {
  enum class Kind { SymbolicLink, Io };
  Kind kind = Kind::Io;
  std::string message;
  bool operator==(const BeneathError&) const = default;
};

// write_file_atomic confined to `dir`: `dir` itself is followed, but no component of `relpath`
// (a relative path passing is_safe_relative_path) may be a symbolic link, the last one included;
// missing directories are not created. Nothing is written when it fails.
std::expected<void, BeneathError> write_file_atomic_beneath(const std::filesystem::path& dir,
                                                            std::string_view relpath,
                                                            std::string_view data);

// read_file of `dir`/`relpath` that follows no symbolic link inside `relpath`.
std::expected<std::string, BeneathError> read_file_beneath(const std::filesystem::path& dir,
                                                           std::string_view relpath,
                                                           std::size_t max_bytes = 64 * 1024 *
                                                                                   1024);

// Creates `dir`/`relpath` and its missing directories under `dir` (0777 less the umask), refusing
// a symbolic link on the way; `dir` itself must exist. An existing directory is success.
std::expected<void, BeneathError> create_directories_beneath(const std::filesystem::path& dir,
                                                             std::string_view relpath);

// Whether an outside name may become one path component: not empty, not "." or "..", and free of
// '/' and NUL. Every name that becomes a path (stage, registry entry, pod, batch) goes through it.
bool is_safe_path_component(std::string_view name);

// Whether a relative path from outside (a manifest's file names) stays inside the directory it is
// joined to: not absolute, and every '/'-separated component passes is_safe_path_component (so no
// "", "." or "..").
bool is_safe_relative_path(std::string_view relpath);

// Appends `data` to the file, creating it with mode 0666 before the umask. Error: the system's
// text.
std::expected<void, std::string> append_file(const std::filesystem::path& path,
                                             std::string_view data);

// Moves `from` to `to`: rename, falling back to copy + remove across devices.
std::expected<void, std::string> move_path(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// The system's text for an errno value (strerror).
std::string errno_text(int err);

// A temporary directory removed with its content when the object goes away, unless kept.
class TempDir {
 public:
  static std::expected<TempDir, std::string> create(std::string_view prefix = "tarnwell-");
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return m_path; }
  void keep() { m_keep = true; }

 private:
  explicit TempDir(std::filesystem::path p) : m_path(std::move(p)) {}
  std::filesystem::path m_path;
  bool m_keep = false;
};

}  // namespace tarnwell::shared
