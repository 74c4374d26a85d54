#pragma once

// The X11 screen grabbed when it changes: the server's damage reports say
// that something was drawn inside the grabbed area, the pointer is followed
// by asking where it is whenever the server reports that a pointer moved
// (and every kPointerLook besides, for a pointer a program moved, which the
// server does not report; every kPointerPoll where the server reports no
// motion at all), and a grab copies the area through a shared-memory
// segment (or, where the server cannot share memory with us, through the
// connection) with the pointer drawn in, as x11grab draws it. A grab copies
// only the rows that changed since the last one into the picture it keeps,
// and says which they were; a still screen therefore costs a few small
// round trips a second and no copy at all.
//
//   auto grab = damage_grab::DamageGrab::open(":0+1920,0", std::pair{1920u, 1080u});
//   if (!grab) use_x11grab(grab.error());
//   proc::WakeFd wake(stop);                // a stop ends a wait at once
//   while (!stop.stop_requested()) {
//     if ((*grab)->wait(Clock::now() + 1s, &wake)) encode((*grab)->grab());
//   }
//
// Errors are values: the connection is XCB's, whose errors come back as
// replies, so nothing here reaches the process's Xlib error handler.
// Thread: one thread at a time (the encoder's).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/host/hosting/changed_rows.h"
#include "base/proc/wake.h"

namespace quillory::host::damage_grab {

// An x11grab input text split into the display to open and the offset of the
// grabbed area: ":0" → (":0", 0, 0); ":0.0+1920,0" → (":0.0", 1920, 0).
struct Input {
  std::string display;
  int x = 0, y = 0;
};
// None when the offset after "+" is not two decimal numbers joined by ",".
std::optional<Input> parse_input(std::string_view text);

using changed_rows::Rows;

// One grabbed picture: 4 bytes a pixel, blue, green, red and one unused byte
// (little-endian 24-bit depth), rows `stride` bytes apart. Valid until the
// next grab or the end of the DamageGrab, which grabs into the same pixels
// again.
struct Picture {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  std::uint32_t width = 0, height = 0;
  // The rows this grab copied anew, top to bottom (all of them the first
  // time); every other row holds what the last grab left there, which is
  // still the screen: nothing was drawn there, and the pointer did not move
  // over it.
  std::span<const Rows> changed;
};

// The pointer drawn into a picture: premultiplied ARGB pixels (the form the
// server gives) placed with their hotspot on (x, y) of the picture, clipped.
void draw_pointer(std::uint8_t* data, int stride, std::uint32_t width, std::uint32_t height, const std::uint32_t* argb,
                  int cursor_w, int cursor_h, int x, int y);

class DamageGrab {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPointerLook = std::chrono::milliseconds(250);
  static constexpr auto kPointerPoll = std::chrono::milliseconds(50);

  // Opens the display of `input` (an x11grab input text) and watches the
  // area at its offset, `size` large or to the root window's edge. Errors:
  // "display `{}` cannot be opened", "the offset of `{}` is not x,y", "no
  // DAMAGE extension", "no XFIXES extension", "the screen is not 32 bits per
  // pixel", "the area lies outside the screen".
  static std::expected<std::unique_ptr<DamageGrab>, std::string> open(
      std::string_view input, std::optional<std::pair<std::uint32_t, std::uint32_t>> size);
  ~DamageGrab();
  DamageGrab(const DamageGrab&) = delete;
  DamageGrab& operator=(const DamageGrab&) = delete;

  // Waits until something in the area changed since the last grab (drawing,
  // the pointer moving over it or changing shape), `until` passed or `wake`
  // (if given) was woken; whether a change is waiting. Returns at once when
  // one already is.
  bool wait(Clock::time_point until, const quillory_base::proc::WakeFd* wake = nullptr);
  // Whether the server reports pointer motion, so that the pointer is asked
  // for only when it moved (else every kPointerPoll).
  bool follows_motion() const;
  // Whether a change is waiting, without waiting.
  bool changed() const { return changed_; }

  // Copies the area with the pointer drawn in, the rows that changed only;
  // the change is then taken. Errors: "the screen grab failed" (the screen
  // shrank under the area, or the server went away).
  std::expected<Picture, std::string> grab();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Whether pictures come through shared memory.
  bool shared_memory() const { return shm_ != nullptr; }

  struct Connection;  // the XCB objects

 private:
  DamageGrab() = default;
  void take_events();
  // Asks where the pointer is when it moved or when next_look() has come.
  void look_for_pointer();
  // When the pointer is next asked for, moved or not.
  Clock::time_point next_look() const;
  void follow_pointer();
  // The pointer as drawn into the picture: its image's place in the area
  // and its serial.
  struct Drawn {
    int x, y, w, h;
    std::uint32_t serial;
    bool operator==(const Drawn&) const = default;
    Rows rows() const { return {y, y + h}; }
  };

  std::unique_ptr<Connection> c_;
  int x_ = 0, y_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint8_t* shm_ = nullptr;  // the attached segment, width_ × height_ × 4 bytes
  std::unique_ptr<std::uint8_t[]> copy_;  // without shared memory: the last picture
  bool changed_ = true;  // the first wait reports the screen as it is
  std::optional<std::pair<int, int>> pointer_;  // where the pointer was last seen, root coordinates
  bool moved_ = false;                          // the server reported motion since the pointer was asked for
  Clock::time_point pointer_asked_;             // when it was
  bool whole_ = true;                           // the next grab copies every row: the first, or after a failure
  changed_rows::ChangedRows damaged_;           // rows of the area drawn in since the last grab
  std::optional<Drawn> drawn_;                  // the pointer in the picture, if any
  std::vector<Rows> grabbed_;                   // the last grab's rows
};

}  // namespace quillory::host::damage_grab
