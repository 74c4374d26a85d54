#include "app/host/hosting/picture_slot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quillory::host::picture_slot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Buffer {
  int number = -1;  // the picture written into it
};

struct Buffers {
  Buffer a, b, c;
  std::array<Buffer*, 3> all() { return {&a, &b, &c}; }
};

TEST(PictureSlot, APictureNotTakenInTimeIsReplacedByTheNewerOne) {
  Buffers bufs;
  PictureSlot<Buffer> slot(bufs.all());
  const auto t = Clock::now();
  Buffer* first = slot.writable();
  first->number = 1;
  slot.put(t, t + 1ms);
  Buffer* second = slot.writable();
  EXPECT_NE(second, first) << "the waiting picture is not written over";
  second->number = 2;
  slot.put(t + 10ms, t + 11ms);
  EXPECT_EQ(slot.writable(), first) << "the dropped picture's buffer is written next";

  const auto got = slot.take(Clock::now());
  ASSERT_EQ(got.frame, second);
  EXPECT_EQ(got.frame->number, 2);
  EXPECT_EQ(got.grabbed, t + 10ms);
  EXPECT_EQ(got.converted, t + 11ms);
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(slot.take_dropped(), 1u);
  EXPECT_EQ(slot.take_dropped(), 0u);
  // Taken once: nothing waits any more.
  EXPECT_EQ(slot.take(Clock::now()).frame, nullptr);
}

TEST(PictureSlot, TheBufferTheEncoderHoldsIsNeverWrittenUntilItTakesAnother) {
  Buffers bufs;
  PictureSlot<Buffer> slot(bufs.all());
  slot.put(Clock::now(), Clock::now());
  Buffer* held = slot.take(Clock::now()).frame;
  ASSERT_NE(held, nullptr);
  // However many pictures come while it encodes, none goes into its buffer.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(slot.writable(), held) << i;
    slot.put(Clock::now(), Clock::now());
  }
  EXPECT_EQ(slot.take_dropped(), 4u);
  Buffer* next = slot.take(Clock::now()).frame;
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, held);
  EXPECT_NE(slot.writable(), next);
}

TEST(PictureSlot, WaitsUntilThePictureOrTheDeadline) {
  Buffers bufs;
  PictureSlot<Buffer> slot(bufs.all());
  const auto t0 = Clock::now();
  const auto none = slot.take(t0 + 30ms);
  EXPECT_EQ(none.frame, nullptr);
  EXPECT_FALSE(none.ended);
  EXPECT_GE(Clock::now(), t0 + 30ms);

  std::jthread capture([&] {
    std::this_thread::sleep_for(20ms);
    slot.put(Clock::now(), Clock::now());
  });
  // A put wakes the waiting encoder long before its deadline.
  const auto got = slot.take(Clock::now() + 60s);
  EXPECT_NE(got.frame, nullptr);
  capture.join();

  // So does a nudge, without a picture; one nudged before the wait ends it
  // at once, and is used up by it.
  std::jthread commands([&] {
    std::this_thread::sleep_for(20ms);
    slot.nudge();
  });
  const auto nudged = slot.take(Clock::now() + 60s);
  EXPECT_EQ(nudged.frame, nullptr);
  EXPECT_FALSE(nudged.ended);
  commands.join();
  slot.nudge();
  EXPECT_EQ(slot.take(Clock::now() + 60s).frame, nullptr);
  const auto t1 = Clock::now();
  EXPECT_EQ(slot.take(t1 + 30ms).frame, nullptr);
  EXPECT_GE(Clock::now(), t1 + 30ms) << "the nudge was used up by the wait it ended";
}

TEST(PictureSlot, TheLastPictureIsTakenBeforeTheEndIsSeen) {
  Buffers bufs;
  PictureSlot<Buffer> slot(bufs.all());
  slot.writable()->number = 7;
  slot.put(Clock::now(), Clock::now());
  slot.end();
  const auto last = slot.take(Clock::now());
  ASSERT_NE(last.frame, nullptr);
  EXPECT_EQ(last.frame->number, 7);
  EXPECT_FALSE(last.ended);
  const auto after = slot.take(Clock::now() + 60s);  // at once: nothing more comes
  EXPECT_EQ(after.frame, nullptr);
  EXPECT_TRUE(after.ended);
}

// A fast capture against a slow encoder, on two threads: the encoder sees
// ever newer pictures, each unchanged while it holds it, and every picture
// put was either taken or counted dropped.
TEST(PictureSlot, AFastCaptureAndASlowEncoderNeverShareABuffer) {
  Buffers bufs;
  PictureSlot<Buffer> slot(bufs.all());
  constexpr int kPictures = 3000;
  std::jthread capture([&] {
    for (int n = 0; n < kPictures; ++n) {
      slot.writable()->number = n;
      slot.put(Clock::now(), Clock::now());
    }
    slot.end();
  });
  std::vector<int> seen;
  std::uint64_t dropped = 0;
  for (;;) {
    const auto got = slot.take(Clock::now() + 10s);
    dropped += slot.take_dropped();
    if (!got.frame) {
      EXPECT_TRUE(got.ended);
      break;
    }
    const int n = got.frame->number;
    std::this_thread::sleep_for(50us);  // an encode, while the capture writes on
    EXPECT_EQ(got.frame->number, n) << "written while the encoder held it";
    seen.push_back(n);
  }
  dropped += slot.take_dropped();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "an older picture after a newer one";
  EXPECT_EQ(seen.back(), kPictures - 1) << "the last picture is taken";
  EXPECT_EQ(seen.size() + dropped, static_cast<std::size_t>(kPictures));
}

}  // namespace
}  // namespace quillory::host::picture_slot
