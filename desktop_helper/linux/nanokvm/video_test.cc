// The board's H.264 stream forwarded as RTP to a loopback intake, and the
// board's stream settings, against the board double on 127.0.0.1:443 of this
// test's own network namespace.
#include "desktop_helper/linux/nanokvm/video.h"

#include "desktop_helper/linux/nanokvm/backend.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "proto/wire.h"
#include "testing/eventually.h"
#include "testing/kvm/board_double.h"
#include "testing/log_capture.h"
#include "testing/rtp_video.h"

namespace {

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
namespace local = nanokvm::local;
using namespace quillory_base::short_names;
using nanokvm::Want;
using quillory_testing::eventually;
using quillory_testing::UdpIntake;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::Reply;
using quillory_testing::kvm::stream_message;
using quillory_testing::kvm::StreamEnd;
using Post = std::pair<std::string, std::string>;

const std::string kKeyUnit("\0\0\0\1\x67\x42\0\0\0\1\x65\x88\x84", 13);
const std::string kDeltaUnit("\0\0\0\1\x41\x9a\x02", 7);

struct Rtp {
  std::uint16_t seq;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
};
Rtp header_of(const std::vector<std::uint8_t>& p) {
  EXPECT_GE(p.size(), 12u);
  return {quillory_proto::wire::get_be16(&p[2]), quillory_proto::wire::get_be32(&p[4]),
          quillory_proto::wire::get_be32(&p[8])};
}

class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = BoardDouble::start({.user = "admin", .password = "pw", .port = 443});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
    auto in = UdpIntake::bind();
    ASSERT_TRUE(in) << in.error();
    intake.emplace(std::move(*in));
  }
  // Starts video() with `wish` on the test's runtime.
  void start(Want wish, rt::Clock& clock = rt::system_clock()) {
    auto [tx, rx] = rt::Watch<Want>::make(wish);
    sender.emplace(std::move(tx));
    task.emplace(rt::spawn(runtime, nanokvm::video(client, std::move(rx), clock), "video"));
  }
  // Starts with the intake as the port, waits for its first packet, then
  // wishes for a new intake: that packet and the new intake.
  std::pair<std::optional<std::vector<std::uint8_t>>, std::optional<UdpIntake>> start_then_move(rt::Clock& clock) {
    start({.kbps = 0, .fps = 0, .port = intake->port()}, clock);
    auto first = intake->receive(std::chrono::seconds(20));
    auto other = UdpIntake::bind();
    if (!first || !other) return {};
    sender->send({.kbps = 0, .fps = 0, .port = other->port()});
    return {std::move(first), std::move(*other)};
  }
  // Drops the sending end and waits for video() to end.
  void stop() {
    sender.reset();
    task->block();
  }
  std::vector<std::string> posted_paths() const {
    std::vector<std::string> paths;
    for (const auto& [path, body] : board->posts()) paths.push_back(path);
    return paths;
  }

  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  std::unique_ptr<BoardDouble> board;
  std::shared_ptr<local::Local> client = std::make_shared<local::Local>("admin", "pw");
  std::optional<UdpIntake> intake;
  std::optional<rt::WatchSender<Want>> sender;
  std::optional<rt::Task<void>> task;
};

TEST(VideoClock, RtpTimeIsNinetyKilohertz) {
  EXPECT_EQ(nanokvm::rtp_time(1'000'000), 90000u);
  EXPECT_EQ(nanokvm::rtp_time(0), 0u);
  EXPECT_EQ(nanokvm::rtp_time(11), 0u);
  EXPECT_EQ(nanokvm::rtp_time(12), 1u);
  // Kept to the low 32 bits of µs × 9 / 100.
  EXPECT_EQ(nanokvm::rtp_time(100'000'000'000ull), static_cast<std::uint32_t>(9'000'000'000ull));
  EXPECT_EQ(nanokvm::rtp_time(~0ull), 2748779069u);
}

TEST_F(Video, ApplySendsChangedClampedWishesOnly) {
  struct Case {
    Want wish;
    std::vector<Post> posts;
  };
  const Case cases[] = {
      {{500, 200, 1}, {{"/api/stream/quality", R"({"quality":1000})"}, {"/api/stream/fps", R"({"fps":120})"}}},
      {{500, 200, 1}, {}},
      {{30000, 0, 1}, {{"/api/stream/quality", R"({"quality":20000})"}}},
      {{0, 0, 1}, {}},
      {{30000, 30, 1}, {{"/api/stream/fps", R"({"fps":30})"}}},
      {{3000, 30, 1}, {{"/api/stream/quality", R"({"quality":3000})"}}},
      {{0, 30, 1}, {}},
      {{3000, 30, 1}, {}},
  };
  nanokvm::Applied applied;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    runtime.block_on(nanokvm::apply(*client, c.wish, applied));
    const auto posts = board->posts();
    ASSERT_GE(posts.size(), seen);
    EXPECT_EQ(std::vector<Post>(posts.begin() + static_cast<std::ptrdiff_t>(seen), posts.end()), c.posts)
        << c.wish.kbps << "/" << c.wish.fps;
    seen = posts.size();
  }
}

TEST_F(Video, RefusedBitrateIsNotSentAgain) {
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm");
  logs->take();
  board->set_reply("POST", "/api/stream/quality", Reply{.body = R"({"code":-1,"msg":"busy"})"});
  nanokvm::Applied applied;
  runtime.block_on(nanokvm::apply(*client, {4000, 0, 1}, applied));
  EXPECT_TRUE(logs->contains("kvm: cannot set the bitrate error="));
  runtime.block_on(nanokvm::apply(*client, {4000, 0, 1}, applied));
  EXPECT_EQ(board->server().count("POST", "/api/stream/quality"), 1u);
  runtime.block_on(nanokvm::apply(*client, {5000, 0, 1}, applied));
  EXPECT_EQ(board->server().count("POST", "/api/stream/quality"), 2u);
  EXPECT_EQ(applied.kbps, 5000u);
}

TEST_F(Video, ForwardsFromTheFirstKeyFrameAndKeepsTheSenderAcrossReconnects) {
  board->set_stream({{stream_message(0, 500'000, kDeltaUnit)},
                     {stream_message(1, 1'000'000, kKeyUnit)},
                     {stream_message(0, 1'033'333, kDeltaUnit)}},
                    StreamEnd::Close);
  start({.kbps = 500, .fps = 200, .port = intake->port()});
  // Two streams' worth: each stream sends its key frame's two NAL units and one delta unit.
  std::vector<Rtp> got;
  while (got.size() < 6) {
    auto p = intake->receive(std::chrono::seconds(20));
    ASSERT_TRUE(p) << "after " << got.size();
    got.push_back(header_of(*p));
  }
  ASSERT_TRUE(eventually([&] { return board->streams() >= 2; }));
  stop();
  // Nothing before the key frame: the first packet carries the key frame's time.
  EXPECT_EQ(got[0].timestamp, 90000u);
  EXPECT_EQ(got[1].timestamp, 90000u);
  EXPECT_EQ(got[2].timestamp, 92999u);
  EXPECT_EQ(got[3].timestamp, 90000u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ssrc, got[0].ssrc);
    EXPECT_EQ(got[i].seq, static_cast<std::uint16_t>(got[0].seq + i));
  }
  // The stream settings once, then on each reconnection only the rate control.
  const auto paths = posted_paths();
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(board->posts()[0], (Post{"/api/stream/rate-control", R"({"mode":"cbr"})"}));
  EXPECT_EQ(board->posts()[1], (Post{"/api/stream/quality", R"({"quality":1000})"}));
  EXPECT_EQ(board->posts()[2], (Post{"/api/stream/fps", R"({"fps":120})"}));
  for (std::size_t i = 3; i < paths.size(); ++i) EXPECT_EQ(paths[i], "/api/stream/rate-control");
}

TEST_F(Video, FailedOpeningsBackOffUpToFifteenSeconds) {
  rt::ManualClock clock;
  board->fail_upgrades(1000);
  start({.kbps = 0, .fps = 0, .port = intake->port()}, clock);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(30)));
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*clock.next_deadline() - clock.now());
    waits.push_back(wait);
    clock.advance(wait);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8),
                                                      std::chrono::seconds(15), std::chrono::seconds(15)}));
  // The capturer goes while the board is down: the wait ends and so does video().
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(30)));
  stop();
}

TEST_F(Video, NewWishEndsTheWaitAndIsApplied) {
  rt::ManualClock clock;
  board->fail_upgrades(1000);
  start({.kbps = 0, .fps = 0, .port = intake->port()}, clock);
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(30)));
  sender->send({.kbps = 2500, .fps = 0, .port = intake->port()});
  ASSERT_TRUE(eventually([&] { return board->server().count("POST", "/api/stream/quality") == 1; }));
  // The back-off doubled all the same.
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(30)));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), std::chrono::seconds(2));
  stop();
}

TEST_F(Video, SilentStreamIsOpenedAgainAtOnce) {
  rt::ManualClock clock;
  board->set_stream({{stream_message(1, 1'000'000, kKeyUnit)}}, StreamEnd::Silence);
  start({.kbps = 0, .fps = 0, .port = intake->port()}, clock);
  ASSERT_TRUE(intake->receive(std::chrono::seconds(20)));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(30)));
  EXPECT_EQ(*clock.next_deadline() - clock.now(), nanokvm::kSilence);
  clock.advance(nanokvm::kSilence);
  ASSERT_TRUE(eventually([&] { return board->streams() == 2; }));
  ASSERT_TRUE(intake->receive(std::chrono::seconds(20)));
  stop();
}

TEST_F(Video, NewPortGetsANewSenderFromAKeyFrame) {
  rt::ManualClock clock;
  board->set_stream({{stream_message(1, 1'000'000, kKeyUnit)}}, StreamEnd::Silence);
  auto [first, other] = start_then_move(clock);
  ASSERT_TRUE(first && other);
  board->set_stream({{stream_message(0, 2'000'000, kDeltaUnit)}, {stream_message(1, 3'000'000, kKeyUnit)}},
                    StreamEnd::Silence);
  // The silence limit of the first stream ends it; the second opens. The
  // wish may still be on its way to the stream's loop, whose next silence
  // limit then starts later: time moves on until the board sees the opening.
  ASSERT_TRUE(eventually([&] {
    clock.advance(nanokvm::kSilence);
    return board->streams() >= 2;
  }));
  auto moved = other->receive(std::chrono::seconds(20));
  ASSERT_TRUE(moved);
  EXPECT_EQ(header_of(*moved).timestamp, nanokvm::rtp_time(3'000'000));
  EXPECT_NE(header_of(*moved).ssrc, header_of(*first).ssrc);
  stop();
}

TEST_F(Video, APortChangeMidStreamSkipsTheNonKeyUnitUntilTheNextKeyFrame) {
  rt::ManualClock clock;  // never moved: the stream stays the same one throughout
  board->set_stream({{stream_message(1, 1'000'000, kKeyUnit)},
                     {stream_message(0, 2'000'000, kDeltaUnit)},
                     {stream_message(1, 3'000'000, kKeyUnit)}},
                    StreamEnd::Silence);
  board->pause_stream_after(1);
  auto [first, other] = start_then_move(clock);
  ASSERT_TRUE(first && other);
  board->release_stream();
  auto moved = other->receive(std::chrono::seconds(20));
  ASSERT_TRUE(moved);
  EXPECT_EQ(header_of(*moved).timestamp, nanokvm::rtp_time(3'000'000));
  EXPECT_NE(header_of(*moved).ssrc, header_of(*first).ssrc);
  // The units go out in order: the new port's first packet is the key
  // frame's, and the non-key unit, sent before it, is not queued at the old port.
  bool stray = false;
  while (auto p = intake->receive(std::chrono::milliseconds(0)))
    stray = stray || header_of(*p).timestamp == nanokvm::rtp_time(2'000'000);
  EXPECT_FALSE(stray);
  EXPECT_EQ(board->streams(), 1);
  stop();
}

TEST_F(Video, CapturerStartsItsThreadOnTheFirstSetAndPublishesOnlyChanges) {
  board->set_stream({{stream_message(1, 1'000'000, kKeyUnit)}}, StreamEnd::Silence);
  nanokvm::KvmCapturer capturer(client);
  EXPECT_FALSE(capturer.running());
  quillory_core::service::wire::StreamReq req;
  req.bitrate_kbps = 3000;
  req.fps = 30;
  capturer.set(req, intake->port());
  EXPECT_TRUE(capturer.running());
  ASSERT_TRUE(intake->receive(std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return board->server().count("POST", "/api/stream/quality") == 1; }));
  capturer.set(req, intake->port());
  req.bitrate_kbps = 4000;
  capturer.set(req, intake->port());
  ASSERT_TRUE(eventually([&] { return board->server().count("POST", "/api/stream/quality") == 2; }));
  EXPECT_EQ(board->posts().back(), (Post{"/api/stream/quality", R"({"quality":4000})"}));
}

TEST_F(Video, DroppedCapturerEndsItsThreadWhileTheBoardIsDown) {
  board->fail_upgrades(1000);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm");
  logs->take();
  {
    nanokvm::KvmCapturer capturer(client);
    capturer.set({}, intake->port());
    ASSERT_TRUE(eventually([&] { return logs->contains("kvm: no H.264 stream error="); }));
  }
}

}  // namespace
