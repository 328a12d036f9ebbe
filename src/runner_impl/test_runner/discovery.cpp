/*
 * Finds runner example configurations on disk and picks the tarnwell executable to drive. walkdir
 * recurses through walk_into, which keeps the (device, inode) ids of the directories on the
 * current path so that a symbolic link pointing back up is not followed. collect_yaml_files keeps
 * the configuration extensions and sorts the result, and collect_configs merges several
 * directories into one list. The list of directories comes from discover_all_runner_configs, which
 * scans a base directory, or from resolve_config_dirs_for_runner, which tries fixed candidates for
 * one runner in priority order.
 */
#include "runner_impl/test_runner/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "shared/text.hpp"

namespace tarnwell::runner_impl::test_runner {

namespace fs = std::filesystem;

namespace {

// Identity of a directory, so a symbolic link back into a directory being walked is noticed.
using DirId = std::pair<dev_t, ino_t>;

// stat follows symbolic links, so a link and the directory it points to get the same id. Any stat
// failure gives nullopt.
std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// Depth-first and unsorted. Ids are pushed before recursing and popped after, so ancestors only
// ever holds the current path. A directory reached through two sibling links is therefore walked
// twice, while a link back to an ancestor is skipped.
void walk_into(const fs::path& dir, std::vector<DirId>& ancestors, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return;
  // An iteration error ends this directory's listing, but entries already added stay in out.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return;
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {
      const auto id = dir_id(entry);
      // A directory whose id cannot be read is skipped along with everything below it.
      if (!id || std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end())
        continue;  // a link loop would otherwise never end
      ancestors.push_back(*id);
      walk_into(entry, ancestors, out);
      ancestors.pop_back();
    } else {
      out.push_back(entry);
    }
  }
}

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

bool is_existing_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// The root's id is seeded so that a link back to `dir` itself is not entered. If stat fails on the
// root, it is still walked.
std::vector<fs::path> walkdir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::vector<DirId> ancestors;
  if (const auto id = dir_id(dir))
    ancestors.push_back(*id);
  walk_into(dir, ancestors, out);
  return out;
}

// extension() keeps the leading dot and compares bytes. "a.YAML" does not match, and a file named
// just ".yaml" has an empty extension, so it does not match either.
bool has_config_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".yaml" || ext == ".yml";
}

std::vector<std::string> collect_yaml_files(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& p : walkdir(dir))
    if (has_config_extension(p))
      files.push_back(p.string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> collect_configs(const std::vector<fs::path>& dirs) {
  std::vector<std::string> all;
  for (const auto& d : dirs) {
    auto files = collect_yaml_files(d);
    all.insert(all.end(), files.begin(), files.end());
  }
  // sort then unique removes only identical strings. The same file reached under two spellings
  // appears twice.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Only the immediate subdirectories of `base` are considered. Sorting the (name, path) pairs makes
// the order fixed. Names "a-b" and "a_b" both become runner "a_b"; since '-' sorts before '_', the
// "a_b" directory is assigned last and its files win.
DiscoveredSuites discover_all_runner_configs(const fs::path& base) {
  DiscoveredSuites found;
  if (!is_existing_dir(base))
    return found;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec)
    return found;
  std::vector<std::pair<std::string, fs::path>> subdirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An iteration error keeps the subdirectories already found.
    if (ec)
      break;
    if (is_existing_dir(it->path()))
      subdirs.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& [name, path] : subdirs) {
    const fs::path examples = path / k_examples_subdir;
    if (!is_existing_dir(examples))
      continue;
    const std::string runner = replace_all(name, '-', '_');
    auto files = collect_yaml_files(examples);
    if (files.empty())
      found.skipped.push_back(runner);
    else
      found.suites[runner] = std::move(files);
  }
  return found;
}

std::vector<fs::path> resolve_config_dirs_for_runner(std::string_view runner,
                                                     const std::optional<fs::path>& config_dir,
                                                     const fs::path& exe_dir,
                                                     const fs::path& installed_dir) {
  const std::string hyphenated = replace_all(std::string(runner), '_', '-');
  // Only a root (or an empty path) has no parent. A relative one-component directory such as
  // "build" has the working directory as its parent, written as the empty path so that the
  // candidate reads "examples/runner/...".
  const fs::path build_root = exe_dir.has_relative_path() ? exe_dir.parent_path() : exe_dir;

  std::vector<fs::path> candidates;
  if (config_dir)
    candidates.push_back(*config_dir);
  // For example, runner "stress_ng" with exe_dir "/opt/t/bin" gives
  // "/opt/t/examples/runner/stress-ng/test_config_examples".
  candidates.push_back(build_root / "examples" / "runner" / hyphenated / k_examples_subdir);
  candidates.push_back(installed_dir / hyphenated / k_examples_subdir);

  std::vector<fs::path> dirs;
  for (const auto& c : candidates) {
    if (!is_existing_dir(c))
      continue;
    // Component-wise comparison, as a path: "a/b" and "a//b" are the same directory.
    if (std::find(dirs.begin(), dirs.end(), c) == dirs.end())
      dirs.push_back(c);
  }
  return dirs;
}

std::vector<std::string> filter_configs_by_suite(const std::vector<std::string>& configs,
                                                 std::string_view suite) {
  // Only the exact strings "trace" and "non-trace" filter. Any other suite, "all" included,
  // returns an unchanged copy.
  if (suite != "trace" && suite != "non-trace")
    return configs;
  const bool want_trace = suite == "trace";
  std::vector<std::string> kept;
  for (const auto& c : configs) {
    // Only the file name is searched, anywhere in it: "mytrace_x.yaml" counts as trace, while a
    // directory named "trace_dir" does not make its files trace.
    const bool is_trace = fs::path(c).filename().string().find("trace_") != std::string::npos;
    if (is_trace == want_trace)
      kept.push_back(c);
  }
  return kept;
}

std::optional<fs::path> tarnwell_in_dir(const fs::path& dir) {
  // "tarnwell" is tried before "tarnwell.exe".
  for (const char* name : {"tarnwell", "tarnwell.exe"}) {
    const fs::path candidate = dir / name;
    if (is_regular(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> runner_cmd_for_exe(const fs::path& exe) {
  return {shared::decode_utf8_lossy(exe.string()), "runner"};
}

}  // namespace tarnwell::runner_impl::test_runner
