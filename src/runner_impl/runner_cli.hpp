#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runner_impl/latency/stage_latency_report.hpp"
#include "shared/env.hpp"
#include "shared/host.hpp"

namespace tarnwell::runner_impl {

// The runner command line. args[0] is the word "runner"; the runner's own arguments follow.
// Returns the process exit status.
// A runner run goes through `host`. `stage_loader` recognises and reads a simulation's stage for
// `--latency-report STAGE` (the system family knows stages; none: stages are plain directories).
int32_t cli_main(const std::vector<std::string>& args, const shared::EnvMap& env,
                 shared::Host& host = shared::real_host(),
                 const latency::StageLoader* stage_loader = nullptr);

}  // namespace tarnwell::runner_impl
