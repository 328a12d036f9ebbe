#pragma once

// `tarnwell system apply`: stage a profile into a work directory (or take a stage directory),
// then run it as the stage flow does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "system/cli_streams.hpp"
#include "system/system_apply_run.hpp"

namespace tarnwell::system {

// Where a profile is staged for one apply. A temporary directory that is not kept is removed with
// all its content when this goes away, whatever the outcome.
class WorkDir {
 public:
  WorkDir(std::filesystem::path path, bool remove_when_done)
      : m_path(std::move(path)), m_remove(remove_when_done) {}
  ~WorkDir();
  WorkDir(WorkDir&& other) noexcept;
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Whether the directory goes when this object does.
  bool removes() const { return m_remove; }
  // Keeps the directory after all.
  void keep() { m_remove = false; }

 private:
  std::filesystem::path m_path;
  bool m_remove;
};

// With `work_dir`: creates it with its parents and keeps it. Without: a fresh temporary directory,
// removed when the result goes away unless `keep`. Errors: "cannot create work dir '{}': {}",
// "cannot create temp dir: {}".
std::expected<WorkDir, std::string> resolve_work_dir(const std::optional<std::string>& work_dir,
                                                     bool keep);

// The apply verb: `args` are the arguments after the word "apply", `backend` the global
// --backend. Returns the exit status.
int32_t handle_apply(const std::vector<std::string>& args,
                     const std::optional<std::string>& backend, CommandExecutor& executor,
                     const ApplyHost& host, const CliStreams& streams);

// The help text of `tarnwell system apply`, ending in a line break.
const std::string& apply_help_text();

}  // namespace tarnwell::system
