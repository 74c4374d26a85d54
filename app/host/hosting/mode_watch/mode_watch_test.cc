#include "app/host/hosting/mode_watch/mode_watch.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/temp_dir.h"

namespace quillory::host::mode_watch {
namespace {

using namespace std::chrono_literals;

// An xrandr on PATH that prints the file `screens` of its folder.
class StubXrandr {
 public:
  StubXrandr() {
    const fs::path script = dir_.path() / "xrandr";
    std::ofstream(script) << "#!/bin/sh\ncat '" << (dir_.path() / "screens").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    old_path_ = quillory_base::sys::env("PATH").value();
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StubXrandr() { ::setenv("PATH", old_path_.c_str(), 1); }
  // Two outputs: the primary (index 0) at `w`×`h`, a second one at 1280x1024.
  void screens(std::uint32_t w, std::uint32_t h) {
    std::ofstream(dir_.path() / "screens")
        << "Screen 0: minimum 8 x 8, current 4000 x 2000, maximum 32767 x 32767\n"
        << "DP-1 connected primary " << w << "x" << h << "+0+0 (normal) 0mm x 0mm\n"
        << "HDMI-1 connected 1280x1024+" << w << "+0 (normal) 0mm x 0mm\n";
  }

 private:
  quillory_testing::TempDir dir_;
  std::string old_path_;
};

class ModeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillory_base::log::set_sinks({sink_});
    sink_->set_pattern("%v");
    xrandr_.screens(1920, 1080);
    auto [tx, rx] = rt::Channel<wire::StreamReq>::bounded(4);
    rx_ = std::move(rx);
    task_ = spawn(runtime_, std::move(tx), slot_, clock_);
  }
  void TearDown() override {
    task_ = {};
    quillory_base::log::set_sinks({});
  }
  void set_request(std::uint32_t display) {
    std::lock_guard lock(slot_->mu);
    wire::StreamReq r;
    r.codec = "h264";
    r.display_idx = display;
    slot_->value = r;
  }
  // One step of the watch's clock; returns once the watch sleeps again, so
  // the stub's screens can change between its looks.
  void step(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock_.wait_for_timers(1));
    clock_.advance(d);
    ASSERT_TRUE(clock_.wait_for_timers(1));
  }
  void settle() { ASSERT_TRUE(clock_.wait_for_timers(1)); }
  std::size_t restarts() {
    std::size_t n = 0;
    while (rx_.try_recv()) ++n;
    return n;
  }
  std::size_t logs() {
    std::size_t n = 0;
    for (const auto& l : sink_->last_formatted()) n += l.starts_with("host display mode changed") ? 1 : 0;
    return n;
  }

  StubXrandr xrandr_;
  rt::ManualClock clock_;
  rt::Runtime runtime_{{.worker_threads = 1}};
  std::shared_ptr<RequestSlot> slot_ = std::make_shared<RequestSlot>();
  rt::Receiver<wire::StreamReq> rx_;
  state::OwnedTask task_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
};

TEST_F(ModeWatchTest, AChangeThatStaysRestartsOnce) {
  set_request(0);
  step(kCycle);  // armed at 1920x1080
  xrandr_.screens(2560, 1440);
  step(kCycle);   // seen
  step(kConfirm);  // confirmed
  settle();
  EXPECT_EQ(restarts(), 1u);
  EXPECT_EQ(logs(), 1u);
  EXPECT_EQ(sink_->last_formatted().back(), "host display mode changed -> restarting capture display_idx=0 w=2560 h=1440\n");
  step(kCycle);
  step(kCycle);
  settle();
  EXPECT_EQ(restarts(), 0u);  // later cycles are quiet
}

TEST_F(ModeWatchTest, AFlipIsNoChange) {
  set_request(0);
  step(kCycle);
  xrandr_.screens(1280, 720);
  step(kCycle);
  xrandr_.screens(1920, 1080);  // back before the confirmation
  step(kConfirm);
  step(kCycle);
  settle();
  EXPECT_EQ(restarts(), 0u);
  EXPECT_EQ(logs(), 0u);
}

TEST_F(ModeWatchTest, ADisplaySwitchReArms) {
  set_request(0);
  step(kCycle);
  set_request(1);
  step(kCycle);  // re-armed on display 1
  step(kCycle);
  settle();
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(ModeWatchTest, NoRequestNoBaselineAndUnknownDisplays) {
  step(kCycle);
  set_request(5);  // not in the list
  step(kCycle);
  xrandr_.screens(2560, 1440);
  step(kCycle);
  settle();
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(ModeWatchTest, AFullQueueIsRetriedEachCycle) {
  set_request(0);
  step(kCycle);
  // The loop's four places are taken.
  xrandr_.screens(2560, 1440);
  for (int i = 0; i < 6; ++i) {
    step(kCycle);
    step(kConfirm);
    xrandr_.screens(i % 2 ? 2560 : 1920, i % 2 ? 1440 : 1080);
  }
  settle();
  EXPECT_EQ(restarts(), 4u);  // never more than the queue holds; the rest were dropped
  EXPECT_GE(logs(), 5u);
}

TEST(ModeWatchEnqueue, Cases) {
  auto [tx, rx] = rt::Channel<wire::StreamReq>::bounded(1);
  wire::StreamReq r;
  r.display_idx = 1;
  ModeWatch w{.armed = true, .display_idx = 1, .width = 10, .height = 10};
  EXPECT_FALSE(w.enqueue({.display_idx = 0, .width = 5, .height = 5}, r, tx));  // the viewer moved on
  EXPECT_FALSE(w.armed);
  EXPECT_FALSE(rx.try_recv());
  w = ModeWatch{.armed = true, .display_idx = 1, .width = 10, .height = 10};
  EXPECT_FALSE(w.enqueue({.display_idx = 1, .width = 5, .height = 5}, r, tx));
  EXPECT_EQ(w.width, 5u);
  EXPECT_FALSE(w.enqueue({.display_idx = 1, .width = 6, .height = 6}, r, tx));  // full: baseline stays
  EXPECT_EQ(w.width, 5u);
  rx.close();
  EXPECT_TRUE(w.enqueue({.display_idx = 1, .width = 7, .height = 7}, r, tx));
}

}  // namespace
}  // namespace quillory::host::mode_watch
