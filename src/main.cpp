#include <cstdio>
#include <string>
#include <vector>

#include "shared/env.hpp"
#include "shared/tarnwell_cli.hpp"

extern char** environ;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const tarnwell::shared::EnvMap env = tarnwell::shared::snapshot_environment(environ);
  const int status = tarnwell::shared::cli_main(args, env);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
