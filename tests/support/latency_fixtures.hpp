#pragma once

// The real tool outputs kept in tests/fixtures/latency, read whole.

#include <gtest/gtest.h>

#include <string>

#include "shared/fs.hpp"

namespace tarnwell::testing {

inline std::string latency_fixture(const std::string& name) {
  auto text = shared::read_file(
      std::string(TARNWELL_SOURCE_DIR) + "/tests/fixtures/latency/" + name, 1 << 24);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

}  // namespace tarnwell::testing
