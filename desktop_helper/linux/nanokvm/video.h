#pragma once

// The video of a served session on the board: the board's hardware encoder
// already gives H.264 on its web API's stream, so each access unit goes on
// as RTP to the host's video intake on 127.0.0.1, and the board's encoder
// is kept at constant bitrate with the bitrate and frame rate the host asks
// for.
//
//   auto [wish_tx, wish_rx] = rt::Watch<nanokvm::Want>::make({.kbps = 6000, .fps = 60, .port = port});
//   runtime.block_on(nanokvm::video(board, std::move(wish_rx)));   // until wish_tx is dropped
//
// video() opens the stream again at once when it ends or stays silent for
// kSilence, and after kFirstBackoff doubling to kMaxBackoff when it cannot
// be opened (a new wish ends a wait early). Nothing is sent before the
// stream's first key frame, nor to a new port before the next one. The RTP
// sender (its SSRC and sequence) lasts as long as the port does, across
// reconnections. A wish that the board refused is not sent again until it
// changes; the board is never asked for a key frame.
//
// Thread-safety: video() runs alone on its "kvm-video" thread's runtime; it
// shares only the client (which may be used from any thread) and the watch
// channel, read under the channel's own lock.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "desktop_helper/linux/nanokvm/local.h"

namespace quillory_desktop_helper::linux::nanokvm {

// What the host asks of one capturer's video; 0 states no wish.
struct Want {
  std::uint32_t kbps = 0;
  std::uint32_t fps = 0;
  std::uint16_t port = 0;  // the host's video intake on 127.0.0.1
  bool operator==(const Want&) const = default;
};

// The values last handed to the board; never reset.
struct Applied {
  std::uint32_t kbps = 0;
  std::uint32_t fps = 0;
};

// The board's encoder accepts bitrates in this range (its quality value is
// the bitrate in kbps) and frame rates up to kMaxFps.
inline constexpr std::uint32_t kMinQuality = 1000, kMaxQuality = 20000;
inline constexpr std::uint32_t kMaxFps = 120;
// A stream that gives no access unit for this long is taken as dead.
inline constexpr std::chrono::seconds kSilence{5};
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{15};

inline constexpr const char kRateControlPath[] = "/api/stream/rate-control";
inline constexpr const char kQualityPath[] = "/api/stream/quality";
inline constexpr const char kFpsPath[] = "/api/stream/fps";

// The board's microsecond time stamp on the 90 kHz RTP clock, low 32 bits.
std::uint32_t rtp_time(std::uint64_t timestamp_us);

// Sends the wished bitrate, then the wished frame rate, each only when it is
// not 0 and differs from `applied`; either counts as applied whether the
// board took it or not (a refusal is logged).
boost::asio::awaitable<void> apply(local::Local& board, Want wish, Applied& applied);

// Forwards the board's stream until the sending end of `wishes` is gone.
boost::asio::awaitable<void> video(std::shared_ptr<local::Local> board,
                                   quillory_base::rt::WatchReceiver<Want> wishes,
                                   quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory_desktop_helper::linux::nanokvm
