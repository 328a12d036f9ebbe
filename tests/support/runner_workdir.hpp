#pragma once

// Test-only fixture for e2e tests of `tarnwell runner`: a temporary directory with the runner's
// work directory (where it runs and finds its configuration files) and a HOME of its own.

#include <fcntl.h>
#include <spawn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/config_files.hpp"
#include "support/run_command.hpp"

namespace tarnwell::testing {

// The stand-in programs (rteval) the tests put first on PATH.
inline const std::string k_fixture_bin = std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/bin";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A configuration for a short run on CPU 0 without a report: DURATION, GEN_REPORT=n,
// PARTITION_TYPE=CUSTOM, CPU 0 for load and measurement, then `extra` in its order.
inline EnvList cpu0_config(const std::string& duration, const EnvList& extra = {}) {
  EnvList env = {{"DURATION", duration},
                 {"GEN_REPORT", "n"},
                 {"PARTITION_TYPE", "CUSTOM"},
                 {"LOAD_CPUS", "0"},
                 {"MEASUREMENT_CPUS", "0"}};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class RunnerWorkdir : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path work_dir() const { return tmp.path() / "work"; }

  void SetUp() override {
    std::filesystem::create_directories(work_dir());
    std::filesystem::create_directories(tmp.path() / "home");
  }

  // A minimal environment: nothing from the developer's shell leaks into the run.
  // `with_fixtures` puts the stand-in programs first on PATH.
  std::map<std::string, std::string> base_env(bool with_fixtures = false) const {
    std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (with_fixtures)
      path = k_fixture_bin + ":" + path;
    return {{"PATH", path}, {"HOME", (tmp.path() / "home").string()}, {"LANG", "C.UTF-8"}};
  }

  // A runner configuration file named `name` in the work directory, holding `env`.
  std::filesystem::path write_config(const std::string& name, const EnvList& env) const {
    write(work_dir() / name, env_config(env));
    return work_dir() / name;
  }

  // `tarnwell runner ARGS` run from the work directory with exactly `env`.
  CommandResult runner(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env) const {
    args.insert(args.begin(), {TARNWELL_BINARY, "runner"});
    return run_command(args, {.env = env, .cwd = work_dir()});
  }

  // Starts `tarnwell runner ARGS` from the work directory without waiting, standard output on
  // `stdout_fd` (-1: the file "stdout" of the temporary directory) and standard error in the file
  // "stderr"; returns its pid.
  pid_t start_runner(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, int stdout_fd = -1) const {
    std::vector<std::string> argv{TARNWELL_BINARY, "runner"};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, (tmp.path() / "stdout").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (tmp.path() / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, work_dir().c_str());
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env)
      envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, TARNWELL_BINARY, &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

}  // namespace tarnwell::testing
