#pragma once

#include <string>
#include <string_view>

namespace tarnwell::shared {

// Lower-case hexadecimal SHA-256 (FIPS 180-4) of the bytes of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace tarnwell::shared
