#include "shared/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

namespace tarnwell::shared {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor when leaving scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0)
      ::close(fd);
  }
};

// The process umask, read without changing it (umask(2) can only read by setting).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// The rest of an open file, at most `max_bytes`: a longer file is an error, or with `cut` its
// first `max_bytes`.
std::expected<std::string, std::string> read_fd(int fd, std::size_t max_bytes, bool cut = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(errno_text(EISDIR));
  if (!cut && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(
        fmt::format("file too large ({} bytes, limit {})", st.st_size, max_bytes));
  std::string data;
  if (S_ISREG(st.st_mode))
    data.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  // Files under /proc and /sys report size 0, so read to the end whatever the size said.
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0)
      break;
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      if (cut) {
        data.append(buf, max_bytes - data.size());
        break;
      }
      return std::unexpected(
          fmt::format("file too large (more than {} bytes, limit {})", max_bytes, max_bytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  FdCloser closer{fd};
  return read_fd(fd, max_bytes);
}

std::expected<std::string, std::string> read_file_head(const fs::path& path,
                                                       std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  FdCloser closer{fd};
  return read_fd(fd, max_bytes, /*cut=*/true);
}

std::expected<void, std::string> create_empty_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  ::close(fd);
  return {};
}

bool is_safe_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view relpath) {
  if (relpath.empty() || relpath.front() == '/')
    return false;
  while (true) {
    const std::size_t slash = relpath.find('/');
    if (!is_safe_path_component(relpath.substr(0, slash)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    relpath.remove_prefix(slash + 1);
  }
}

namespace {

// A fresh name for a temporary sibling of `name`: ".NAME.tmp-XXXXXX".
std::string temporary_name(const std::string& name) {
  static constexpr std::string_view k_chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Only an old kernel lacks getrandom; the O_EXCL create below still refuses a clash.
    const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string out = "." + name + ".tmp-";
  for (unsigned char b : bytes)
    out += k_chars[b % k_chars.size()];
  return out;
}

// Replaces `name` in the directory `dirfd` through a temporary sibling renamed into place. The
// rename replaces a symbolic link at `name` itself, never its target; such a link counts as no
// file (mode from the umask).
std::expected<void, std::string> replace_at(int dirfd, const std::string& name,
                                            std::string_view data) {
  struct stat old {};
  bool replacing = ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && S_ISDIR(old.st_mode))
    return std::unexpected(errno_text(EISDIR));
  if (replacing && S_ISLNK(old.st_mode))
    replacing = false;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = temporary_name(name);
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return std::unexpected(errno_text(errno));
  }
  if (fd < 0)
    return std::unexpected(errno_text(EEXIST));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (fd >= 0)
      ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(errno_text(err));
  };
  // The temporary file is 0600: give it the old file's mode and owner, or what a plain create
  // would give. Only root may give a file away; a failed chown by anyone else is no error.
  const mode_t mode = replacing ? (old.st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0)
    return fail(errno);
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return fail(errno);
  }
  if (auto written = write_all(fd, data); !written) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(written.error());
  }
  if (::fsync(fd) != 0)
    return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0)
    return fail(errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
    return fail(errno);
  return {};
}

BeneathError link_refused(const fs::path& shown, std::string_view action) {
  return BeneathError{
      BeneathError::Kind::SymbolicLink,
      fmt::format("'{}' is a symbolic link; refusing to {}", shown.string(), action)};
}

BeneathError io_error(int err) {
  return BeneathError{BeneathError::Kind::Io, errno_text(err)};
}

// Whether `name` in `dirfd` is a symbolic link (asked after an open refused to follow one).
bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The directory holding the last component of `relpath` under `dir`, opened without following
// a link below `dir`, and `last` set to that component; with `create`, missing directories are
// made on the way and the result is the last directory itself (`last` untouched).
std::expected<int, BeneathError> open_beneath(const fs::path& dir, std::string_view relpath,
                                              bool create, std::string_view action,
                                              std::string* last) {
  if (!is_safe_relative_path(relpath))
    return std::unexpected(
        BeneathError{BeneathError::Kind::Io, fmt::format("invalid relative path '{}'", relpath)});
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(io_error(errno));
  fs::path shown = dir;
  while (true) {
    const std::size_t slash = relpath.find('/');
    const std::string part(relpath.substr(0, slash));
    shown /= part;
    if (slash == std::string_view::npos && !create) {
      *last = part;
      return fd;
    }
    if (create && ::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int err = errno;
      const bool link = (err == ELOOP || err == ENOTDIR) && is_link_at(fd, part.c_str());
      ::close(fd);
      return std::unexpected(link ? link_refused(shown, action) : io_error(err));
    }
    ::close(fd);
    fd = next;
    if (slash == std::string_view::npos)
      return fd;
    relpath.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& requested,
                                                   std::string_view data) {
  // A device, pipe or socket (/dev/stdout, /dev/full, a fifo) is written in place: renaming a
  // file over it would replace the device itself (as root, even /dev/null).
  struct stat existing {};
  if (::stat(requested.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISDIR(existing.st_mode)) {
    const int fd = ::open(requested.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
      return std::unexpected(errno_text(errno));
    auto written = write_all(fd, data);
    if (::close(fd) != 0 && written)
      return std::unexpected(errno_text(errno));
    return written;
  }
  // Replace what a link points at, not the link itself: /etc/rteval.conf may be a link.
  fs::path path = requested;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(requested, ec))) {
    const fs::path target = fs::canonical(requested, ec);
    if (!ec)
      path = target;
  }
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISDIR(old.st_mode))
    return std::unexpected(errno_text(EISDIR));
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    return std::unexpected(errno_text(errno));
  FdCloser closer{dirfd};
  return replace_at(dirfd, path.filename().string(), data);
}

std::expected<void, BeneathError> write_file_atomic_beneath(const fs::path& dir,
                                                            std::string_view relpath,
                                                            std::string_view data) {
  std::string name;
  auto parent = open_beneath(dir, relpath, false, "write through it", &name);
  if (!parent)
    return std::unexpected(parent.error());
  FdCloser closer{*parent};
  if (is_link_at(*parent, name.c_str()))
    return std::unexpected(link_refused(dir / std::string(relpath), "write through it"));
  if (auto replaced = replace_at(*parent, name, data); !replaced)
    return std::unexpected(BeneathError{BeneathError::Kind::Io, replaced.error()});
  return {};
}

std::expected<std::string, BeneathError> read_file_beneath(const fs::path& dir,
                                                           std::string_view relpath,
                                                           std::size_t max_bytes) {
  std::string name;
  auto parent = open_beneath(dir, relpath, false, "follow it", &name);
  if (!parent)
    return std::unexpected(parent.error());
  FdCloser closer{*parent};
  const int fd = ::openat(*parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && is_link_at(*parent, name.c_str()))
      return std::unexpected(link_refused(dir / std::string(relpath), "follow it"));
    return std::unexpected(io_error(err));
  }
  FdCloser file{fd};
  auto text = read_fd(fd, max_bytes);
  if (!text)
    return std::unexpected(BeneathError{BeneathError::Kind::Io, text.error()});
  return std::move(*text);
}

std::expected<void, BeneathError> create_directories_beneath(const fs::path& dir,
                                                             std::string_view relpath) {
  std::string unused;
  auto made = open_beneath(dir, relpath, true, "write through it", &unused);
  if (!made)
    return std::unexpected(made.error());
  ::close(*made);
  return {};
}

std::expected<void, std::string> append_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  FdCloser closer{fd};
  if (auto written = write_all(fd, data); !written)
    return written;
  closer.fd = -1;
  if (::close(fd) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> move_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0)
    return {};
  if (errno != EXDEV)
    return std::unexpected(errno_text(errno));
  std::error_code ec;
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           ec);
  if (ec)
    return std::unexpected(ec.message());
  fs::remove_all(from, ec);
  if (ec)
    return std::unexpected(ec.message());
  return {};
}

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid temporary directory prefix '{}'", prefix));
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec)
    base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return std::unexpected(errno_text(errno));
  return TempDir(fs::path(tmpl));
}

TempDir::TempDir(TempDir&& o) noexcept : m_path(std::move(o.m_path)), m_keep(o.m_keep) {
  o.m_path.clear();
}

TempDir::~TempDir() {
  if (m_keep || m_path.empty())
    return;
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

}  // namespace tarnwell::shared
