#pragma once

// The ends of recordings under way, counted by whoever runs them (a task of
// the module's object, a stop command, finish_all), so that the quit can
// wait for an end that a session's close started before it. The module's
// tasks themselves are an rt::SharedTaskSet of its object.
//
//   auto ending = ends.begin();   // first thing in finish()
//   co_await ends.none_left();    // in finish_all(), before the tasks are stopped
//
// Thread-safety: every member may be called from any thread.

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/rt/sync.h"

namespace quillory::recording {

// The number of recording ends under way.
class Ends {
 public:
  // Counts one end while it lives.
  class Guard {
   public:
    explicit Guard(Ends* ends) : ends_(ends) {}
    Guard(Guard&& other) noexcept : ends_(std::exchange(other.ends_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (ends_ != nullptr) ends_->count_.modify([](std::size_t& n) { --n; });
    }

   private:
    Ends* ends_;
  };

  Ends() : count_(quillory_base::rt::Watch<std::size_t>::make(0).first) {}
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;

  // An end starts; it is counted until the guard goes (also when its task is
  // cancelled). The Ends must outlive the guard.
  [[nodiscard]] Guard begin() {
    count_.modify([](std::size_t& n) { ++n; });
    return Guard(this);
  }
  // Completes once no end is under way; at once when none is.
  boost::asio::awaitable<void> none_left() {
    auto seen = count_.subscribe();
    while (seen.borrow_and_update() != 0) (void)co_await seen.changed();
  }

 private:
  quillory_base::rt::WatchSender<std::size_t> count_;
};

}  // namespace quillory::recording
