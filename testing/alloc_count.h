#pragma once

// Counts the calls of operator new while counting is on, so a benchmark or a
// test can tell how many allocations a step makes.
//
//   quillory_testing::count_allocations(true);
//   const auto before = quillory_testing::allocations();
//   step();
//   quillory_testing::count_allocations(false);
//   const auto made = quillory_testing::allocations() - before;
//
// Linking quillory_testing_alloc_count replaces the global operator new and
// delete (plain, array and sized forms) of the whole program with ones over
// malloc; link it only into a program of its own. Counting is off at the
// start. The counter is atomic: an allocation on any thread counts while
// counting is on.

#include <cstdint>

namespace quillory_testing {

// Turns counting on or off.
void count_allocations(bool on);
// The allocations counted so far.
std::uint64_t allocations();

}  // namespace quillory_testing
