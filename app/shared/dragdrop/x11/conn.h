#pragma once

// One X11 connection of drag-and-drop: the default display, its root window
// and a window of its own (1×1 at (−10, −10), never mapped, watching its
// properties), which is the source window of a drop and the requestor of
// conversions. Over XCB: an X error or a dead server comes back as a value
// (nothing, 0) and never ends the process; every wait has a deadline.
//
//   auto conn = conn::Conn::open();            // null without a display
//   auto t = conn->server_time();              // 0: the current time
//   while (auto e = conn->next_event(deadline)) { ... }
//
// Thread: one thread at a time per Conn; each thread opens its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared/clipboard/os/linux.h"
#include "base/proc/wake.h"


namespace quillory::dragdrop::x11::conn {

using Event = clipboard::os::linux::Event;
using Deadline = std::chrono::steady_clock::time_point;
// The payloads a drop offers: the URI list, the copied-files text and the
// paths as plain text joined by "\n".
using Data = clipboard::os::linux::Payloads;

// How long server_time waits for its own property change.
inline constexpr std::chrono::milliseconds kTimeWait{500};
// A property is read whole, up to this many 32-bit units (64 MiB).
inline constexpr std::uint32_t kPropUnits = 16'777'216;

// A property as read: its type, format and bytes.
struct Prop {
  std::uint32_t type = 0;
  std::uint8_t format = 0;
  std::string bytes;
};

// The atoms one drop serves with: the served targets (answered with the
// matching payload), TARGETS, and which of them carry which payload.
struct Served {
  std::uint32_t targets = 0;
  std::uint32_t uri_list = 0;
  std::uint32_t gnome = 0;
  std::uint32_t plain = 0;
  std::uint32_t utf8 = 0;
  // The targets TARGETS lists before itself.
  std::vector<std::uint32_t> list() const { return {uri_list, gnome, plain, utf8}; }
};

class Conn {
 public:
  // The default display with a fresh own window; null when no display can be
  // opened.
  static std::unique_ptr<Conn> open();
  ~Conn();  // destroys the own window, closes the display
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  xcb_connection_t* c() const { return display_->conn; }
  std::uint32_t root() const;
  std::uint32_t window() const { return window_; }
  bool broken() const { return display_->broken(); }

  // The atom of `name`, made when missing; a name with a NUL byte is the
  // empty name. 0 when the connection failed.
  std::uint32_t atom(std::string_view name) const;

  // The whole property (up to kPropUnits), deleted afterwards when `del`.
  // Nothing when the read fails, gives no data or the type is None. Format 32
  // items are 4 bytes each, as the wire carries them.
  std::optional<Prop> prop(std::uint32_t window, std::uint32_t property, std::uint32_t type, bool del) const;
  // The property's 32-bit items; something only when it has `type` and
  // format 32.
  std::optional<std::vector<std::uint64_t>> prop_longs(std::uint32_t window, std::uint32_t property,
                                                       std::uint32_t type) const;

  // One client message of format 32 to `dest` (no propagation, empty event
  // mask) whose window field is `window`; flushed.
  void send_client(std::uint32_t dest, std::uint32_t window, std::uint32_t type,
                   const std::array<std::uint32_t, 5>& data) const;

  // The server's time, read off an empty append to QUILLORY_TIME on the own
  // window; 0 (the current time) when its notification does not come within
  // kTimeWait. Events meanwhile are dropped.
  std::uint32_t server_time() const;

  // The next event, waiting until `deadline`; nothing then, or at once when
  // the connection broke.
  Event next_event(Deadline deadline) const;
  // The next event, waiting as long as it takes; nothing once the stop that
  // `wake` follows is requested or the connection broke.
  Event next_event_or_stop(const quillory_base::proc::WakeFd& wake) const;

  // Answers one selection request: TARGETS with `served`'s list and itself,
  // each served target with its payload whole (format 8, the target as
  // type), anything else refused (property None); then the notification.
  void answer(const xcb_selection_request_event_t& request, const Served& served, const Data& data) const;

 private:
  Conn(std::unique_ptr<clipboard::os::linux::Display> display, std::uint32_t window)
      : display_(std::move(display)), window_(window) {}
  std::unique_ptr<clipboard::os::linux::Display> display_;
  std::uint32_t window_;
};

}  // namespace quillory::dragdrop::x11::conn
