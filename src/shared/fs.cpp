#include "shared/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(errno_text(EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(
        fmt::format("file too large ({} bytes, limit {})", st.st_size, max_bytes));
  std::string data;
  if (S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(st.st_size));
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
    if (data.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(
          fmt::format("file too large (more than {} bytes, limit {})", max_bytes, max_bytes));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<std::string, std::string> read_file_head(const fs::path& path,
                                                       std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  FdCloser closer{fd};
  std::string data(max_bytes, '\0');
  std::size_t have = 0;
  while (have < max_bytes) {
    const ssize_t n = ::read(fd, data.data() + have, max_bytes - have);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0)
      break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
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

std::expected<void, std::string> write_file_atomic(const fs::path& requested,
                                                   std::string_view data) {
  // Replace what a link points at, not the link itself: /etc/rteval.conf may be a link.
  fs::path path = requested;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(requested, ec))) {
    const fs::path target = fs::canonical(requested, ec);
    if (!ec)
      path = target;
  }
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode))
    return std::unexpected(errno_text(EISDIR));

  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  };
  // mkostemp creates 0600: give the file the old file's mode and owner, or what a plain create
  // would give. Only root may give a file away; a failed chown by anyone else is no error.
  const mode_t mode = replacing ? (old.st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0)
    return fail(errno);
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return fail(errno);
  }
  if (auto written = write_all(fd, data); !written) {
    const std::string text = written.error();
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(text);
  }
  if (::fsync(fd) != 0)
    return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  }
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
