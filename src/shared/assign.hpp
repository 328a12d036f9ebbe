#pragma once

#include <expected>
#include <utility>

// Assigns the value of an expected to `out`, or returns its error from the enclosing function.
#define TW_ASSIGN(out, expr)                     \
  do {                                           \
    auto tw_value_ = (expr);                     \
    if (!tw_value_)                              \
      return std::unexpected(tw_value_.error()); \
    out = std::move(*tw_value_);                 \
  } while (0)
