#include "runner_impl/run_directories.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "shared/fs.hpp"

namespace tarnwell::runner_impl {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const shared::EnvMap& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end() || it->second.empty())
    return std::nullopt;
  return it->second;
}

// Creates `path` with missing parents (0777 before the umask); an existing directory is fine.
std::expected<void, std::string> make_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec)
    return std::unexpected(ec.message());
  if (!fs::is_directory(path, ec))
    return std::unexpected(shared::errno_text(ENOTDIR));
  return {};
}

// True when `name` used as a path component list would leave the directory it is joined to.
bool leaves_parent(std::string_view name) {
  if (name.starts_with('/'))
    return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos)
      end = name.size();
    if (name.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return false;
}

// n of a "run-<n>" entry name (optional "+", unsigned 32-bit decimal), or nullopt.
std::optional<uint64_t> run_number(std::string_view name) {
  if (!name.starts_with("run-"))
    return std::nullopt;
  name.remove_prefix(4);
  if (name.starts_with('+'))
    name.remove_prefix(1);
  if (name.empty())
    return std::nullopt;
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max())
      return std::nullopt;
  }
  return n;
}

uint64_t next_run_number(const std::string& batch_dir) {
  uint64_t largest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(batch_dir, ec)) {
    if (auto n = run_number(entry.path().filename().string()))
      largest = std::max(largest, *n);
  }
  return largest + 1;
}

// Creates `parent`/`name_for(k)` for k = first, first+1, ... until a name is free, so two runs
// racing for the same name end up in different directories. Returns the created path.
std::expected<std::string, std::string> create_exclusive(
    const std::string& parent, uint64_t first,
    const std::function<std::string(uint64_t)>& name_for) {
  constexpr uint64_t k_attempts = 10000;
  for (uint64_t k = first; k < first + k_attempts; ++k) {
    std::string path = fmt::format("{}/{}", parent, name_for(k));
    if (::mkdir(path.c_str(), 0777) == 0)
      return path;
    if (errno != EEXIST)
      return std::unexpected(shared::errno_text(errno));
  }
  return std::unexpected(shared::errno_text(EEXIST));
}

}  // namespace

std::string format_timestamp_for_run_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  if (secs.count() < 0)
    return "19700101-000000";
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr)
    return "19700101-000000";
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::expected<RunPaths, std::string> create_folder_structure_for_tool(
    const std::string& tool_name, const std::string& data_dir_name, const shared::EnvMap& env,
    shared::Host& host) {
  auto base_it = env.find("BASE_RUN_DIR");
  if (base_it == env.end())
    return std::unexpected(std::string("BASE_RUN_DIR not set"));
  // An empty base would put the run tree at the file-system root.
  if (base_it->second.empty())
    return std::unexpected(std::string("BASE_RUN_DIR is empty; refusing to create runs at /"));
  const auto batch = non_empty(env, "BATCH_NAME");
  const auto run_id = non_empty(env, "RUN_ID");
  // Checked before anything exists on disk: these names come from configuration files and must
  // not steer the run directory out of the tool's base directory.
  for (const auto& [key, value] : {std::pair{"BATCH_NAME", batch}, std::pair{"RUN_ID", run_id}}) {
    if (value && leaves_parent(*value)) {
      return std::unexpected(fmt::format(
          "Invalid {} '{}': it must not be an absolute path or contain a '..' component", key,
          *value));
    }
  }

  const std::string base = fmt::format("{}/{}-runner", base_it->second, tool_name);
  if (auto r = make_dirs(base); !r) {
    return std::unexpected(fmt::format("Failed to create base dir: {}", r.error()));
  }
  RunPaths paths;
  paths.configs_dir = fmt::format("{}/configs", base);
  if (auto r = make_dirs(paths.configs_dir); !r) {
    return std::unexpected(fmt::format("Failed to create config dir: {}", r.error()));
  }

  std::expected<std::string, std::string> run_dir;
  if (batch) {
    const std::string batch_dir = fmt::format("{}/batches/{}", base, *batch);
    if (auto r = make_dirs(batch_dir); !r) {
      return std::unexpected(fmt::format("Failed to create batch dir: {}", r.error()));
    }
    run_dir = create_exclusive(batch_dir, next_run_number(batch_dir),
                               [](uint64_t n) { return fmt::format("run-{}", n); });
  } else {
    const std::string single_dir = fmt::format("{}/single", base);
    if (auto r = make_dirs(single_dir); !r) {
      return std::unexpected(fmt::format("Failed to create single dir: {}", r.error()));
    }
    if (run_id) {
      // An explicit run id names the same directory every time: reusing it is intended.
      run_dir = fmt::format("{}/run-{}", single_dir, *run_id);
      struct stat st {};
      paths.reused = ::lstat(run_dir->c_str(), &st) == 0;
      if (auto r = make_dirs(*run_dir); !r)
        run_dir = std::unexpected(r.error());
    } else {
      const std::string stamp = format_timestamp_for_run_at(host.wall_now());
      run_dir = create_exclusive(single_dir, 1, [&stamp](uint64_t k) {
        return k == 1 ? fmt::format("run-{}", stamp) : fmt::format("run-{}-{}", stamp, k);
      });
    }
  }
  if (!run_dir) {
    return std::unexpected(fmt::format("Failed to create run dir: {}", run_dir.error()));
  }
  paths.run_dir = *run_dir;
  // Taken before anything in the directory changes: a run still using it keeps its log.
  auto lock = shared::FileLock::try_acquire(fs::path(paths.run_dir) / k_run_lock_name);
  if (!lock) {
    if (lock.error().kind == shared::FileLockError::Kind::Held) {
      return std::unexpected(fmt::format(
          "Run directory {} is in use by another run (pid {}); refusing to start a second run in "
          "it",
          paths.run_dir,
          lock.error().holder ? std::to_string(*lock.error().holder) : std::string("unknown")));
    }
    return std::unexpected(fmt::format("Failed to lock run dir: {}", lock.error().message));
  }
  paths.lock = std::make_shared<shared::FileLock>(std::move(*lock));

  if (auto r = make_dirs(fmt::format("{}/{}", paths.run_dir, data_dir_name)); !r) {
    return std::unexpected(fmt::format("Failed to create data dir: {}", r.error()));
  }
  paths.analysis_dir = fmt::format("{}/analysis", paths.run_dir);
  if (auto r = make_dirs(paths.analysis_dir); !r) {
    return std::unexpected(fmt::format("Failed to create analysis dir: {}", r.error()));
  }
  paths.log_file = fmt::format("{}/{}-runner.log", paths.run_dir, tool_name);
  if (auto created = shared::create_empty_file(paths.log_file); !created)
    return std::unexpected(fmt::format("Failed to create log file: {}", created.error()));
  return paths;
}

}  // namespace tarnwell::runner_impl
