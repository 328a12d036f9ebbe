#pragma once

// Test-only simulation profiles.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarnwell::testing {

// A profile named `name` on an 8-CPU snapshot (node0: 0-7) at `scale_pct`: zeta, one rteval
// measurement pod on img/rt:1, listed before alpha, two stress-ng load replicas on img/load:1
// whose env holds `alpha_env` (lines indented for it). `spec_lines` start the `spec:` mapping.
inline std::string zeta_alpha_profile(std::string_view name, std::string_view spec_lines,
                                      int scale_pct, std::string_view alpha_env) {
  return fmt::format(
      "apiVersion: tarnwell.io/v1alpha1\n"
      "kind: SimulationProfile\n"
      "metadata:\n"
      "  name: {}\n"
      "spec:\n{}"
      "  placement:\n"
      "    strategy: numa_percent_v1\n"
      "    scalePct: {}\n"
      "    topologySnapshot:\n"
      "      nodes:\n"
      "        node0: 0-7\n"
      "  workloads:\n"
      "  - name: zeta\n"
      "    runner: rteval\n"
      "    role: measurement\n"
      "    image: img/rt:1\n"
      "  - name: alpha\n"
      "    runner: stress-ng\n"
      "    role: load\n"
      "    replicas: 2\n"
      "    image: img/load:1\n"
      "    env:\n{}",
      name, spec_lines, scale_pct, alpha_env);
}

}  // namespace tarnwell::testing
