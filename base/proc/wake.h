#pragma once

// A descriptor that a thread waiting in poll(2) on its own descriptor also
// waits on, so that another thread or a stop request ends the wait at once
// instead of the thread waking every few milliseconds to look.
//
//   proc::WakeFd wake(stop);             // readable once `stop` is stopped
//   while (!stop.stop_requested()) {
//     if (wake.wait(conn_fd, -1) == proc::WakeFd::Woke::Ready) read_events();
//   }
//   // elsewhere: wake.wake();           // the waiter looks at its state again
//
// Thread: wake() from any thread; wait() from one thread at a time. When no
// eventfd can be made (the descriptor limit), wait() looks again at least
// every kFallbackSlice, so a stop is still seen, only later.

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/proc/proc.h"

namespace quillory_base::proc {

class WakeFd {
 public:
  static constexpr auto kFallbackSlice = std::chrono::milliseconds(100);

  WakeFd();                            // woken by wake() alone
  explicit WakeFd(std::stop_token stop);  // and by a stop of `stop`
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Ends the current or the next wait().
  void wake() const noexcept;
  // Whether the stop it follows was requested.
  bool stopped() const { return stop_.stop_requested(); }

  enum class Woke { Ready, Woken, TimedOut };
  // Waits until `fd` is readable (or hung up, in error or not open: what is
  // done with it next fails), wake() was called, the stop came, or
  // `timeout_ms` passed (-1: no limit), and says which came first. A
  // negative `fd` is not waited on. A wake is used up by the wait it ends
  // (Woken); one that came along with `fd` (Ready) ends the next wait
  // instead, so none is lost. A stop is never used up: once stopped, every
  // wait returns Woken at once. An interrupted wait (EINTR) is Woken too:
  // callers look at their state and wait again.
  Woke wait(int fd, int timeout_ms) const;

 private:
  struct Kick {
    int fd;
    void operator()() const noexcept;
  };

  std::stop_token stop_;
  Fd fd_;  // declared before on_stop_: outlives the callback
  std::optional<std::stop_callback<Kick>> on_stop_;
};

}  // namespace quillory_base::proc
