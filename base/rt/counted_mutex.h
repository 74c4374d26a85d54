#pragma once

// A std::mutex for families of leaf locks whose rule is checked as the
// program runs: every thread counts the counted mutexes it holds, so that
//
//   1. taking a counted mutex while the thread already holds one, and
//   2. a runtime worker finishing a handler while its thread holds one (a
//      lock held across a co_await is still held when the task suspends and
//      its handler returns)
//
// are both reported as breaches of the rule "one counted lock at a time, never
// across a suspension point".
//
//   rt::CountedMutex mu;
//   int value;                                       // guarded by mu
//   int copy;
//   { std::lock_guard lock(mu); copy = value; }      // lock, copy, unlock
//   co_await use(copy);                              // then wait
//
// The check is on by default in builds without NDEBUG, and every test program
// turns it on at start (testing/test_main.cc), whatever the build type. With
// it off the mutex still counts but reports nothing. A breach goes to the
// handler: by default it logs the breach and aborts; tests may install their
// own to observe breaches without dying.
//
// Thread-safety: a CountedMutex is a std::mutex (lock and unlock on the same
// thread, not recursive). The switch and the handler may be set from any
// thread; set them before runtimes start for the worker check to follow.

#include <cstdint>
#include <mutex>

namespace quillory_base::rt {

enum class LockRuleBreach : std::uint8_t {
  SecondLock,        // a counted mutex taken while the thread holds another
  HeldAfterHandler,  // a runtime handler returned with a counted mutex held
};

// Fixed texts for LockRuleBreach.
const char* to_string(LockRuleBreach breach);

class CountedMutex {
 public:
  CountedMutex() = default;
  CountedMutex(const CountedMutex&) = delete;
  CountedMutex& operator=(const CountedMutex&) = delete;

  // Reports SecondLock (when checked) if this thread holds a counted mutex
  // already, then locks as std::mutex does, even if the handler returned.
  void lock();
  // As lock(), without waiting: false if another thread holds it (nothing is
  // counted then). The SecondLock check runs before the attempt.
  bool try_lock();
  // Unlocks; the calling thread must be the one that locked.
  void unlock();

 private:
  std::mutex mu_;
};

// Counted mutexes the calling thread holds now.
int counted_locks_held();

// Whether breaches are reported. Runtime workers read it when they start.
bool lock_check_enabled();
void set_lock_check(bool on);

// Receives each breach, on the thread that made it. Must not take a counted
// mutex. When it returns, the program goes on (the lock is taken, the worker
// runs its next handler).
using LockRuleHandler = void (*)(LockRuleBreach breach);

// Installs `handler` (nullptr: the default, which logs and aborts) and returns
// the one installed before.
LockRuleHandler set_lock_rule_handler(LockRuleHandler handler);

namespace internal {
// Run by a runtime worker after each handler: reports HeldAfterHandler when
// the check is on and the thread holds a counted mutex.
void check_no_counted_lock();
}  // namespace internal

}  // namespace quillory_base::rt
