/*
 * Chooses the data directory from three candidates in order: one beside the executable, then the
 * configured one, then the system default. The first existing candidate wins, and data_directory
 * caches that choice for the life of the process.
 */
#include "shared/data_dir.hpp"

#include <system_error>

#include "shared/build_info.hpp"

namespace tarnwell::shared {

namespace fs = std::filesystem;

namespace {

bool existing_directory(const fs::path& path) {
  std::error_code ec;
  // An error from is_directory counts as absent, and an empty path is never a candidate.
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

DataDirectory find_data_directory(const fs::path& exe, const fs::path& configured_dir) {
  if (!exe.empty()) {
    // For /opt/x/bin/tarnwell, this tries /opt/x joined with build_info::k_data_subdir.
    const fs::path beside = exe.parent_path().parent_path() / build_info::k_data_subdir;
    if (existing_directory(beside))
      return {beside, true};
  }
  if (existing_directory(configured_dir))
    return {configured_dir, false};
  return {fs::path(k_system_data_dir), false};
}

const DataDirectory& data_directory() {
  // A function-local static is initialized once, even across threads, so the lookup runs only on
  // the first call.
  static const DataDirectory found = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the candidate beside the executable is skipped.
    if (ec)
      exe.clear();
    return find_data_directory(exe, build_info::k_configured_data_dir);
  }();
  return found;
}

fs::path data_path(std::string_view subdir) {
  return data_directory().path / subdir;
}

}  // namespace tarnwell::shared
