#pragma once

// Run ids: the deterministic names of a simulation's backend resources, so applying the same stage
// twice finds the resources of the earlier apply.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::system {

// "qz-{name}-{backend}-{slot}" with the name as a DNS label. When that reaches 64 characters the
// name is cut (trailing '-' dropped) and followed by the first 8 hexadecimal digits of the SHA-256
// of the raw name, so different long names stay apart: at most 63 characters.
std::string format_run_id(std::string_view simulation_name, std::string_view backend_id,
                          uint32_t slot);

// The run ids of slots 0 .. count - 1, in slot order.
std::vector<std::string> compute_run_ids(std::string_view simulation_name,
                                         std::string_view backend_id, uint32_t count);

}  // namespace tarnwell::system
