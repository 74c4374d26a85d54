#pragma once

// The far end of a media forwarder in the tests and benchmarks of its users
// (the app's host and the service's host): a send that records the frames it
// is given, or fails on demand, the RTP sequence number of such a frame, and
// the benchmarks' RTP packet.
//
//   auto cap = std::make_shared<test_support::CapturedFrames>();
//   Send send = [cap](Frame f) { return test_support::capture_send(cap, std::move(f)); };
//   ... EXPECT_EQ(cap->seqs(), (std::vector<std::uint16_t>{1, 2}));
//
// Thread-safety: CapturedFrames' members under its mutex, from any thread.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/connection/error.h"
#include "core/service/media/forward.h"
#include "proto/wire.h"

namespace quillory_core::service::media::test_support {

using forward::Frame;
using forward::SendResult;

// The RTP sequence number of a media frame (its kind byte, then the packet).
inline std::uint16_t frame_seq(const Frame& f) { return quillory_proto::wire::get_be16(&f[3]); }

// The frames a forwarder sent, in order; sends fail once `fail` is set.
struct CapturedFrames {
  std::mutex mu;
  std::vector<Frame> frames;  // guarded by mu
  bool fail = false;          // guarded by mu

  std::size_t size() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::vector<Frame> copy() {
    std::lock_guard lock(mu);
    return frames;
  }
  // The frames of kind byte `kind`.
  std::vector<Frame> of_kind(std::uint8_t kind) {
    std::vector<Frame> out;
    for (auto& f : copy())
      if (!f.empty() && f[0] == kind) out.push_back(f);
    return out;
  }
  // The sequence numbers of the frames from index `from` on.
  std::vector<std::uint16_t> seqs(std::size_t from = 0) {
    std::vector<std::uint16_t> out;
    auto all = copy();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(frame_seq(all[i]));
    return out;
  }
};

// A forwarder's send into `cap`: fails as a broken direct path while
// `cap->fail` is set, else records `f`.
inline boost::asio::awaitable<SendResult> capture_send(std::shared_ptr<CapturedFrames> cap, Frame f) {
  std::lock_guard lock(cap->mu);
  if (cap->fail)
    co_return std::unexpected(connection::ConnError::of(connection::ConnErrorKind::DirectFailed));
  cap->frames.push_back(std::move(f));
  co_return SendResult{};
}

// The benchmarks' packet: 1200 bytes of RTP version 2 with the video payload
// type and sequence number `seq`, the rest filler.
inline constexpr std::size_t kBenchPacket = 1200;
inline std::vector<std::uint8_t> bench_rtp(std::uint16_t seq) {
  std::vector<std::uint8_t> p(kBenchPacket, 0x5A);
  p[0] = 0x80;
  p[1] = forward::kVideoPayloadType;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  return p;
}

}  // namespace quillory_core::service::media::test_support
