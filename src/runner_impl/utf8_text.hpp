#pragma once

#include <string>
#include <string_view>

namespace tarnwell::runner_impl {

// `bytes` as valid UTF-8, each maximal ill-formed sequence replaced by U+FFFD; the same rule as
// shared::decode_utf8_lossy, which it forwards to.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarnwell::runner_impl
