#pragma once

// The active seat as a fact the daemon watches, not one a client's request
// asks for. A SeatWatch follows the seat file (kSeatFile) through inotify on
// its folder; every connection registers the user it was admitted for, and
// once the file names another user or none, each connection of a user who no
// longer holds the seat is lost: a read it is blocked in returns at once, its
// loop answers `err` "other_user" and ends, and kSeatLossAnswer later its
// socket is shut both ways, so that a write blocked by a peer that does not
// read ends too. Whatever the client sends or does not send, its connection
// ends within kSeatLossLimit of the change.
//
//   auto seats = unix::SeatWatch::start();              // the daemon, before it serves
//   const unix::SeatHold held = (*seats)->hold(conn, client.peer().uid);
//   auto request = held.next(conn, client, timeout);    // OtherUser once the seat is lost
//   if (held.lost()) return held.refuse(conn);          // before work the loop does unasked
//
// A change is seen when the file is closed after a write, renamed over or
// removed (not at each write, so a rewrite in place is read whole); while its
// folder does not exist, or no inotify watch can be had, the file is read
// every kSeatRearm instead.
//
// Threads: the watch runs the thread "service-seat" until it is dropped.
// hold() and the members of SeatHold may be called from any thread; a
// SeatHold belongs to its connection's thread and must be dropped before the
// connection's descriptor is closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "base/rt/thread.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/admission.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::unix {

// The longest a connection of a user who lost the seat goes on after the
// seat file changed while its loop waits on the connection: the time the
// watch may take to see the change, then kSeatLossAnswer, then what the loop
// takes to drop its devices or capture. Work a loop is busy with first (a
// capture's start-up probes, the settling of new input devices) is finished,
// and nothing is served after it.
inline constexpr std::chrono::milliseconds kSeatLossLimit{250};
// The time a lost connection has to write its `err` "other_user" and end
// before its socket is shut both ways.
inline constexpr std::chrono::milliseconds kSeatLossAnswer{100};
// How often the seat file is read while it cannot be watched.
inline constexpr std::chrono::milliseconds kSeatRearm{100};
static_assert(kSeatRearm + kSeatLossAnswer < kSeatLossLimit,
              "a lost connection needs time to end after its socket is shut");

namespace seat_internal {
struct Registry;
struct Entry;
}  // namespace seat_internal

// One connection as the watch follows it.
class SeatHold {
 public:
  // A connection no watch follows (a socket pair of this process, a loop on
  // its own in a test): never lost.
  SeatHold() = default;
  SeatHold(SeatHold&& other) noexcept = default;
  SeatHold& operator=(SeatHold&&) = delete;
  // Ends the following; the connection's descriptor may be closed after.
  ~SeatHold();

  // Whether the seat file has named another user than the connection's, or
  // none, since the connection was registered.
  bool lost() const;
  // Writes `err` "other_user" (a failed write is ignored) and returns the
  // OtherUser error that ends the connection.
  std::expected<void, IoError> refuse(const Stream& conn) const;
  // The next request as client.next(conn, timeout) reads it, except that
  // once the connection is lost, before the read or after it and whatever
  // the read gave, nothing is served: refuse(conn)'s result instead.
  std::expected<protocol::Request, IoError> next(const Stream& conn, const AdmittedPeer& client,
                                                 std::chrono::milliseconds timeout) const;

 private:
  friend class SeatWatch;
  SeatHold(std::shared_ptr<seat_internal::Registry> registry, std::shared_ptr<seat_internal::Entry> entry)
      : registry_(std::move(registry)), entry_(std::move(entry)) {}
  std::shared_ptr<seat_internal::Registry> registry_;
  std::shared_ptr<seat_internal::Entry> entry_;
};

class SeatWatch {
 public:
  // Reads `seat_file` and starts following it (its folder may come later).
  // Fails with the OS error when no inotify instance, event descriptor or
  // thread can be had.
  static std::expected<std::unique_ptr<SeatWatch>, IoError> start(
      std::filesystem::path seat_file = kSeatFile);
  SeatWatch(const SeatWatch&) = delete;
  SeatWatch& operator=(const SeatWatch&) = delete;
  // Stops and joins the thread; holds still registered are not lost by it.
  ~SeatWatch();

  // Registers `conn`, admitted for `uid`. The seat file is read again here,
  // so a change that came between admission and this call is not missed:
  // the hold is lost at once when the file does not name `uid` now.
  SeatHold hold(const Stream& conn, std::uint32_t uid);

 private:
  explicit SeatWatch(std::shared_ptr<seat_internal::Registry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<seat_internal::Registry> registry_;
  quillory_base::rt::Thread thread_;
};

}  // namespace quillory_desktop_helper::unix
