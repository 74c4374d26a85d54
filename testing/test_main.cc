// main() of every test program. Built twice: QUILLORY_TEST_NETNS=1 runs the
// whole program in a private network namespace with only loopback (the
// programs declared NETNS, which open sockets), 0 leaves the network alone.
//
// Either way the program is the reaper of its orphaned descendants, and ends
// whatever of them is still running when the tests are done: a grandchild
// that outlives its parent (a web process a view left behind, a daemon a bus
// activated) would otherwise keep the runner's output pipe open and hold it
// until its time limit.
//
// Every test program checks the lock rule of counted mutexes (one at a time,
// none across a co_await; base/rt/counted_mutex.h), whatever the build type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "base/rt/counted_mutex.h"
#include "base/rt/runtime.h"
#include "testing/child.h"
#include "testing/netns.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  quillory_base::rt::set_lock_check(true);  // before any runtime starts its workers
  quillory_base::rt::set_worker_check(true);
#if QUILLORY_TEST_NETNS
  std::signal(SIGPIPE, SIG_IGN);
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
#endif
  quillory_testing::adopt_orphans();
  const int result = RUN_ALL_TESTS();
  if (int left = quillory_testing::end_children(std::chrono::milliseconds(1000)); left > 0)
    std::fprintf(stderr, "test program: ended %d child process(es) still running after the tests\n", left);
  return result;
}
