/*
 * Snapshots directory contents just before a run's tool starts, so that later checks can tell
 * whether a path is new or changed since then. capture lists each directory once and keys it by
 * its device and inode, so a later lookup matches however the path is spelled. For each entry it
 * stores a Stamp taken without following links. is_fresh builds the same key from the path's
 * parent directory and compares the path's current Stamp with the stored one. birth_time_ns and
 * stale_artifact_warning are the helpers used alongside it when deciding and reporting which
 * artifacts belong to the run.
 */
#include "runner_impl/artifact_baseline.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace tarnwell::runner_impl {

namespace {

// Deleter for the directory handle, so closedir runs on every exit from the loop body, including
// the early continues.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

ArtifactBaseline ArtifactBaseline::capture(const std::vector<std::string>& dirs) {
  ArtifactBaseline baseline;
  for (const auto& dir : dirs) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle)
      continue;
    // The key comes from the opened directory itself, so a relative and an absolute spelling of
    // one directory share one record; a directory named twice merges into it.
    struct stat dir_st {};
    if (::fstat(::dirfd(handle.get()), &dir_st) != 0)
      continue;
    auto& entries = baseline.m_dirs[{dir_st.st_dev, dir_st.st_ino}];
    while (const dirent* entry = ::readdir(handle.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      struct stat st {};
      if (::fstatat(::dirfd(handle.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      entries[std::string(name)] = Stamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                                         st.st_mtim.tv_nsec, static_cast<int64_t>(st.st_size)};
    }
  }
  return baseline;
}

bool ArtifactBaseline::is_fresh(const std::string& path) const {
  const std::filesystem::path p(path);
  // A bare name such as "trace.json" has no parent, so its directory is the working directory ".".
  const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : ".";
  struct stat dir_st {};
  if (::stat(parent.c_str(), &dir_st) != 0)
    return false;
  const auto dir = m_dirs.find({dir_st.st_dev, dir_st.st_ino});
  struct stat st {};
  // The path is examined before the directory lookup, so a path that is gone reports false even in
  // a directory that was never recorded.
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  if (dir == m_dirs.end())
    return true;
  const auto before = dir->second.find(p.filename().string());
  if (before == dir->second.end())
    return true;
  // A rewrite changes the modification time or the size; a replacement changes the identity.
  return before->second != Stamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                 static_cast<int64_t>(st.st_size)};
}

std::optional<int64_t> birth_time_ns(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
      (stx.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds are combined into one count, for example 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
}

std::string stale_artifact_warning(std::string_view path) {
  return fmt::format("WARNING: {} predates this run (not created or changed by it); left in place",
                     path);
}

}  // namespace tarnwell::runner_impl
