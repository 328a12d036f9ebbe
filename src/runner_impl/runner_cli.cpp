#include "runner_impl/runner_cli.hpp"

#include <cstdio>

namespace tarnwell::runner_impl {

// Placeholder until the runner command line lands: proves the hand-off by echoing its arguments.
int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap&) {
  std::fputs("runner arguments:", stdout);
  for (const auto& a : args)
    std::fprintf(stdout, " '%s'", a.c_str());
  std::fputs("\n", stdout);
  return 2;
}

}  // namespace tarnwell::runner_impl
