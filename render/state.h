#pragma once

// The renderer's shared state: the one table through which the control thread
// (standard input), the decode thread and the main thread (window and
// presentation) meet. Flags and counters are single atomics read and written
// without ordering between them; the locked items are held only for a copy or
// a swap, never while calling into X, GL or the decoder, and no thread holds
// two of them at once.
//
//   RendererState& s = shared_state();
//   s.IDLE = true;                                 // control thread: `hide`
//   if (auto text = s.HINT.hint_now(mono_ms())) …  // main thread, once per turn
//
// The stop flags live beside their loops: `linux::STOP` (render/linux.h) and
// `video::STOP` (render/video.h).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "render/cursor_payload.h"

namespace quillory_render {

// Whole milliseconds since a process-wide monotonic instant that is fixed the
// first time any thread asks. Every millisecond item below uses this clock.
std::uint64_t mono_ms();

// Frames the pacer may keep: remote desktops trade one frame of latency for
// smoothness, games keep the shortest queue.
inline constexpr std::uint64_t kRemotePaceCeil = 3;
inline constexpr std::uint64_t kGamePaceCeil = 2;
// Decoded-frame queue capacity: enough to ride out one late presentation turn.
inline constexpr std::uint64_t kDefaultQcap = 3;

// How the picture fills the window (`FIT_MODE`).
enum class FitMode : std::uint8_t { Letterbox = 0, Stretch = 1, Original = 2 };

// The one overlay text (banner, toast or hint); each setter replaces the others.
struct Hint {
  std::string text;
  std::uint64_t start_ms = 0;
  float duration_s = 0;
};

// The overlay text slot `HINT`. Setters run on the control thread, `hint_now`
// on the main thread; all methods lock briefly and may be called from any thread.
class HintSlot {
 public:
  static constexpr float kBannerSeconds = 1'000'000'000.0f;  // until replaced
  static constexpr float kToastSeconds = 6.0f;
  static constexpr float kHintSeconds = 3.0f;
  static constexpr std::string_view kEngageHint = "Release: Ctrl+Alt+Z \u00b7 Quit: Ctrl+Shift+Q";
  static constexpr std::string_view kClickHint = "Click the screen to take control";

  // Trimmed text until replaced; an empty text empties the slot, whatever it holds.
  void set_banner(std::string_view text, std::uint64_t now_ms);
  // Trimmed text for 6 s; an empty text leaves the slot unchanged.
  void show_toast(std::string_view text, std::uint64_t now_ms);
  // The engage hint for the word "engage", else the click hint, for 3 s.
  void arm_hint(std::string_view word, std::uint64_t now_ms);

  struct Shown {
    std::string text;
    float opacity;  // fades out over the last half second
  };
  // The text to draw now, or nothing; a text whose time has run out is removed.
  std::optional<Shown> hint_now(std::uint64_t now_ms);
  // A copy of the slot as it is.
  std::optional<Hint> peek() const;

 private:
  mutable std::mutex mu_;
  std::optional<Hint> slot_;  // guarded by mu_
};

// A cursor position as fractions of the picture's width and height, 0..1.
struct CursorPos {
  float x = 0;
  float y = 0;
  bool operator==(const CursorPos&) const = default;
};

// The locally drawn host cursor `CURSOR`. The control thread writes, the main
// thread reads; position and image have a lock each and no method holds both.
class CursorState {
 public:
  // Shows the cursor at a position (clamped by the caller).
  void move_to(CursorPos pos);
  // Hides the cursor; the image stays.
  void hide();
  // Hides the cursor and forgets its image (before a switch of streams).
  void clear();
  // Replaces the image when `payload` (the rest of a `cursorimg` line) is
  // valid; an invalid payload changes nothing. Returns whether it replaced.
  bool load_image(std::string_view payload);

  std::optional<CursorPos> position() const;
  std::optional<CursorImage> image() const;
  // Grows with every change of the image, so the main thread rebuilds its
  // texture only when this moves.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  mutable std::mutex pos_mu_;
  std::optional<CursorPos> pos_;  // guarded by pos_mu_
  mutable std::mutex image_mu_;
  std::optional<CursorImage> image_;  // guarded by image_mu_
  std::atomic<std::uint64_t> generation_{0};
};

// A rectangle in GL window coordinates, or a picture size in (w, h).
struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// The last statistics window of the presentation.
struct FpsWindow {
  float fps = 0, mbps = 0, max_gap_ms = 0;
};

// A value behind its own mutex, copied in and out whole.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default one.
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The table. Members carry the names the renderer's documentation uses for them.
// The decoded-frame queue `MBX` is `mbx()` in render/frame_route.h.
struct RendererState {
  std::atomic<bool> IDLE{false};          // `hide`: window hidden, nothing drawn
  std::atomic<bool> RESET_VIEW{false};    // `show`: one-shot drop of the shown picture
  std::atomic<bool> PACE{true};           // frame pacing on
  std::atomic<std::uint64_t> PACE_CEIL{kGamePaceCeil};
  std::atomic<std::uint8_t> FIT_MODE{static_cast<std::uint8_t>(FitMode::Letterbox)};
  std::atomic<bool> ENGAGED_R{false};     // embedded window: hide the X pointer over the video
  std::atomic<std::uint64_t> RTT_AT_MS{0};      // last `rtt` line; 0 = never
  std::atomic<std::uint64_t> MAX_DELAY_US{0};   // demuxer delay from `maxdelay`; 0 = not set
  std::atomic<std::uint64_t> HOLD_UNTIL_MS{0};  // end of the running loss hold; 0 = none
  std::atomic<bool> REOPEN{false};
  Locked<std::optional<std::string>> REOPEN_SDP;
  std::atomic<bool> SWITCHING{false};
  std::atomic<std::uint64_t> SWITCH_DEADLINE_MS{0};
  std::atomic<std::uint64_t> LAST_FRAME_MS{0};
  std::atomic<bool> STALLED{false};
  std::atomic<std::int32_t> VID_W{0};
  std::atomic<std::int32_t> VID_H{0};
  std::atomic<std::uint64_t> VBYTES{0};
  Locked<FpsWindow> FPS;
  std::atomic<std::uint64_t> QCAP{kDefaultQcap};
  Locked<Rect> VIDEO_RECT;
  Locked<Rect> VIDEO_SRC;
  HintSlot HINT;
  CursorState CURSOR;
};

// The process's one table. Never destroyed: the renderer's threads are joined
// before main returns, and code that runs during exit may still use it.
RendererState& shared_state();

}  // namespace quillory_render
