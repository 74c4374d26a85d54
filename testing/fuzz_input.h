#pragma once

// The bytes of one fuzz input read as a script: each read takes from the
// front and gives 0 once the input is used up, and a broken invariant stops
// the run where the fuzzer sees it.
//
//   quillory_testing::FuzzInput in{data, size};
//   while (!in.empty()) { const std::uint32_t id = in.u32(); … quillory_testing::fuzz_check(ok); }
//
// Header-only: fuzz targets link nothing of testing/ for it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace quillory_testing {

struct FuzzInput {
  const std::uint8_t* p;
  std::size_t n;

  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Four bytes, big-endian.
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }
};

// Aborts (the fuzzer's finding) when `ok` is false.
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace quillory_testing
