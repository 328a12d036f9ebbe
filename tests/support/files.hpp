#pragma once

// Test-only helpers that write and read whole files: the one copy every test uses.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tarnwell::testing {

// Replaces `p` with `text`, creating missing parent directories. A file that cannot be written
// fails the calling test, with the system's reason, instead of leaving a test to run on nothing.
inline void write(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out)
    ADD_FAILURE() << "cannot write " << p << ": " << std::strerror(errno);
}

// Writes `text` to `p` as write() does and lets its owner run it: a stand-in program.
inline void write_executable(const std::filesystem::path& p, std::string_view text) {
  write(p, text);
  std::error_code ec;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  if (ec)
    ADD_FAILURE() << "cannot make " << p << " executable: " << ec.message();
}

// The whole content of `p`, byte for byte; "" when it cannot be read (a file a test waits for
// reads as empty until it appears).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwell::testing
