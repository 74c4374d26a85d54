#include "app/viewer/play/hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/viewer/play/play_test_support.h"
#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/dec.h"
#include "core/service/internal/frames.h"
#include "core/service/test_support.h"
#include "testing/eventually.h"

namespace quillory::play::hold {
namespace {

namespace service = quillory_core::service;
namespace data = wire::data;
using quillory_core::adapt::controller::ControllerParams;
using namespace std::chrono_literals;
using Clock = rt::Clock;

constexpr std::uint64_t kPlay = 3;

// The viewer's session end, noting what the loop sends and when.
class RecordingTransport final : public Transport {
 public:
  RecordingTransport(Transport& inner, Clock& clock) : inner_(inner), clock_(clock) {}
  asio::awaitable<service::SendResult> send(service::Frame f) override {
    {
      std::lock_guard lock(mu);
      sent.emplace_back(service::dec(f), clock_.now());
    }
    return inner_.send(std::move(f));
  }
  asio::awaitable<service::SendResult> send_then_rekey(service::Frame f,
                                                       quillory_core::crypto::SecretBytes<64> isk) override {
    return inner_.send_then_rekey(std::move(f), std::move(isk));
  }
  void rekey(const quillory_core::crypto::SecretBytes<64>& isk) override { inner_.rekey(isk); }
  asio::awaitable<std::optional<service::Frame>> recv() override { return inner_.recv(); }
  std::optional<service::SessionId32> pake_sid() const override { return inner_.pake_sid(); }

  std::mutex mu;
  std::vector<std::pair<std::optional<service::Message>, Clock::time_point>> sent;  // guarded by mu

 private:
  Transport& inner_;
  Clock& clock_;
};

template <class M>
bool is(const std::optional<service::Message>& m) {
  return m && std::holds_alternative<M>(*m);
}

std::optional<wire::DataMsg> data_of(const std::optional<service::Message>& m) {
  if (!m) return std::nullopt;
  if (auto* d = std::get_if<service::msg::Data>(&*m)) return d->data;
  return std::nullopt;
}

std::vector<std::uint8_t> video(std::uint16_t seq, std::uint32_t ts) {
  return {1, 0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
          static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16), static_cast<std::uint8_t>(ts >> 8),
          static_cast<std::uint8_t>(ts), 0, 0, 0, 1, 0xAB};
}

struct Options {
  bool answer_pings = false;
  bool nack = true;
  bool media = true;
};

class HoldTest : public ::testing::Test {
 protected:
  void start(Options o) {
    opts = o;
    auto [itx, irx] = rt::Channel<wire::InputEvent>::bounded(256);
    auto [dtx, drx] = rt::Channel<wire::DataMsg>::bounded(512);
    auto [rtx, rrx] = rt::Channel<state::Restream>::bounded(8);
    auto [wtx, wrx] = rt::Channel<state::WindowListReply>::bounded(4);
    auto [mtx, mrx] = rt::Channel<RumbleTriple>::bounded(64);
    input_tx = std::move(itx);
    restream_tx = std::move(rtx);
    window_tx = std::move(wtx);
    {
      std::lock_guard lock(state.plays_mu);
      state.plays.emplace(kPlay, test::play_record(dtx));
    }
    side_tx = std::move(dtx);
    rumble_rx = std::move(mrx);
    wire::StreamReq req;
    req.port = 9;  // nothing listens: forwarding is exercised by the session-media tests
    req.audio_port = 9;
    req.bitrate_kbps = 5000;
    req.width = 1920;
    req.height = 1080;
    req.fps = 60;
    req.media_over_session = o.media;
    HoldArgs args{.session = viewer, .env = env, .running = running, .input_rx = std::move(irx),
                  .data_rx = std::move(drx), .restream_rx = std::move(rrx), .window_query_rx = std::move(wrx),
                  .rumble_tx = std::move(mtx), .render_input = renderer.input, .play_id = kPlay, .req = req,
                  .controller = quillory_core::adapt::controller::Controller(
                      ControllerParams{.width = 1920, .height = 1080, .fps = 60, .max_kbps = 20000,
                                       .start_kbps = 5000, .startup_ticks = 12, .recovery_base = 1}),
                  .peer_key = "peer", .nack = o.nack, .rate_cap = 0, .clock = &clock};
    t0 = clock.now();
    loop = rt::spawn(runtime, hold_session(std::move(args)), "hold-test");
    host_task = rt::spawn(runtime, host_side(), "fake-host");
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
  ~HoldTest() override {
    running->store(false);
    input_tx = {};
    if (loop) {
      clock.advance(1h);
      (void)quillory_testing::eventually([&] { return loop.is_finished(); });
    }
  }

  // The fake host: records what arrives, answers pings when asked to.
  asio::awaitable<void> host_side() {
    for (;;) {
      auto f = co_await pair.host->recv();
      if (!f) co_return;
      auto m = service::dec(*f);
      const bool ping = is<service::msg::Ping>(m);
      {
        std::lock_guard lock(mu);
        host_got.push_back(std::move(m));
      }
      if (ping && opts.answer_pings) (void)co_await pair.host->send(service::internal::message_frame(service::msg::Pong{}));
    }
  }
  void host_send(service::Frame f) { (void)runtime.block_on(pair.host->send(std::move(f))); }
  void host_send(const service::Message& m) { host_send(service::internal::message_frame(m)); }
  void host_send_data(const wire::DataMsg& d) { host_send(service::internal::data_frame(d)); }

  // Advances the clock by `d` in steps of at most 5 ms, stopping at every
  // deadline on the way, and waits each time until the loop is parked again
  // (its one timer pending) and the host has what it sent.
  void advance(Clock::duration d) {
    const auto end = clock.now() + d;
    while (clock.now() < end && !loop.is_finished()) {
      if (!parked()) break;
      settle();
      const auto next = clock.next_deadline().value_or(end);
      const auto to = std::min({std::max(next, clock.now() + 1ms), clock.now() + 5ms, end});
      clock.advance(to - clock.now());
    }
    (void)parked();
    settle();
  }
  // The loop waits on its timer, or has ended.
  bool parked() {
    return quillory_testing::eventually([&] { return loop.is_finished() || clock.pending_timers() >= 1; }) &&
           !loop.is_finished();
  }
  // Waits until the host has taken everything the viewer sent.
  void settle() {
    (void)quillory_testing::eventually([&] {
      std::lock_guard a(mu);
      return pair.viewer->sent().size() <= host_got.size();
    });
  }
  std::vector<Clock::time_point> sent_times(bool (*pred)(const std::optional<service::Message>&)) {
    std::lock_guard lock(viewer->mu);
    std::vector<Clock::time_point> out;
    for (auto& [m, at] : viewer->sent) {
      if (pred(m)) out.push_back(at);
    }
    return out;
  }
  std::vector<wire::DataMsg> sent_data() {
    std::lock_guard lock(viewer->mu);
    std::vector<wire::DataMsg> out;
    for (auto& [m, at] : viewer->sent) {
      if (auto d = data_of(m)) out.push_back(*d);
    }
    return out;
  }
  std::vector<std::vector<std::uint16_t>> nacks() {
    std::vector<std::vector<std::uint16_t>> out;
    for (auto& d : sent_data()) {
      if (auto* n = std::get_if<data::MediaNack>(&d)) out.push_back(n->seqs);
    }
    return out;
  }
  bool ended() { return !env->named("play-ended").empty(); }
  void run_losses(bool nack);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "hold"}};
  rt::ManualClock clock;
  service::test_support::SessionPair pair = service::test_support::SessionPair::v6(clock);
  std::shared_ptr<RecordingTransport> viewer = std::make_shared<RecordingTransport>(*pair.viewer, clock);
  state::AppState state;
  std::shared_ptr<test::RecordingEnv> env = std::make_shared<test::RecordingEnv>(state);
  test::FakeRenderer renderer;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  rt::Sender<wire::InputEvent> input_tx;
  rt::Sender<wire::DataMsg> side_tx;
  rt::Sender<state::Restream> restream_tx;
  rt::Sender<state::WindowListReply> window_tx;
  rt::Receiver<RumbleTriple> rumble_rx;
  Options opts;
  Clock::time_point t0;
  std::mutex mu;
  std::vector<std::optional<service::Message>> host_got;  // guarded by mu
  rt::Task<> loop;
  rt::Task<> host_task;
};

bool ping(const std::optional<service::Message>& m) { return is<service::msg::Ping>(m); }
bool bye(const std::optional<service::Message>& m) { return is<service::msg::Bye>(m); }
bool client_stats(const std::optional<service::Message>& m) {
  auto d = data_of(m);
  return d && std::holds_alternative<data::Stats>(*d);
}
bool start_stream(const std::optional<service::Message>& m) { return is<service::msg::StartStream>(m); }

TEST_F(HoldTest, AnsweredKeepalivesLeave350To650MsApart) {
  start({.answer_pings = true});
  advance(8s);
  const auto pings = sent_times(&ping);
  ASSERT_GE(pings.size(), 12u);
  EXPECT_EQ(pings[0] - t0, 500ms);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GE(pings[i] - pings[i - 1], 350ms) << i;
    EXPECT_LE(pings[i] - pings[i - 1], 650ms) << i;
  }
  EXPECT_FALSE(ended()) << "pongs alone keep the play past 5 s";
}

TEST_F(HoldTest, OutstandingPingSuppressesTheNextUpToOneSecond) {
  start({.answer_pings = false});
  advance(4500ms);
  const auto pings = sent_times(&ping);
  ASSERT_GE(pings.size(), 3u);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(pings[i] - pings[i - 1], 1s) << i;
    EXPECT_LE(pings[i] - pings[i - 1], 1650ms) << i;
  }
}

TEST_F(HoldTest, RttLineAndMaxdelayOnlyWhenTheBudgetMoves) {
  start({});
  advance(500ms);  // the first ping
  advance(100ms);
  host_send(service::msg::Pong{});
  ASSERT_TRUE(quillory_testing::eventually([&] { return env->named("play-rtt").size() == 1; }));
  EXPECT_EQ(env->named("play-rtt")[0], R"({"id":3,"rtt":100.0})");
  while (sent_times(&ping).size() < 2) advance(5ms);  // the next keepalive
  advance(sent_times(&ping)[1] + 100ms - clock.now());
  host_send(service::msg::Pong{});
  ASSERT_TRUE(quillory_testing::eventually([&] { return env->named("play-rtt").size() == 2; }));
  host_send(service::msg::Pong{});  // no ping outstanding: nothing
  advance(10ms);
  EXPECT_EQ(env->named("play-rtt").size(), 2u);
  // s = 100 ms: repair wait 140, give-up 310, budget 330 ms; the second
  // sample keeps s at 100, so the budget does not move.
  EXPECT_EQ(renderer.starting("maxdelay "), (std::vector<std::string>{"maxdelay 330000"}));
  EXPECT_EQ(renderer.starting("rtt "), (std::vector<std::string>{"rtt 100.0", "rtt 100.0"}));
}

TEST_F(HoldTest, MediaAloneEndsThePlayWithPlayEndedAndBye) {
  start({.answer_pings = false});
  for (int i = 0; i < 14; ++i) {
    host_send(service::Frame(video(static_cast<std::uint16_t>(i), 3000u * i)));
    advance(500ms);
  }
  ASSERT_TRUE(quillory_testing::eventually([&] { return loop.is_finished(); }));
  EXPECT_TRUE(ended());
  EXPECT_EQ(sent_times(&bye).size(), 1u);
  EXPECT_GT(clock.now() - t0, 5s);
}

TEST_F(HoldTest, StopEndsWithPlayEndedTheCleanupsAndBye) {
  start({});
  advance(100ms);
  running->store(false);
  advance(40ms);
  ASSERT_TRUE(quillory_testing::eventually([&] { return loop.is_finished(); }));
  EXPECT_EQ(env->named("play-ended"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(env->taken_calls(),
            (std::vector<std::string>{"sharebox_remove 3", "files_window_close 3", "terminal_close 3"}));
  EXPECT_EQ(sent_times(&bye).size(), 1u);
}

TEST_F(HoldTest, HostByeEndsThePlay) {
  start({});
  advance(100ms);
  host_send(service::msg::Bye{});
  ASSERT_TRUE(quillory_testing::eventually([&] { return loop.is_finished(); }));
  EXPECT_EQ(env->named("play-ended"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(sent_times(&bye).size(), 1u);
}

// Losses at 1 s, 1.5 s and 2.5 s (two packets each), each given up 300 ms
// later; the first key-frame request may leave 1 s after the start.
void HoldTest::run_losses(bool nack) {
  start({.answer_pings = true, .nack = nack});
  std::uint16_t seq = 1;
  for (const auto gap_at : {1000ms, 1500ms, 2500ms}) {
    advance(gap_at - (clock.now() - t0));
    host_send(service::Frame(video(seq, 0)));
    host_send(service::Frame(video(static_cast<std::uint16_t>(seq + 3), 0)));
    seq = static_cast<std::uint16_t>(seq + 4);
    advance(400ms);
  }
}

TEST_F(HoldTest, LossGivesNackListsHoldsAndKeyframeRequestsOneSecondApart) {
  run_losses(true);
  const auto n = nacks();
  EXPECT_EQ(renderer.starting("hold "), (std::vector<std::string>(3, "hold 300")));
  std::size_t keyframes = 0;
  for (auto& l : n) keyframes += l == std::vector<std::uint16_t>{0};
  EXPECT_EQ(keyframes, 2u);  // at 1.3 s and 2.8 s; none at 1.8 s, under 1 s after the first
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n[0], (std::vector<std::uint16_t>{2, 3}));
}

TEST_F(HoldTest, WithoutNackFeatureNoNacksButStillHolds) {
  run_losses(false);
  EXPECT_TRUE(nacks().empty());
  EXPECT_EQ(renderer.starting("hold "), (std::vector<std::string>(3, "hold 300")));
}

TEST_F(HoldTest, NoClientStatsFor2500MsAfterAChangeAndLocksBlankThePoint) {
  start({.answer_pings = true});
  advance(10ms);
  EXPECT_EQ(sent_times(&client_stats).size(), 1u) << "the first window is not held back";
  (void)restream_tx.try_send(state::Restream{state::restream::Resolution{1280, 720}});
  advance(490ms);
  ASSERT_EQ(sent_times(&start_stream).size(), 1u);
  advance(1600ms);  // the window at 2 s: 1.6 s after the change
  EXPECT_EQ(sent_times(&client_stats).size(), 1u);
  advance(2000ms);  // the window at 4 s
  ASSERT_EQ(sent_times(&client_stats).size(), 2u);
  const auto d = sent_data();
  std::optional<wire::ClientStats> last;
  for (auto& m : d) {
    if (auto* s = std::get_if<data::Stats>(&m)) last = wire::ClientStats::parse(s->text);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->v, 1u);
  EXPECT_EQ(last->point, "");
  EXPECT_EQ(last->kbps, 5000u);
}

TEST_F(HoldTest, InputSideMessagesAndWindowQueries) {
  start({.answer_pings = true});
  ASSERT_TRUE(input_tx.try_send(wire::InputEvent{wire::event::Key{30, true}}));
  ASSERT_TRUE(side_tx.try_send(wire::DataMsg{data::Chat{"hello"}}));
  advance(10ms);
  auto [r1tx, r1rx] = rt::Oneshot<std::vector<wire::WindowInfo>>::make();
  ASSERT_TRUE(window_tx.try_send(std::move(r1tx)));
  advance(10ms);
  host_send(service::msg::Windows{{wire::WindowInfo{}}});
  auto got = runtime.block_on(r1rx.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  auto [r2tx, r2rx] = rt::Oneshot<std::vector<wire::WindowInfo>>::make();
  ASSERT_TRUE(window_tx.try_send(std::move(r2tx)));
  advance(3100ms);  // no answer within 3 s: an empty list
  auto empty = runtime.block_on(r2rx.recv());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::lock_guard lock(mu);
  bool saw_input = false, saw_chat = false;
  for (auto& m : host_got) {
    saw_input |= is<service::msg::Input>(m);
    if (auto d = data_of(m)) saw_chat |= std::holds_alternative<data::Chat>(*d);
  }
  EXPECT_TRUE(saw_input);
  EXPECT_TRUE(saw_chat);
}

TEST(SweepDelays, FromTheSmoothedRtt) {
  struct Row {
    double s, repair, give_up, budget;
  };
  for (const Row r : {Row{0, 40, 300, 320}, Row{10, 40, 75, 95}, Row{100, 140, 310, 330}, Row{400, 500, 500, 520}}) {
    const auto d = sweep_delays(r.s);
    EXPECT_DOUBLE_EQ(d.repair_wait, r.repair) << r.s;
    EXPECT_DOUBLE_EQ(d.give_up, r.give_up) << r.s;
    EXPECT_DOUBLE_EQ(d.budget, r.budget) << r.s;
  }
}

TEST(BudgetMoved, ExactlyLastTimesPoint15Plus5IsNoMove) {
  EXPECT_TRUE(budget_moved(320, 0));
  EXPECT_FALSE(budget_moved(100 + 100 * 0.15 + 5, 100));
  EXPECT_FALSE(budget_moved(100 - (100 * 0.15 + 5), 100));
  EXPECT_TRUE(budget_moved(100 + 100 * 0.15 + 5.001, 100));
}

TEST(KeepaliveSeed, NeverZeroAndFixedBefore1970) {
  EXPECT_EQ(keepalive_seed(std::chrono::system_clock::time_point(-1s)), 0x9e3779b9u);
  EXPECT_EQ(keepalive_seed(std::chrono::system_clock::time_point(5s)), 1u);
  EXPECT_EQ(xorshift32(1), 270369u);
}

}  // namespace
}  // namespace quillory::play::hold
