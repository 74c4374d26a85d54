#pragma once

// Counts the bytes a program holds through operator new, so a test can bound
// the memory a call needs at its worst moment.
//
//   quillory_testing::AllocPeak peak;
//   parse(hostile);
//   EXPECT_LT(peak.bytes(), 8u << 20);
//
// Linking quillory_testing_alloc_peak replaces the global operator new and
// delete (plain, array, sized and nothrow forms) of the whole program with
// counting ones over malloc; link it only into a test program of its own.
// Aligned forms are left to the library and not counted. The counters are
// atomic; a peak is only meaningful while one thread allocates.

#include <cstddef>

namespace quillory_testing {

class AllocPeak {
 public:
  // Starts measuring from what is held now.
  AllocPeak();
  // The most held at any moment since construction (or reset()), above the
  // amount held at that start.
  std::size_t bytes() const;
  void reset();

 private:
  std::size_t start_;
};

}  // namespace quillory_testing
