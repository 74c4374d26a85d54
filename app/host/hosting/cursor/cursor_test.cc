#include "app/host/hosting/cursor/cursor.h"

#include <stdlib.h>

#include <chrono>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/host/hosting/cursor_pixels.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/xvfb_test.h"

#include <X11/Xlib.h>  // last: its macros
#undef CursorShape

namespace quillory::host::cursor {
namespace {

using namespace std::chrono_literals;
using cursor_sync::Instant;
namespace wire = cursor_sync::wire;
using wire::DataMsg;

TEST(CursorPixels, Conversion) {
  struct Case {
    unsigned long argb;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {0x80400000ul, {127, 0, 0, 128}},          // alpha 128, red 64: 64 × 255 / 128
      {0x00123456ul, {0x12, 0x34, 0x56, 0}},      // alpha 0 keeps its colour bytes
      {0xffffffffull | (0xabcdull << 32), {255, 255, 255, 255}},  // only the low 32 bits count
      {0x10ff0000ul, {255, 0, 0, 16}},            // capped at 255
  };
  for (const auto& c : cases) {
    const unsigned long px[] = {c.argb};
    EXPECT_EQ(cursor_pixels::rgba(1, 1, px), c.rgba) << std::hex << c.argb;
  }
  std::vector<unsigned long> many(257, 0);
  EXPECT_FALSE(cursor_pixels::rgba(257, 1, many));
  EXPECT_FALSE(cursor_pixels::rgba(0, 1, {}));
  EXPECT_FALSE(cursor_pixels::rgba(2, 2, std::span(many).first(3)));
  EXPECT_TRUE(cursor_pixels::rgba(256, 1, std::span(many).first(256)));
}

TEST(CursorShapeEncoding, SizeLimits) {
  std::vector<unsigned long> px(257 * 2, 0xff00ff00ul);
  EXPECT_FALSE(encode_shape({.width = 257, .height = 2, .pixels = px}));
  EXPECT_FALSE(encode_shape({.width = 2, .height = 2, .pixels = {}}));
  auto shape = encode_shape({.width = 256, .height = 2, .hot_x = 3, .hot_y = 1, .pixels = px});
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->w, 256u);
  EXPECT_EQ(shape->hot_x, 3u);
  EXPECT_EQ(shape->scale, 1.0f);
  ASSERT_GT(shape->rgba_png.size(), 8u);
  EXPECT_EQ(shape->rgba_png[1], 'P');
}

struct Probe {
  Probe() {
    auto [t, r] = rt::Channel<DataMsg>::bounded(64);
    tx = std::move(t);
    rx = std::move(r);
  }
  std::vector<DataMsg> take() {
    std::vector<DataMsg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  rt::Sender<DataMsg> tx;
  rt::Receiver<DataMsg> rx;
};

TEST(CursorPositionPublish, ChangesAndKeepAlive) {
  Probe p;
  cursor_sync::CursorPosition pos;
  const Instant t0{};
  pos.publish(p.tx, std::pair{0.5f, 0.5f}, t0);
  EXPECT_EQ(p.take().size(), 1u);
  pos.publish(p.tx, std::pair{0.500001f, 0.5f}, t0 + 10ms);  // below 1e-5
  EXPECT_TRUE(p.take().empty());
  pos.publish(p.tx, std::pair{0.5f, 0.5f}, t0 + 249ms);
  EXPECT_TRUE(p.take().empty());
  pos.publish(p.tx, std::pair{0.5f, 0.5f}, t0 + 250ms);  // keep-alive
  EXPECT_EQ(p.take().size(), 1u);
  pos.publish(p.tx, std::pair{0.6f, 0.5f}, t0 + 260ms);
  EXPECT_EQ(p.take().size(), 1u);
  pos.publish(p.tx, std::nullopt, t0 + 270ms);
  auto hidden = p.take();
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::data::CursorHidden>(hidden[0]));
  pos.publish(p.tx, std::nullopt, t0 + 300ms);
  EXPECT_TRUE(p.take().empty());
  pos.publish(p.tx, std::nullopt, t0 + 520ms);
  EXPECT_EQ(p.take().size(), 1u);
}

TEST(CursorPositionPublish, ADroppedMessageIsRetried) {
  auto [tx, rx] = rt::Channel<DataMsg>::bounded(1);
  ASSERT_TRUE(tx.try_send(DataMsg(wire::data::CursorHidden{})));  // full
  cursor_sync::CursorPosition pos;
  pos.publish(tx, std::pair{0.1f, 0.1f}, Instant{});
  (void)rx.try_recv();
  pos.publish(tx, std::pair{0.1f, 0.1f}, Instant{} + 1ms);  // still the first publication
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<wire::data::CursorPos>(*got));
}

TEST(CursorShapeSync, RepeatsAfterAChangeAndKeepAlive) {
  Probe p;
  cursor_sync::ShapeSync sync;
  int encodes = 0;
  std::vector<unsigned long> px(4, 0xff0000fful);
  const Image img{.width = 2, .height = 2, .pixels = px};
  const cursor_sync::Encode<Image> enc = [&](const Image& i) {
    ++encodes;
    return encode_shape(i);
  };
  const Instant t0{};
  std::vector<int> sent_at;
  for (int ms = 0; ms <= 3700; ms += 16) {
    sync.tick(p.tx, t0 + std::chrono::milliseconds(ms), 7, &img, enc);
    if (!p.take().empty()) sent_at.push_back(ms);
  }
  // At once, the two repeats after 150 and 600 ms, then the 3 s keep-alive.
  ASSERT_EQ(sent_at.size(), 4u);
  EXPECT_EQ(sent_at[0], 0);
  EXPECT_GE(sent_at[1], 150);
  EXPECT_LT(sent_at[1], 150 + 16);
  EXPECT_GE(sent_at[2], 600);
  EXPECT_LT(sent_at[2], 600 + 16);
  EXPECT_GE(sent_at[3], 600 + 3000);
  // Encoded at once, at 100 and 400 ms, then once a second.
  EXPECT_EQ(encodes, 3 + 3);
}

TEST(CursorShapeSync, TooLargeKeepsTheLastShape) {
  Probe p;
  cursor_sync::ShapeSync sync;
  std::vector<unsigned long> small(4, 0xff0000fful), big(257 * 257, 0xff0000fful);
  const cursor_sync::Encode<Image> enc = encode_shape;
  const Instant t0{};
  const Image a{.width = 2, .height = 2, .pixels = small};
  sync.tick(p.tx, t0, 1, &a, enc);
  ASSERT_EQ(p.take().size(), 1u);
  const Image b{.width = 257, .height = 257, .pixels = big};
  std::size_t shapes = 0;
  for (int ms = 16; ms <= 3700; ms += 16) {
    sync.tick(p.tx, t0 + std::chrono::milliseconds(ms), 2, &b, enc);
    for (auto& m : p.take()) {
      ASSERT_TRUE(std::holds_alternative<wire::data::CursorShape>(m));
      EXPECT_EQ(std::get<wire::data::CursorShape>(m).w, 2u);  // the old one
      ++shapes;
    }
  }
  EXPECT_EQ(shapes, 3u);  // the repeats of the first (150, 600 ms) and the 3 s keep-alive
}

class CursorOnXvfb : public quillory_testing::XvfbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_xvfb("640x480x24"));
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  Display* d_ = nullptr;
};

TEST_F(CursorOnXvfb, PositionsFollowThePointerAndShapesItsImage) {
  Probe p;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::thread t([&] { run(p.tx, flag); });
  std::vector<DataMsg> seen;
  auto saw = [&](auto pred) {
    return quillory_testing::eventually([&] {
      for (auto& m : p.take()) seen.push_back(std::move(m));
      return std::any_of(seen.begin(), seen.end(), pred);
    });
  };
  EXPECT_TRUE(saw([](const DataMsg& m) { return std::holds_alternative<wire::data::CursorShape>(m); }));
  XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 160, 120);
  XSync(d_, False);
  EXPECT_TRUE(saw([](const DataMsg& m) {
    const auto* c = std::get_if<wire::data::CursorPos>(&m);
    return c && c->x == 0.25f && c->y == 0.25f;
  }));
  seen.clear();
  const std::string cmd = "xsetroot -cursor_name hand2";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(saw([](const DataMsg& m) { return std::holds_alternative<wire::data::CursorShape>(m); }));
  flag->store(false);
  t.join();
}

TEST_F(CursorOnXvfb, EndsWhenTheChannelCloses) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto [tx, rx] = rt::Channel<DataMsg>::bounded(4);
  std::thread t([&, tx = std::move(tx)]() mutable { run(std::move(tx), flag); });
  rx.close();
  t.join();  // returns: the thread saw the closed queue
  SUCCEED();
}

}  // namespace
}  // namespace quillory::host::cursor
