#pragma once

// The app's privacy lock through the root service: while it is held the
// service grabs every local keyboard and mouse, and the person at the
// computer can end it with the service's exit chord.
//
//   auto lock = linux::client::PrivacyLock::take();   // blocks for one round trip
//   if (!lock) return report("the service cannot grab the input: " + lock.error().message());
//   if (lock->exited()) …;        // ended at the computer (the exit chord, a user switch)
//   else if (!lock->is_alive()) …; // lost: the service went away or answered otherwise
//
// A poller thread "service-privacy" owns the connection and asks `state`
// every kPollInterval. A "state" reply with alive false sets exited() and
// then clears is_alive(), so a reader that sees is_alive() false after an
// exit also sees exited() true; a failed send or read, 20 s without a reply,
// an `err` or any other reply clear is_alive() alone. Dropping the lock
// wakes a waiting poller at once (one in the middle of a request finishes
// it first), joins it and closes the connection, which frees the devices;
// nothing is sent on drop.
//
// Thread-safety: one holder; exited() and is_alive() may be read from any
// thread. The holder and the poller share only the two flags and the stop
// signal.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "base/rt/thread.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::linux::client {

// The poller's pause between two `state` requests (the service gives up after 5 s).
inline constexpr std::chrono::milliseconds kPollInterval{250};

class PrivacyLock {
 public:
  // Connects (root-owner check), sends `privacy_lock`, reads the answer.
  // Fails with the connect or send error, the read error (among them the
  // service's refusal as Other with its text, and OtherUser), Other
  // kUnexpectedAnswer for any answer but `ok`, or the OS error when no thread
  // can be started. The socket argument exists for tests.
  static std::expected<PrivacyLock, unix::IoError> take(const std::filesystem::path& socket = unix::kSocketPath);

  PrivacyLock(PrivacyLock&&) noexcept = default;
  PrivacyLock& operator=(PrivacyLock&&) noexcept = default;
  // Ends the lock: stops and joins the poller.
  ~PrivacyLock() = default;

  bool exited() const { return flags_->exited.load(); }
  bool is_alive() const { return flags_->alive.load(); }

 private:
  struct Flags {
    std::atomic<bool> alive{true};
    std::atomic<bool> exited{false};
  };
  PrivacyLock() = default;

  std::shared_ptr<Flags> flags_;
  quillory_base::rt::Thread poller_;  // last: joined before the flags go
};

}  // namespace quillory_desktop_helper::linux::client
