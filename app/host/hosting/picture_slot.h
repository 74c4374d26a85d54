#pragma once

// The hand-off from a capture thread to an encoder thread, one picture deep:
// a picture put while the last one still waits replaces it (the older is
// dropped, never queued), so the encoder always takes the newest screen and a
// slow encode never builds a backlog. Three buffers circulate and none is
// ever written while the other side reads it: the encoder's (kept, so a still
// screen can be encoded again from it), the waiting one, and the one the
// capture converts the next picture into.
//
//   PictureSlot<AVFrame> slot({a, b, c});
//   // capture thread:
//   convert_into(slot.writable());
//   slot.put(grabbed, converted);
//   slot.end();                              // when the capture stops
//   // encoder thread:
//   auto got = slot.take(now + 50ms);
//   if (got.frame) encode(got.frame);        // the encoder's until its next take()
//   else if (got.ended) stop();
//
// Thread-safety: writable(), put() and end() from the capture thread alone,
// take() from the encoder thread alone, take_dropped() from either, nudge()
// from any thread; mu_ is a leaf lock held for a step, never while a picture
// is written or encoded.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace quillory::host::picture_slot {

template <class Picture>
class PictureSlot {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBuffers = 3;

  struct Taken {
    Picture* frame = nullptr;  // none: nothing came before the deadline, or the capture has ended
    Clock::time_point grabbed, converted;
    bool ended = false;  // the capture has ended and nothing waits: nothing more comes
  };

  // The three buffers, distinct and not null; owned by the caller, who
  // keeps them beyond the slot.
  explicit PictureSlot(const std::array<Picture*, kBuffers>& buffers) : buffers_(buffers) {}
  PictureSlot(const PictureSlot&) = delete;
  PictureSlot& operator=(const PictureSlot&) = delete;

  // The buffer the next picture is converted into; the capture's alone
  // until its put(). (writing_ changes in put() only, on the same thread.)
  Picture* writable() const { return at(writing_); }

  // The converted picture, with its grab and conversion instants, waits for
  // the encoder in place of any older one.
  void put(Clock::time_point grabbed, Clock::time_point converted) {
    std::lock_guard lock(mu_);
    const int older = std::exchange(waiting_, writing_);
    times_ = {grabbed, converted};
    if (older >= 0) {
      writing_ = older;
      ++dropped_;
    } else {
      writing_ = unused();
    }
    changed_.notify_one();
  }

  // No picture comes any more; take() says so once the waiting one is taken.
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_one();
  }

  // Ends the encoder's current or next wait in take() without a picture, so
  // that it looks at its commands; from any thread.
  void nudge() {
    std::lock_guard lock(mu_);
    nudged_ = true;
    changed_.notify_one();
  }

  // The waiting picture, as soon as there is one or the capture has ended,
  // at the latest at `until` or at a nudge(). The buffer taken is the
  // encoder's until its next take(); the one it held before goes back to the
  // capture.
  Taken take(Clock::time_point until) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, until, [&] { return waiting_ >= 0 || ended_ || nudged_; });
    nudged_ = false;
    if (waiting_ < 0) return Taken{.ended = ended_};
    encoding_ = std::exchange(waiting_, -1);
    return Taken{.frame = at(encoding_), .grabbed = times_.first, .converted = times_.second};
  }

  // Pictures replaced before the encoder took them, since the last call.
  std::uint64_t take_dropped() {
    std::lock_guard lock(mu_);
    return std::exchange(dropped_, 0);
  }

 private:
  // The buffer the encoder neither holds nor waits for; with three there is
  // always one.
  int unused() const {
    int i = 0;
    while (i == encoding_ || i == waiting_) ++i;
    return i;
  }
  Picture* at(int i) const { return buffers_[static_cast<std::size_t>(i)]; }

  const std::array<Picture*, kBuffers> buffers_;
  std::mutex mu_;
  std::condition_variable changed_;
  int writing_ = 0;    // the capture's; changed by the capture thread only, under mu_
  int waiting_ = -1;   // guarded by mu_: the picture put and not yet taken
  int encoding_ = -1;  // guarded by mu_: the encoder's last taken
  std::pair<Clock::time_point, Clock::time_point> times_;  // guarded by mu_: the waiting picture's
  std::uint64_t dropped_ = 0;                              // guarded by mu_
  bool ended_ = false;                                     // guarded by mu_
  bool nudged_ = false;                                    // guarded by mu_
};

}  // namespace quillory::host::picture_slot
