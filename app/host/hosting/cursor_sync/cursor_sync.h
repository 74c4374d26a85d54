#pragma once

// When the cursor side channel sends: positions on change and as a 250 ms
// keep-alive, shapes when the cursor serial changes (encoded again 100 and
// 400 ms later, sent again 150 and 600 ms later), once a second re-encoded
// and every 3 s re-sent. Messages are offered to the session's bounded data
// channel without waiting; a dropped message is tried again later.
//
//   CursorPosition pos;
//   pos.publish(tx, std::pair{0.5f, 0.25f}, clock.now());
//   ShapeSync shape;
//   shape.tick(tx, clock.now(), serial, image ? &*image : nullptr, encode);
//
// Both states belong to the cursor thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::host::cursor_sync {

namespace wire = quillory_core::service::wire;
using DataTx = quillory_base::rt::Sender<wire::DataMsg>;
using Instant = quillory_base::rt::Clock::time_point;

inline constexpr float kMoveEpsilon = 1e-5f;
inline constexpr auto kPositionKeepAlive = std::chrono::milliseconds(250);
inline constexpr std::array kReencodeAfter = {std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
inline constexpr std::array kResendAfter = {std::chrono::milliseconds(150), std::chrono::milliseconds(600)};
inline constexpr auto kReencodeEvery = std::chrono::seconds(1);
inline constexpr auto kShapeKeepAlive = std::chrono::seconds(3);

class CursorPosition {
 public:
  // Sends CursorPos (a position) or CursorHidden (none) when it changed
  // (visibility, or an axis by more than kMoveEpsilon) or kPositionKeepAlive
  // passed since the last publication. Only a queued message counts as published.
  void publish(DataTx& tx, std::optional<std::pair<float, float>> position, Instant now);

 private:
  bool published_ = false;
  std::optional<std::pair<float, float>> last_;  // none: hidden
  std::optional<Instant> at_;
};

// The shape encoder: an image to CursorShape, or none.
template <class Image>
using Encode = std::function<std::optional<wire::data::CursorShape>(const Image&)>;

class ShapeSync {
 public:
  // One pass while the pointer is inside: `image` may be null (none read).
  template <class Image>
  void tick(DataTx& tx, Instant now, std::uint64_t serial, const Image* image, const Encode<Image>& encode) {
    if (due_encode(now, serial)) {
      last_encode_ = now;
      std::optional<wire::data::CursorShape> made;
      if (image) made = encode(*image);
      stored(made, now);
    }
    send(tx, now);
  }

  bool pending() const { return pending_; }

 private:
  bool due_encode(Instant now, std::uint64_t serial);
  void stored(std::optional<wire::data::CursorShape> made, Instant now);
  void send(DataTx& tx, Instant now);

  std::optional<std::uint64_t> serial_;
  std::vector<Instant> reencode_;
  std::vector<Instant> resend_;
  std::optional<wire::data::CursorShape> shape_;
  std::optional<Instant> last_encode_;
  std::optional<Instant> last_send_;
  bool missing_ = false;
  bool pending_ = false;
};

}  // namespace quillory::host::cursor_sync
