// libFuzzer target: arbitrary text as a shell command line. Splitting must return words or one of
// its three errors, and quoting any words must split back to exactly those words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/shell_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell::shared;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto words = split_shell_words(text);
  if (!words) {
    const std::string& e = words.error();
    if (e != "unterminated single quote" && e != "unterminated double quote" &&
        e != "trailing backslash")
      __builtin_trap();
  } else {
    auto again = split_shell_words(join_shell_words(*words));
    if (!again || *again != *words)
      __builtin_trap();
  }
  // The raw input cut at NUL bytes as a word list of its own, so quoting sees every byte value.
  std::vector<std::string> raw;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      raw.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto back = split_shell_words(join_shell_words(raw));
  if (!back || *back != raw)
    __builtin_trap();
  return 0;
}
