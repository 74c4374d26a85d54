#include "desktop_helper/linux/nanokvm/video.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "desktop_helper/linux/nanokvm/internal/log.h"
#include "base/rt/channel.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "capture/rtp.h"

namespace quillory_desktop_helper::linux::nanokvm {

using quillory_capture::rtp::RtpSender;

using internal::logger;

namespace {

sockaddr_storage loopback(std::uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

struct Output {
  std::uint16_t port = 0;
  RtpSender sender;
};

// What video() keeps across reconnections of the board's stream.
struct Forward {
  local::Local& board;
  rt::WatchReceiver<Want>& wishes;
  rt::Clock& clock;
  Applied applied;
  Want wish;
  std::optional<Output> out;
  bool synced = false;  // of the open stream

  void unit(const local::AccessUnit& unit);
};

void Forward::unit(const local::AccessUnit& unit) {
  if (unit.key) synced = true;
  if (!synced) return;
  const std::uint16_t port = wishes.borrow().port;
  if (!out || out->port != port) {
    auto made = RtpSender::create(loopback(port));
    if (!made) {
      logger()->warn("kvm: no RTP socket error={}", made.error().message());
      return;
    }
    out.reset();
    out.emplace(Output{port, std::move(*made)});
    // A new destination starts with a key frame.
    if (!unit.key) {
      synced = false;
      return;
    }
  }
  if (auto sent = out->sender.send_access_unit(unit.data, rtp_time(unit.timestamp_us)); !sent)
    logger()->debug("kvm: an RTP send failed error={}", sent.error().message());
}

// A request body of one member.
json::Value one(const char* key, json::Value value) {
  json::Value body = json::Value::object();
  body[key] = std::move(value);
  return body;
}

enum class Ended { Again, Gone };

// Hands the stream's access units to `tx` until the stream ends, then
// closes the channel and waits to be cancelled.
boost::asio::awaitable<void> read_units(local::Stream& stream, rt::Sender<local::AccessUnit> tx) {
  while (auto unit = co_await local::next_frame(stream)) {
    if (!co_await tx.send(std::move(*unit))) break;
  }
  { auto closing = std::move(tx); }
  rt::Notify never;
  co_await never.notified();
}

// Forwards what `units` brings and applies new wishes, until the stream
// ends or falls silent (Again) or the capturer is gone (Gone).
boost::asio::awaitable<void> forward_units(Forward& f, rt::Receiver<local::AccessUnit>& units, Ended& ended) {
  for (;;) {
    const std::array<rt::Ready, 2> sources{rt::Ready(units), rt::Ready(f.wishes)};
    auto which = co_await rt::first_ready(sources, f.clock, f.clock.now() + kSilence);
    if (which == std::optional<std::size_t>(1)) {
      if (!co_await f.wishes.changed()) {
        ended = Ended::Gone;
        co_return;
      }
      f.wish = f.wishes.borrow_and_update();
      co_await apply(f.board, f.wish, f.applied);
      continue;
    }
    std::optional<local::AccessUnit> unit;
    if (which) {
      if (auto got = units.try_recv()) unit = std::move(*got);
    }
    if (!unit) {
      logger()->info("kvm: the H.264 stream stopped; open it again");
      ended = Ended::Again;
      co_return;
    }
    f.unit(*unit);
  }
}

boost::asio::awaitable<Ended> stream(Forward& f, local::Stream stream) {
  f.synced = false;
  auto [tx, rx] = rt::Channel<local::AccessUnit>::bounded(1);
  Ended ended = Ended::Again;
  std::vector<boost::asio::awaitable<void>> ops;
  ops.push_back(read_units(stream, std::move(tx)));
  ops.push_back(forward_units(f, rx, ended));
  co_await rt::first_of(std::move(ops));
  co_return ended;
}

// Waits `backoff` or until the wish changes; false once the capturer is gone.
boost::asio::awaitable<bool> wait_backoff(Forward& f, rt::Clock::duration backoff) {
  const std::array<rt::Ready, 1> sources{rt::Ready(f.wishes)};
  auto which = co_await rt::first_ready(sources, f.clock, f.clock.now() + backoff);
  if (!which) co_return true;
  co_return co_await f.wishes.changed();
}

}  // namespace

std::uint32_t rtp_time(std::uint64_t timestamp_us) {
  // µs × 9 / 100 without the product overflowing.
  const std::uint64_t ticks = (timestamp_us / 100) * 9 + (timestamp_us % 100) * 9 / 100;
  return static_cast<std::uint32_t>(ticks);
}

boost::asio::awaitable<void> apply(local::Local& board, Want wish, Applied& applied) {
  if (wish.kbps != 0 && wish.kbps != applied.kbps) {
    const std::uint32_t quality = std::clamp(wish.kbps, kMinQuality, kMaxQuality);
    if (auto r = co_await board.post(kQualityPath, one("quality", quality)); r)
      logger()->info("kvm: the bitrate changed kbps={}", wish.kbps);
    else
      logger()->warn("kvm: cannot set the bitrate error={}", r.error());
    applied.kbps = wish.kbps;
  }
  if (wish.fps != 0 && wish.fps != applied.fps) {
    const std::uint32_t fps = std::min(wish.fps, kMaxFps);
    if (auto r = co_await board.post(kFpsPath, one("fps", fps)); r)
      logger()->info("kvm: the frame rate changed fps={}", wish.fps);
    else
      logger()->warn("kvm: cannot set the frame rate error={}", r.error());
    applied.fps = wish.fps;
  }
}

boost::asio::awaitable<void> video(std::shared_ptr<local::Local> board, rt::WatchReceiver<Want> wishes,
                                   rt::Clock& clock) {
  Forward f{*board, wishes, clock, {}, {}, {}, false};
  rt::Clock::duration backoff = kFirstBackoff;
  for (;;) {
    f.wish = wishes.borrow_and_update();
    if (auto r = co_await board->post(kRateControlPath, one("mode", "cbr")); !r)
      logger()->warn("kvm: cannot set the rate control error={}", r.error());
    co_await apply(*board, f.wish, f.applied);
    auto opened = co_await board->h264();
    if (!opened) {
      logger()->warn("kvm: no H.264 stream error={}", opened.error());
      if (!co_await wait_backoff(f, backoff)) break;
      backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    logger()->info("kvm: the H.264 stream of the NanoKVM is open");
    backoff = kFirstBackoff;
    if (co_await stream(f, std::move(*opened)) == Ended::Gone) break;
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm
