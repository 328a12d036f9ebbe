#include "shared/dns_label.hpp"

namespace tarnwell::shared {

std::string sanitize_dns_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_separator = true;  // so no '-' is written at the start
  // Bytes of a multi-byte UTF-8 character all count as "other", and runs collapse, so working on
  // bytes gives the same result as working on characters.
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      after_separator = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      after_separator = false;
    } else if (!after_separator) {
      out += '-';
      after_separator = true;
    }
  }
  if (!out.empty() && out.back() == '-')
    out.pop_back();
  return out;
}

}  // namespace tarnwell::shared
