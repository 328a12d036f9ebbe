#pragma once

// Test-only helper: runs a program with an exact argument vector and environment and returns what
// it printed. Output goes through temporary files so large outputs cannot dead-lock the pipes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

inline CommandResult run_command(const std::vector<std::string>& argv,
                                 const CommandOptions& opts = {}) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tarnwell-cmd-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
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
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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
    std::string tmpl = (parent / "tarnwell-test-XXXXXX").string();
    m_path = mkdtemp(tmpl.data());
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
