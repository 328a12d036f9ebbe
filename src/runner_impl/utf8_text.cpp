/*
 * Forwards the runner side's lossy UTF-8 conversion to the shared decoder.
 */
#include "runner_impl/utf8_text.hpp"

#include "shared/text.hpp"

namespace tarnwell::runner_impl {

std::string to_utf8_lossy(std::string_view bytes) {
  return shared::decode_utf8_lossy(bytes);
}

}  // namespace tarnwell::runner_impl
