#pragma once

#include <string>
#include <string_view>

namespace tarnwell::shared {

// Lower-case ASCII letters and digits with single '-' between runs of anything else; no leading or
// trailing '-'. No length limit; the result may be empty.
std::string sanitize_dns_label(std::string_view text);

}  // namespace tarnwell::shared
