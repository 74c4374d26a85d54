#include "proto/tunnel/mux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "proto/tunnel/pipe.h"
#include "proto/wire.h"

namespace quillory_proto::tunnel::mux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes open_frame(uint32_t id, uint8_t target = 0) {
  TargetId t;
  t.fill(target);
  return Frame{frame::Open{id, t}}.encode();
}
Bytes data_frame(uint32_t id, std::size_t n, uint8_t fill = 0x42) {
  Bytes p(n, fill);
  return Frame{frame::Data{id, p}}.encode();
}
Bytes credit_frame(uint32_t id, uint32_t n) { return Frame{frame::Credit{id, n}}.encode(); }
Bytes close_frame(uint32_t id) { return Frame{frame::Close{id}}.encode(); }
Bytes reset_frame(uint32_t id, uint8_t code) { return Frame{frame::Reset{id, code}}.encode(); }
Bytes accept_frame(uint32_t id) { return Frame{frame::Accept{id}}.encode(); }

// Frames the mux queues from its own tasks arrive a little later; poll for them
// with a generous real-time limit (a limit, not a timing assertion).
std::optional<Bytes> next(rt::Receiver<FrameBytes>& rx, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = rx.try_recv();
    if (r) return std::move(*r);
    if (r.error() == rt::TryRecvError::Closed || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

// True when nothing arrives on `rx` within a short settling time.
bool quiet(rt::Receiver<FrameBytes>& rx) {
  std::this_thread::sleep_for(30ms);
  return rx.size() == 0;
}

boost::asio::awaitable<Bytes> read_exactly(Stream& s, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(std::as_writable_bytes(std::span<uint8_t>(out).subspan(got)));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  co_return out;
}

// What `s` (a mux stream or a pipe end) yields until it ends or fails.
template <class S>
boost::asio::awaitable<Bytes> read_to_end(S& s) {
  Bytes out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await s.read_some(buf);
    if (!r) co_return out;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *r);
  }
}

// Writes all of `data` to `s` (a mux stream or a pipe end); false when that failed.
template <class S>
boost::asio::awaitable<bool> write(S& s, Bytes data) {
  auto r = co_await s.write_all(std::as_bytes(std::span<const uint8_t>(data)));
  co_return r.has_value();
}

class MuxTest : public ::testing::TestWithParam<std::size_t> {
 public:
  template <class T>
  T block(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

 protected:
  MuxTest() : runtime_(rt::RuntimeOptions{.worker_threads = GetParam()}) { make(); }

  void make(bool accept = true, std::size_t max = kCarrierMaxStreams) {
    auto [m, o] = Mux::create(runtime_.executor(), clock_, accept, max);
    mux_.emplace(std::move(m));
    out_ = std::move(o);
  }
  Incoming open(uint32_t id) {
    auto in = mux_->on_frame(open_frame(id));
    if (!in) ADD_FAILURE() << "open " << id << " gave no Incoming";
    return std::move(*in);
  }
  Stream open_accepted(uint32_t id) {
    Stream s = open(id).accept();
    EXPECT_EQ(next(out_.control), accept_frame(id));
    return s;
  }

  rt::ManualClock clock_;  // outlives the runtime: sleepers are cancelled with it
  rt::Runtime runtime_;
  std::optional<Mux> mux_;
  Outbox out_;
};

INSTANTIATE_TEST_SUITE_P(Runtimes, MuxTest, ::testing::Values(1, 4),
                         [](const auto& info) { return info.param == 1 ? "OneThread" : "MultiThread"; });

TEST_P(MuxTest, OpenHandsOutTargetAndAcceptQueuesAccept) {
  auto in = mux_->on_frame(open_frame(7, 0xAB));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->target_id()[0], 0xAB);
  EXPECT_EQ(in->id(), 7u);
  Stream s = std::move(*in).accept();
  EXPECT_EQ(next(out_.control), accept_frame(7));
  EXPECT_EQ(mux_->stream_count(), 1u);
}

TEST_P(MuxTest, MalformedAndUnknownFramesAreIgnored) {
  Stream live = open_accepted(1);
  Bytes too_long = data_frame(1, kMaxPayload);
  too_long.push_back(0);
  const Bytes cases[] = {
      {0x02, 0, 0, 0},                     // 4 bytes
      too_long,                            // 16390 bytes
      {0x00, 0, 0, 0, 1},                  // type 0
      {0x07, 0, 0, 0, 1},                  // type 7
      {0x02, 0, 0, 0, 1, 0},               // Accept with payload
      {0x04, 0, 0, 0, 1, 0, 1, 0},         // Credit of 3 bytes
      {0x04, 0, 0, 0, 1, 0, 1, 0, 0, 0},   // Credit of 5 bytes
      {0x06, 0, 0, 0, 1},                  // Reset without code
      {0x03, 0, 0, 0, 1},                  // Data without payload
      Bytes(20, 0x01),                     // Open with 15 payload bytes
      [] { Bytes b = open_frame(2); b.push_back(0); return b; }(),  // Open with 17
      accept_frame(1),                     // Accept: nothing waits for one
      data_frame(99, 10),                  // unknown ids
      credit_frame(99, 10),
      close_frame(99),
      reset_frame(99, 3),
  };
  for (const auto& c : cases) EXPECT_FALSE(mux_->on_frame(c)) << testing::PrintToString(c);
  EXPECT_TRUE(quiet(out_.control));
  EXPECT_EQ(out_.data.size(), 0u);
  EXPECT_EQ(mux_->stream_count(), 1u);
  // The live stream was not touched.
  EXPECT_FALSE(mux_->on_frame(data_frame(1, 3, 0x11)));
  EXPECT_EQ(runtime_.block_on(read_exactly(live, 3)), Bytes(3, 0x11));
}

TEST_P(MuxTest, OpenForIdInUseGetsReset4AndLeavesTheStream) {
  Stream s = open_accepted(5);
  EXPECT_FALSE(mux_->on_frame(open_frame(5)));
  EXPECT_EQ(next(out_.control), reset_frame(5, reset_code::kRefused));
  EXPECT_EQ(mux_->stream_count(), 1u);
  mux_->on_frame(data_frame(5, 2, 0x77));
  EXPECT_EQ(runtime_.block_on(read_exactly(s, 2)), Bytes(2, 0x77));
}

TEST_P(MuxTest, OpenBeyondTheLimitGetsReset4) {
  std::vector<Incoming> held;
  for (uint32_t id = 1; id <= 256; ++id) held.push_back(open(id));
  EXPECT_FALSE(mux_->on_frame(open_frame(257)));
  EXPECT_EQ(next(out_.control), reset_frame(257, reset_code::kRefused));
  EXPECT_EQ(mux_->stream_count(), 256u);
}

TEST_P(MuxTest, OpenIsIgnoredWhenNotAccepting) {
  make(false);
  EXPECT_FALSE(mux_->on_frame(open_frame(1)));
  EXPECT_TRUE(quiet(out_.control));
}

TEST_P(MuxTest, WindowOfExactly262144IsAcceptedOneByteMoreResets3) {
  Stream s = open_accepted(3);  // never read: only the pipe takes bytes
  for (int i = 0; i < 16; ++i) mux_->on_frame(data_frame(3, 16384));
  // The pipe takes the first 65536 bytes and they are credited; nothing more moves.
  EXPECT_EQ(next(out_.control), credit_frame(3, 65536));
  for (int i = 0; i < 4; ++i) mux_->on_frame(data_frame(3, 16384));  // 262144 uncredited now
  EXPECT_TRUE(quiet(out_.control));
  EXPECT_EQ(mux_->stream_count(), 1u);
  mux_->on_frame(data_frame(3, 1));
  EXPECT_EQ(next(out_.control), reset_frame(3, reset_code::kFlowControl));
  EXPECT_EQ(mux_->stream_count(), 0u);
}

TEST_P(MuxTest, CreditAboveTheMaximumResets3) {
  Stream s = open_accepted(4);
  mux_->on_frame(credit_frame(4, 262145));
  EXPECT_EQ(next(out_.control), reset_frame(4, reset_code::kFlowControl));
  EXPECT_EQ(mux_->stream_count(), 0u);
}

TEST_P(MuxTest, CreditUpToAFullWindowIsAcceptedOneMoreResets3) {
  Stream s = open_accepted(4);
  ASSERT_TRUE(runtime_.block_on(write(s, Bytes(1000, 0x33))));
  std::size_t seen = 0;
  while (seen < 1000) {
    auto f = next(out_.data);
    ASSERT_TRUE(f);
    ASSERT_EQ((*f)[0], static_cast<uint8_t>(FrameType::Data));
    seen += f->size() - kHeaderSize;
  }
  mux_->on_frame(credit_frame(4, 1000));  // back to exactly 262144
  EXPECT_TRUE(quiet(out_.control));
  mux_->on_frame(credit_frame(4, 1));
  EXPECT_EQ(next(out_.control), reset_frame(4, reset_code::kFlowControl));
}

TEST_P(MuxTest, CreditCadence) {
  struct Case {
    std::size_t block;
    int blocks_before_credit;  // blocks moved without any credit
    uint32_t credit;
  };
  const Case cases[] = {{16384, 3, 65536}, {10000, 6, 70000}};
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Stream s = open_accepted(++id);
    for (int i = 0; i < c.blocks_before_credit; ++i) mux_->on_frame(data_frame(id, c.block));
    EXPECT_EQ(runtime_.block_on(read_exactly(s, c.block * c.blocks_before_credit)).size(),
              c.block * c.blocks_before_credit);
    EXPECT_TRUE(quiet(out_.control));
    mux_->on_frame(data_frame(id, c.block));
    EXPECT_EQ(next(out_.control), credit_frame(id, c.credit));
    EXPECT_EQ(runtime_.block_on(read_exactly(s, c.block)).size(), c.block);
    EXPECT_TRUE(quiet(out_.control));
    { Stream done = std::move(s); }
    EXPECT_EQ(next(out_.control), reset_frame(id, reset_code::kAbandoned));
  }
}

TEST_P(MuxTest, PeerCloseEndsReadingRepeatedCloseDoesNothing) {
  Stream s = open_accepted(2);
  mux_->on_frame(data_frame(2, 5, 0x61));
  mux_->on_frame(close_frame(2));
  mux_->on_frame(close_frame(2));
  EXPECT_EQ(runtime_.block_on(read_to_end(s)), Bytes(5, 0x61));
  EXPECT_TRUE(quiet(out_.control));
  EXPECT_EQ(mux_->stream_count(), 1u);  // our direction is still open
  ASSERT_TRUE(runtime_.block_on(write(s, Bytes(3, 0x62))));
  s.shutdown();
  EXPECT_EQ(next(out_.data), data_frame(2, 3, 0x62));
  EXPECT_EQ(next(out_.data), close_frame(2));
}

TEST_P(MuxTest, DataAfterPeerCloseResets3) {
  Stream s = open_accepted(2);
  mux_->on_frame(close_frame(2));
  mux_->on_frame(data_frame(2, 1));
  EXPECT_EQ(next(out_.control), reset_frame(2, reset_code::kFlowControl));
}

TEST_P(MuxTest, PeerResetEndsTheStreamWithoutAnAnswer) {
  Stream s = open_accepted(8);
  mux_->on_frame(reset_frame(8, 2));
  EXPECT_EQ(mux_->stream_count(), 0u);
  EXPECT_TRUE(runtime_.block_on(read_to_end(s)).empty());
  EXPECT_FALSE(runtime_.block_on(write(s, Bytes(10, 1))));
  EXPECT_TRUE(quiet(out_.control));
}

TEST_P(MuxTest, DroppedIncomingAndRefusalSendTheirResets) {
  { Incoming dropped = open(1); }
  EXPECT_EQ(next(out_.control), reset_frame(1, reset_code::kAbandoned));
  open(2).refuse(reset_code::kNoTarget);
  EXPECT_EQ(next(out_.control), reset_frame(2, reset_code::kNoTarget));
  open(3).refuse(reset_code::kTargetFailed);
  EXPECT_EQ(next(out_.control), reset_frame(3, reset_code::kTargetFailed));
  EXPECT_EQ(mux_->stream_count(), 0u);
}

TEST_P(MuxTest, DroppedStreamWithoutShutdownResets5AtOnce) {
  { Stream s = open_accepted(6); }
  EXPECT_EQ(next(out_.control), reset_frame(6, reset_code::kAbandoned));
  EXPECT_EQ(mux_->stream_count(), 0u);
}

TEST_P(MuxTest, CleanShutdownSendsCloseThenReset5After30Seconds) {
  {
    Stream s = open_accepted(6);
    ASSERT_TRUE(runtime_.block_on(write(s, Bytes(100, 0x44))));
    s.shutdown();
  }
  EXPECT_EQ(next(out_.data), data_frame(6, 100, 0x44));
  EXPECT_EQ(next(out_.data), close_frame(6));
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(29s);
  EXPECT_TRUE(quiet(out_.control));
  clock_.advance(1s);
  EXPECT_EQ(next(out_.control), reset_frame(6, reset_code::kAbandoned));
  EXPECT_EQ(mux_->stream_count(), 0u);
}

TEST_P(MuxTest, CleanShutdownWithPeerCloseEndsWithoutReset) {
  {
    Stream s = open_accepted(6);
    s.shutdown();
  }
  EXPECT_EQ(next(out_.data), close_frame(6));
  mux_->on_frame(close_frame(6));
  for (int i = 0; i < 1000 && mux_->stream_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(mux_->stream_count(), 0u);
  clock_.advance(31s);
  EXPECT_TRUE(quiet(out_.control));
}

TEST_P(MuxTest, DataForAGoneReaderResets5) {
  {
    Stream s = open_accepted(9);
    s.shutdown();
  }
  EXPECT_EQ(next(out_.data), close_frame(9));
  mux_->on_frame(data_frame(9, 10));
  EXPECT_EQ(next(out_.control), reset_frame(9, reset_code::kAbandoned));
}

TEST_P(MuxTest, CloseResetsLocallyAndIgnoresLaterOpens) {
  Stream s = open_accepted(1);
  Incoming pending = open(2);
  mux_->close();
  EXPECT_EQ(mux_->stream_count(), 0u);
  EXPECT_TRUE(runtime_.block_on(read_to_end(s)).empty());
  EXPECT_FALSE(mux_->on_frame(open_frame(3)));
  { Stream gone = std::move(pending).accept(); }
  { Stream dropped = std::move(s); }
  // Only the Accept of the answered Incoming; no Reset for any stream.
  EXPECT_EQ(next(out_.control), accept_frame(2));
  EXPECT_TRUE(quiet(out_.control));
  EXPECT_EQ(out_.data.size(), 0u);
}

// A peer that keeps sending frames that each need an answer while the owner's
// writer takes none: the queue fills to its bound, and the answer that does
// not fit closes the mux.
TEST_P(MuxTest, FullControlQueueClosesTheMux) {
  struct Flood {
    const char* what;
    std::size_t max_streams;
    uint32_t open_id;  // opened again and again; an Incoming it gives is dropped unanswered
    uint8_t answer;
  };
  const Flood floods[] = {
      {"open for an id in use", kCarrierMaxStreams, 1, reset_code::kRefused},
      {"open beyond the limit", 1, 2, reset_code::kRefused},
      {"open dropped unanswered", kCarrierMaxStreams, 2, reset_code::kAbandoned},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    make(true, f.max_streams);
    Stream s = open_accepted(1);
    for (std::size_t i = 0; i <= kControlQueueFrames; ++i) {
      (void)mux_->on_frame(open_frame(f.open_id));
      ASSERT_LE(out_.control.size(), kControlQueueFrames);
      ASSERT_EQ(mux_->overflowed(), i == kControlQueueFrames) << "after open " << i;
    }
    EXPECT_EQ(mux_->stream_count(), 0u);
    // The live stream was reset locally: eof for its reader, no more writing.
    EXPECT_TRUE(runtime_.block_on(read_to_end(s)).empty());
    EXPECT_FALSE(runtime_.block_on(write(s, Bytes(1, 0))));
    // Later frames are ignored and queue nothing.
    EXPECT_FALSE(mux_->on_frame(open_frame(7)));
    mux_->on_frame(data_frame(1, 10));
    { Stream dropped = std::move(s); }
    // The owner's writer gets every answer that fit, then the end of both queues.
    for (std::size_t i = 0; i < kControlQueueFrames; ++i) {
      ASSERT_EQ(next(out_.control), reset_frame(f.open_id, f.answer)) << "answer " << i;
    }
    EXPECT_EQ(next(out_.control), std::nullopt);
    EXPECT_EQ(next(out_.data), std::nullopt);
  }
}

TEST_P(MuxTest, DroppingTheMuxEndsItsStreams) {
  Stream s = open_accepted(1);
  mux_.reset();
  EXPECT_TRUE(runtime_.block_on(read_to_end(s)).empty());
  EXPECT_FALSE(runtime_.block_on(write(s, Bytes(1, 0))));
}


// ---- pipe ----

boost::asio::awaitable<void> shut_pipe(rt::PipeStream& p) {
  p.shutdown_write();
  co_return;
}

TEST_P(MuxTest, PipeCopiesBothWaysUntilBothEnd) {
  auto [local, service] = rt::DuplexPipe::make(runtime_.executor());
  auto task = rt::spawn(runtime_, pipe(open_accepted(1), std::move(local), &shut_pipe, clock_), "pipe");
  mux_->on_frame(data_frame(1, 5, 0x41));
  mux_->on_frame(close_frame(1));
  EXPECT_EQ(block(read_to_end(service)), Bytes(5, 0x41));
  EXPECT_TRUE(block(write(service, Bytes(7, 0x42))));
  service.shutdown_write();
  EXPECT_EQ(next(out_.data), data_frame(1, 7, 0x42));
  EXPECT_EQ(next(out_.data), close_frame(1));
  EXPECT_TRUE(block(task.join()).has_value());
  EXPECT_TRUE(quiet(out_.control));  // ended cleanly: no Reset
}

TEST_P(MuxTest, PipeGivesTheSecondDirection30SecondsThenDrops) {
  auto [local, service] = rt::DuplexPipe::make(runtime_.executor());
  auto task = rt::spawn(runtime_, pipe(open_accepted(1), std::move(local), &shut_pipe, clock_), "pipe");
  mux_->on_frame(close_frame(1));
  EXPECT_TRUE(block(read_to_end(service)).empty());  // the peer's side is done
  ASSERT_TRUE(clock_.wait_for_timers(1));
  clock_.advance(29s);
  EXPECT_FALSE(task.is_finished());
  clock_.advance(1s);
  EXPECT_TRUE(block(task.join()).has_value());
  // The stream was dropped without a clean shutdown of our side.
  EXPECT_EQ(next(out_.control), reset_frame(1, reset_code::kAbandoned));
}

// ---- Random frame sequences against a reference model ----

// What the device must do, tracked per stream: flow-control accounting, and
// how far the never-read pipe takes data (blocks go in whole until one does
// not fit; exactly kPipeCapacity moved gives one Credit of that size).
struct ModelStream {
  bool accepted = false;
  bool close_received = false;
  std::size_t buffered = 0;
  std::size_t window = kWindow;
  std::size_t absorbed = 0;
  bool pipe_stuck = false;
};

class MuxModelRun {
 public:
  MuxModelRun(MuxTest& t, Mux& mux, Outbox& out, uint32_t seed) : t_(t), mux_(mux), out_(out), rng_(seed) {}

  void step() {
    const uint32_t id = pick(1, kIds);
    switch (pick(0, 10)) {
      case 0: return open(id);
      case 1: return accept(id);
      case 2: return drop(id);
      case 3: return refuse(id);
      case 4:
      case 5: return data(id);
      case 6: return credit(id);
      case 7: return close(id);
      case 8: return reset(id);
      case 9: return user_write(id);
      default: return garbage(id);
    }
  }

  void finish() {
    EXPECT_TRUE(quiet(out_.control));
    EXPECT_EQ(out_.data.size(), 0u);
  }

 private:
  static constexpr uint32_t kIds = 6;
  static constexpr std::size_t kLimit = 4;

  uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }
  bool live(uint32_t id) const { return model_.contains(id); }

  // The next control frame must be `want`, and nothing else may be queued.
  void expect_control(const Bytes& want) {
    EXPECT_EQ(next(out_.control), want);
    check();
  }
  void check() {
    EXPECT_EQ(out_.control.size(), 0u);
    EXPECT_EQ(mux_.stream_count(), model_.size());
  }
  void forget(uint32_t id) {
    model_.erase(id);
    incoming_.erase(id);
    streams_.erase(id);
  }

  void open(uint32_t id) {
    auto in = mux_.on_frame(open_frame(id));
    if (live(id) || model_.size() >= kLimit) {
      EXPECT_FALSE(in);
      return expect_control(reset_frame(id, reset_code::kRefused));
    }
    EXPECT_TRUE(in);
    if (!in) return;
    incoming_.emplace(id, std::move(*in));
    model_[id] = ModelStream{};
    check();
  }
  void accept(uint32_t id) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    streams_.emplace(id, std::move(it->second).accept());
    incoming_.erase(it);
    model_[id].accepted = true;
    expect_control(accept_frame(id));
  }
  void drop(uint32_t id) {
    if (!live(id)) return;
    forget(id);
    expect_control(reset_frame(id, reset_code::kAbandoned));
  }
  void refuse(uint32_t id) {
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    const uint8_t code = static_cast<uint8_t>(pick(1, 2));
    Incoming in = std::move(it->second);
    std::move(in).refuse(code);
    forget(id);
    expect_control(reset_frame(id, code));
  }
  void data(uint32_t id) {
    static constexpr std::size_t kSizes[] = {1, 100, 4096, 10000, 16384};
    const std::size_t n = pick(0, 1) ? kSizes[pick(0, 4)] : pick(1, kMaxPayload);
    mux_.on_frame(data_frame(id, n));
    if (!live(id)) return check();
    ModelStream& m = model_[id];
    if (m.close_received || m.buffered + n > kWindow) {
      forget(id);
      return expect_control(reset_frame(id, reset_code::kFlowControl));
    }
    m.buffered += n;
    if (m.pipe_stuck) return check();
    if (m.absorbed + n > kPipeCapacity) {
      m.pipe_stuck = true;
      return check();
    }
    m.absorbed += n;
    if (m.absorbed == kPipeCapacity) {
      m.buffered -= kPipeCapacity;
      m.pipe_stuck = true;
      return expect_control(credit_frame(id, kPipeCapacity));
    }
    check();
  }
  void credit(uint32_t id) {
    const uint32_t n = pick(0, 3) == 0 ? pick(0, kWindow + 10) : pick(0, 2000);
    mux_.on_frame(credit_frame(id, n));
    if (!live(id)) return check();
    ModelStream& m = model_[id];
    if (n > kWindow || m.window + n > kWindow) {
      forget(id);
      return expect_control(reset_frame(id, reset_code::kFlowControl));
    }
    m.window += n;
    check();
  }
  void close(uint32_t id) {
    mux_.on_frame(close_frame(id));
    if (live(id)) model_[id].close_received = true;
    check();
  }
  void reset(uint32_t id) {
    mux_.on_frame(reset_frame(id, static_cast<uint8_t>(pick(0, 255))));
    forget(id);
    check();
  }
  void user_write(uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    ModelStream& m = model_[id];
    const std::size_t n = std::min<std::size_t>(m.window, pick(1, 20000));
    if (n == 0) return;
    EXPECT_TRUE(t_.block(write(it->second, Bytes(n, 0x5C))));
    std::size_t seen = 0;
    while (seen < n) {
      auto f = next(out_.data);
      if (!f) return ADD_FAILURE() << "missing Data";
      EXPECT_EQ((*f)[0], static_cast<uint8_t>(FrameType::Data));
      EXPECT_EQ(wire::get_be32(f->data() + 1), id);
      seen += f->size() - kHeaderSize;
    }
    EXPECT_EQ(seen, n);
    m.window -= n;
    check();
  }
  void garbage(uint32_t id) {
    Bytes f;
    switch (pick(0, 5)) {
      case 0: f = {static_cast<uint8_t>(pick(7, 255)), 0, 0, 0, static_cast<uint8_t>(id)}; break;
      case 1: f = {0x00, 0, 0, 0, static_cast<uint8_t>(id), 1, 2}; break;
      case 2: f = {0x04, 0, 0, 0, static_cast<uint8_t>(id), 0, 1}; break;
      case 3: f = {0x06, 0, 0, 0, static_cast<uint8_t>(id)}; break;
      case 4: f = Bytes(pick(0, 4), 0x03); break;
      default: f = {0x01, 0, 0, 0, static_cast<uint8_t>(id), 1, 2, 3}; break;
    }
    EXPECT_FALSE(mux_.on_frame(f));
    check();
  }

  MuxTest& t_;
  Mux& mux_;
  Outbox& out_;
  std::mt19937 rng_;
  std::map<uint32_t, ModelStream> model_;
  std::map<uint32_t, Incoming> incoming_;
  std::map<uint32_t, Stream> streams_;
};

TEST_P(MuxTest, RandomFrameSequencesMatchTheModel) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    make(true, 4);
    {
      MuxModelRun run(*this, *mux_, out_, seed);
      for (int i = 0; i < 300 && !HasFailure(); ++i) run.step();
      run.finish();
    }
    // Dropping the run's streams resets them; start the next seed clean.
    mux_.reset();
  }
}

}  // namespace
}  // namespace quillory_proto::tunnel::mux
