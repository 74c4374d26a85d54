// Many streams echoing a lot of data through one mux, with a slow reader on
// the far side: every byte must come back exactly, and nothing may deadlock.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "proto/tunnel/test_support.h"
#include "proto/tunnel/mux.h"

namespace quillory_proto::tunnel::mux {
namespace {

using namespace std::chrono_literals;
using test_support::Link;
using test_support::TestPeer;

// Each stream carries 8 MiB, many times its window, so credit has to cycle.
// The sanitizer builds move less, to stay within a few seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kBytesPerStream = kWindow + 4 * kMaxPayload;
#else
constexpr std::size_t kBytesPerStream = 8 * 1024 * 1024;
#endif
constexpr uint32_t kStreams = 256;
constexpr std::size_t kPatternSize = 65521;  // prime, so streams and blocks do not line up with it

// Random bytes, twice over, so that any kMaxPayload-long slice starting in
// the first copy is contiguous.
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    std::mt19937 rng(42);
    std::vector<uint8_t> v(2 * kPatternSize);
    for (std::size_t i = 0; i < kPatternSize; ++i) v[i] = v[i + kPatternSize] = static_cast<uint8_t>(rng());
    return v;
  }();
  return p;
}

std::span<const uint8_t> slice(uint32_t id, std::size_t offset, std::size_t n) {
  return std::span<const uint8_t>(pattern()).subspan((offset + id * 7919u) % kPatternSize, n);
}

// What the echo's tasks share. Every task holds it, so a run cut short by its
// timeout cannot free the mux or the peer under a task still unwinding.
struct Echo {
  Echo(Mux m, rt::Sender<FrameBytes> to_device) : mux(std::move(m)), peer(std::move(to_device)) {}
  Mux mux;
  TestPeer peer;
};
using StreamPtr = std::shared_ptr<TestPeer::PeerStream>;

boost::asio::awaitable<bool> write_stream(std::shared_ptr<Echo> echo, StreamPtr s) {
  TestPeer& peer = echo->peer;
  for (std::size_t off = 0; off < kBytesPerStream; off += kMaxPayload) {
    const bool sent = static_cast<bool>(co_await peer.send(*s, slice(s->id, off, std::min(kMaxPayload, kBytesPerStream - off))));  // a co_await inside an if condition miscompiles on g++ 12
    if (!sent) co_return false;
  }
  co_return co_await peer.close(*s);
}

// Checks every echoed byte; pauses now and then so the device runs out of window.
boost::asio::awaitable<std::size_t> read_stream(std::shared_ptr<Echo> echo, StreamPtr s) {
  std::size_t got = 0;
  std::size_t blocks = 0;
  while (auto f = co_await echo->peer.recv(*s)) {
    const std::size_t n = f->size() - kHeaderSize;
    if (got + n > kBytesPerStream || std::memcmp(f->data() + kHeaderSize, slice(s->id, got, n).data(), n) != 0) {
      co_return 0;
    }
    got += n;
    if (++blocks % 16 == 0) co_await rt::sleep_for(1ms);
  }
  co_return got;
}

boost::asio::awaitable<void> carry(std::shared_ptr<Echo> echo, rt::Receiver<FrameBytes> from_peer, Outbox outbox,
                                   rt::Sender<FrameBytes> to_peer) {
  co_await test_support::run_echo_carrier(echo->mux, std::move(from_peer), std::move(outbox), std::move(to_peer));
}

boost::asio::awaitable<void> dispatch_frames(std::shared_ptr<Echo> echo, rt::Receiver<FrameBytes> from_device) {
  co_await echo->peer.dispatch(std::move(from_device));
}

boost::asio::awaitable<bool> run_stress(rt::Clock& clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  Link link = Link::make();
  auto [mux, outbox] = Mux::create(ex, clock, true, kCarrierMaxStreams);
  auto echo = std::make_shared<Echo>(std::move(mux), std::move(link.to_device_tx));
  auto carrier = rt::spawn(ex, carry(echo, std::move(link.to_device_rx), std::move(outbox), std::move(link.to_peer_tx)),
                           "carrier");
  auto dispatch = rt::spawn(ex, dispatch_frames(echo, std::move(link.to_peer_rx)), "dispatch");
  TestPeer& peer = echo->peer;

  std::vector<StreamPtr> streams;
  std::vector<rt::Task<bool>> writers;
  std::vector<rt::Task<std::size_t>> readers;
  for (uint32_t id = 1; id <= kStreams; ++id) {
    streams.push_back(co_await peer.open(id));
    writers.push_back(rt::spawn(ex, write_stream(echo, streams.back()), "writer"));
    readers.push_back(rt::spawn(ex, read_stream(echo, streams.back()), "reader"));
  }
  for (uint32_t i = 0; i < kStreams; ++i) {
    auto wrote = co_await writers[i].join();
    EXPECT_TRUE(wrote && *wrote) << "stream " << i + 1;
    auto got = co_await readers[i].join();
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(*got, kBytesPerStream) << "stream " << i + 1;
    }
    EXPECT_EQ(streams[i]->reset_code.load(), -1) << "stream " << i + 1;
    EXPECT_TRUE(streams[i]->accepted.load());
  }
  peer.hang_up();
  co_await carrier.join();
  co_await dispatch.join();
  co_return true;
}

class MuxStress : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Runtimes, MuxStress, ::testing::Values(1, 4),
                         [](const auto& info) { return info.param == 1 ? "OneThread" : "MultiThread"; });

TEST_P(MuxStress, ManyStreamsEchoExactBytesWithASlowReader) {
  rt::ManualClock clock;  // the shutdown linger never fires here
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = GetParam()});
  auto outcome = runtime.block_on(rt::timeout(rt::system_clock(), 100s, run_stress(clock)));
  EXPECT_TRUE(outcome.has_value()) << "deadlock: the echo did not finish";
}

// Streams torn down from the test thread while their tasks run on two
// workers, each round in another order: the owner drops its streams, closes
// the mux, the peer resets some, or the mux goes first. Every stream's
// receiving task is waiting in a pipe write when it is stopped. Each round
// ends with no live stream and only well-formed frames queued; the sanitizer
// builds check that no task touches memory that another has freed.
TEST(MuxTeardown, StreamsStoppedWhileTheirTasksRunOnTwoWorkers) {
  constexpr int kRounds = 1000;
  constexpr uint32_t kStreamsPerRound = 8;
  // More than a stream's pipe holds, within its window.
  constexpr std::size_t kFramesPerStream = kPipeCapacity / kMaxPayload + 2;
  static_assert(kFramesPerStream * kMaxPayload <= kWindow);
  rt::ManualClock clock;
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .name = "teardown"});
  const std::vector<uint8_t> payload(kMaxPayload, 0x5a);
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    auto [mux, out] = Mux::create(runtime.executor(), clock, true, kStreamsPerRound);
    std::vector<Incoming> held;
    std::vector<Stream> streams;
    for (uint32_t id = 1; id <= kStreamsPerRound; ++id) {
      auto in = mux.on_frame(Frame{frame::Open{id, TargetId{}}}.encode());
      ASSERT_TRUE(in) << "round " << round << " stream " << id;
      for (std::size_t k = 0; k < kFramesPerStream; ++k) mux.on_frame(Frame{frame::Data{id, payload}}.encode());
      if (id % 2 == 1) {
        streams.push_back(std::move(*in).accept());
      } else {
        held.push_back(std::move(*in));
      }
    }
    bool mux_kept = true;
    switch (rng() % 4) {
      case 0:
        streams.clear();
        held.clear();
        break;
      case 1:
        mux.close();
        break;
      case 2:
        for (uint32_t id = 1; id <= kStreamsPerRound; id += 3) mux.on_frame(Frame{frame::Reset{id, 0}}.encode());
        break;
      default: {
        Mux gone = std::move(mux);
        mux_kept = false;
        break;
      }
    }
    streams.clear();
    held.clear();
    if (mux_kept) {
      ASSERT_EQ(mux.stream_count(), 0u) << "round " << round;
    }
    while (auto f = out.control.try_recv()) ASSERT_TRUE(Frame::decode(*f)) << "round " << round;
    while (auto f = out.data.try_recv()) ASSERT_TRUE(Frame::decode(*f)) << "round " << round;
  }
}

}  // namespace
}  // namespace quillory_proto::tunnel::mux
