#pragma once

// What the fuzz targets share: a broken rule stops the run where libFuzzer sees it as a crash.

namespace tarnwell::fuzz {

inline void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

}  // namespace tarnwell::fuzz
