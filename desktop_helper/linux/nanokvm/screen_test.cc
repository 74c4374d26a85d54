// The key-frame source over the board double's H.264 stream on 127.0.0.1:443
// of this test's own network namespace, its timings on a manual clock.
#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "desktop_helper/linux/nanokvm/shot.h"
#include "testing/eventually.h"
#include "testing/kvm/board_double.h"
#include "testing/log_capture.h"

namespace {

namespace nanokvm = quillory_desktop_helper::linux::nanokvm;
namespace shot = nanokvm::shot;
using namespace quillory_base::short_names;
using quillory_testing::eventually;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::stream_message;
using quillory_testing::kvm::StreamEnd;
using Result = std::expected<shot::Keyframe, std::string>;

const std::string kKeyUnit("\0\0\0\1\x65\x88\x84", 7);

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = BoardDouble::start({.user = "admin", .password = "pw", .port = 443});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }
  rt::Task<Result> ask(rt::Clock::time_point since, rt::Clock::duration wait) {
    return rt::spawn(runtime, screen->keyframe_after(since, wait), "ask");
  }

  rt::ManualClock clock;
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  std::unique_ptr<BoardDouble> board;
  std::shared_ptr<shot::Screen> screen =
      shot::Screen::create(std::make_shared<nanokvm::local::Local>("admin", "pw"), clock);
};

TEST_F(ScreenTest, KeyFrameAtExactlySinceIsReturned) {
  board->set_stream({{stream_message(0, 1, std::string("\0\0\0\1\x41\x9a", 6))}, {stream_message(1, 2, kKeyUnit)}},
                    StreamEnd::Silence);
  auto got = ask(clock.now(), std::chrono::seconds(8)).block();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), kKeyUnit);
  // A second request shares the stored frame.
  auto again = ask(clock.now(), std::chrono::seconds(8)).block();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), got->get());
}

TEST_F(ScreenTest, NoPictureInTimeNamesTheWholeSeconds) {
  board->set_stream({}, StreamEnd::Silence);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::shot");
  logs->take();
  auto request = ask(clock.now(), std::chrono::milliseconds(2500));
  ASSERT_TRUE(eventually([&] { return logs->contains("kvm agent: the stream reader is open"); }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(std::chrono::milliseconds(2500));
  const auto got = request.block();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "The KVM got no picture of the screen in 2 s. Is the computer on, with its HDMI output connected to the "
            "KVM?");
}

TEST_F(ScreenTest, SilentBoardGivesTheNoVideoText) {
  board->set_stream({}, StreamEnd::Silence);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::shot");
  logs->take();
  auto request = ask(clock.now(), std::chrono::seconds(8));
  ASSERT_TRUE(eventually([&] { return logs->contains("kvm agent: the stream reader is open"); }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(shot::Screen::kSilence);
  ASSERT_TRUE(eventually([&] { return board->streams() >= 2; }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(std::chrono::seconds(3));
  const auto got = request.block();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string("The KVM has no picture of the screen: ") + shot::kNoVideo);
}

TEST_F(ScreenTest, FailedOpeningsAreOneTwoFourEightEightSecondsApart) {
  board->fail_upgrades(1000);
  auto request = ask(clock.now(), std::chrono::seconds(1000));
  std::vector<rt::Clock::duration> gaps;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.wait_for_timers(2, std::chrono::seconds(30)));
    const auto gap = *clock.next_deadline() - clock.now();
    gaps.push_back(gap);
    clock.advance(gap);
  }
  using std::chrono::seconds;
  EXPECT_EQ(gaps, (std::vector<rt::Clock::duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(8)}));
  ASSERT_TRUE(clock.wait_for_timers(2, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(1000));
  const auto got = request.block();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("The KVM has no picture of the screen: the NanoKVM H.264 stream:")) << got.error();
}

TEST_F(ScreenTest, OneKeyFrameWakesEveryWaiter) {
  board->fail_upgrades(2);  // the first opening fails: both requests wait through its back-off
  board->set_stream({{stream_message(1, 2, kKeyUnit)}}, StreamEnd::Silence);
  auto first = ask(clock.now(), std::chrono::seconds(60));
  ASSERT_TRUE(clock.wait_for_timers(2, std::chrono::seconds(30)));
  auto second = ask(clock.now(), std::chrono::seconds(60));
  ASSERT_TRUE(clock.wait_for_timers(3, std::chrono::seconds(30)));
  clock.advance(shot::Screen::kFirstBackoff);
  const auto a = first.block();
  const auto b = second.block();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(board->streams(), 1);
}

TEST_F(ScreenTest, TheReaderStopsAMinuteAfterTheLastRequestAndDropsItsFrame) {
  // The first opening gives one key frame; the later ones stay silent, so
  // every 5 s the reader opens the stream again while it is kept. (A frame
  // in each opening would race the test's step of the clock: one taken just
  // as the clock moves sets the next silence from the new time.)
  board->set_stream({{stream_message(1, 2, kKeyUnit)}}, StreamEnd::Silence);
  auto logs = quillory_testing::capture_logs("quillory_desktop_helper::linux::nanokvm::shot");
  logs->take();
  const auto start = clock.now();
  ASSERT_TRUE(ask(start, std::chrono::seconds(8)).block());
  board->set_stream({}, StreamEnd::Silence);
  const std::string stopped = "kvm agent: the stream reader stopped (no agent request)";
  for (int i = 1; i <= 11; ++i) {
    ASSERT_TRUE(clock.advance_to_next_deadline(std::chrono::seconds(30)));
    ASSERT_TRUE(eventually([&] { return board->streams() == 1 + i; })) << i;
  }
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(55));
  EXPECT_FALSE(logs->contains(stopped));
  EXPECT_FALSE(screen->idle());
  ASSERT_TRUE(clock.advance_to_next_deadline(std::chrono::seconds(30)));
  EXPECT_EQ(clock.now() - start, shot::Screen::kKeep);
  ASSERT_TRUE(eventually([&] { return logs->contains(stopped); }));
  EXPECT_TRUE(screen->idle());
  EXPECT_EQ(board->streams(), 12);

  // The stored frame went with the reader: an old `since` gets the new
  // reader's frame, not the one the stopped reader kept.
  const std::string other("\0\0\0\1\x65\x88\x99", 7);
  board->set_stream({{stream_message(1, 3, other)}}, StreamEnd::Silence);
  auto got = ask(start, std::chrono::seconds(8)).block();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), other);
  EXPECT_EQ(board->streams(), 13);
}

}  // namespace
