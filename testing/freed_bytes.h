#pragma once

// Looks into every block a watched thread gives back through operator delete
// for given byte strings, so a test can show that the copies of a secret were
// wiped before their storage went back to the allocator.
//
//   quillory_testing::FreedBytes freed({"correct horse"});
//   runtime.block_on(mark_this_thread());       // on each thread whose frees count
//   runtime.block_on(send_the_password());
//   EXPECT_EQ(freed.found(), 0u);
//
// Linking quillory_testing_freed_bytes replaces the global operator new and
// delete (plain, array, sized and nothrow forms) of the whole program with
// ones over malloc that hand out zeroed blocks; link it only into a test
// program of its own. A sized delete looks at the bytes asked for, an
// unsized one at the whole usable block. Aligned forms, blocks freed with free() (C libraries: OpenSSL's own
// buffers) and memory an allocator keeps for reuse are not looked at.
//
// Thread-safety: one FreedBytes at a time; found() from any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace quillory_testing {

class FreedBytes {
 public:
  // Watches `needles` (each not empty) from now on, on the marked threads.
  explicit FreedBytes(std::vector<std::string> needles);
  // Stops watching; the marks of the threads stay.
  ~FreedBytes();
  FreedBytes(const FreedBytes&) = delete;
  FreedBytes& operator=(const FreedBytes&) = delete;

  // Blocks freed on a marked thread since construction that held a needle.
  std::size_t found() const;

  // Marks the calling thread: its frees are looked at while a FreedBytes lives.
  static void watch_this_thread();

 private:
  std::vector<std::string> needles_;
};

}  // namespace quillory_testing
