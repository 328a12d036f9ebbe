#pragma once

// Test-only helper: what a `tarnwell system` verb returned and wrote to each stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "system/system_cli.hpp"

namespace tarnwell::testing {

struct CliOutcome {
  int32_t status = -1;
  std::string out, err;
};

// Streams that append everything written to them to `o`.
inline system::CliStreams capture(CliOutcome& o) {
  return system::CliStreams{[&o](std::string_view t) { o.out += t; },
                            [&o](std::string_view t) { o.err += t; }};
}

}  // namespace tarnwell::testing
