#pragma once

// Test-only helper: runs a program with an exact argument vector and environment and returns what
// it printed. Output goes through temporary files so large outputs cannot dead-lock the pipes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

extern char** environ;

namespace tarnwell::testing {

struct CommandResult {
  int status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

struct CommandOptions {
  // nullopt: inherit this process's environment.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_text;
  // Where standard output goes instead of being captured (such as /dev/full); `out` is then empty.
  std::optional<std::filesystem::path> stdout_file;
};

// The lines of `text`, without their newlines (none after a final newline).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

inline std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// A new directory made from the mkdtemp template `tmpl`. Failing to make it throws, so the test
// that needed it fails with the system's reason rather than running on an empty path.
inline std::filesystem::path make_temp_dir(const std::string& tmpl) {
  std::string path = tmpl;  // mkdtemp fills in the X's, even when it fails
  if (::mkdtemp(path.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  return path;
}

// Waits for child `pid` and returns its exit code, or 128 + the signal that ended it. -1, and a
// test failure, when there is nothing to wait for (ECHILD: not our child, or already reaped):
// the wait never loops forever.
inline int wait_exit_status(pid_t pid) {
  int st = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &st, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) {
    ADD_FAILURE() << "waitpid " << pid << ": " << std::strerror(errno);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline CommandResult run_command(const std::vector<std::string>& argv,
                                 const CommandOptions& opts = {}) {
  namespace fs = std::filesystem;
  const fs::path dir = make_temp_dir("/tmp/tarnwell-cmd-XXXXXX");
  const fs::path in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  std::ofstream(in_path, std::ios::binary) << opts.stdin_text;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  const fs::path stdout_target = opts.stdout_file.value_or(out_path);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (opts.cwd)
    posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  std::vector<char*> cargv;
  for (const auto& a : argv)
    cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : opts.env ? *opts.env : current_environment())
    envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);

  CommandResult result;
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) == 0) {
    result.status = wait_exit_status(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (!opts.stdout_file)
    result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

// A temporary directory removed with its content when the object goes away.
class TempDir {
 public:
  TempDir() : TempDir("/tmp") {}
  // A new directory inside `parent` (another file system than /tmp, say).
  explicit TempDir(const std::filesystem::path& parent) {
    m_path = make_temp_dir((parent / "tarnwell-test-XXXXXX").string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace tarnwell::testing
