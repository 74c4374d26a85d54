// The session loop over real node sessions: two nodes on loopback inside the
// test's own network namespace, a fake host on the host end that answers
// pings, records what arrives and sends video with a loss and its parity.
#include "app/viewer/play/hold.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/viewer/play/play_test_support.h"
#include "app/viewer/play/udp_listener_test_support.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/service/dec.h"
#include "core/service/fec/xor_fec.h"
#include "core/service/internal/frames.h"
#include "core/service/node_transport.h"
#include "proto/wire.h"
#include "testing/eventually.h"

namespace quillory::play::hold {
namespace {

namespace service = quillory_core::service;
using namespace quillory_core::connection::test_support;
using quillory_core::connection::session::Session;

std::vector<std::uint8_t> rtp(std::uint16_t seq) {
  std::vector<std::uint8_t> p = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0x0B, 0xB8, 0, 0, 0, 1};
  for (int i = 0; i < 30; ++i) p.push_back(static_cast<std::uint8_t>(seq * 7 + i));
  return p;
}

TEST(HoldOverNodes, PingsMediaRepairNacksAndByeOverARealSession) {
  Harness h;
  auto host = h.bind({}, false);
  auto viewer = h.bind({}, false);
  auto connected = h.runtime.block_on(viewer->connect_direct_with(loopback(host->local_addr()->port()), {}, true));
  ASSERT_TRUE(connected) << quillory_core::connection::to_string(connected.error());
  auto offer = h.runtime.block_on(host->next_incoming());
  ASSERT_TRUE(offer);
  auto accepted = std::move(*offer).accept();
  ASSERT_TRUE(accepted);
  Session host_session = std::move(*accepted);
  service::NodeTransport host_t(host_session);

  // The renderer's port.
  test::UdpListener sink(std::chrono::seconds(5));

  state::AppState state;
  auto env = std::make_shared<test::RecordingEnv>(state);
  test::FakeRenderer renderer;
  auto [itx, irx] = rt::Channel<wire::InputEvent>::bounded(256);
  auto [dtx, drx] = rt::Channel<wire::DataMsg>::bounded(512);
  auto [rtx, rrx] = rt::Channel<state::Restream>::bounded(8);
  auto [wtx, wrx] = rt::Channel<state::WindowListReply>::bounded(4);
  auto [mtx, mrx] = rt::Channel<RumbleTriple>::bounded(64);
  wire::StreamReq req;
  req.port = sink.port;
  req.audio_port = 9;
  req.media_over_session = true;
  req.bitrate_kbps = 4000;
  auto running = std::make_shared<std::atomic<bool>>(true);
  HoldArgs args{.session = own_session(std::move(*connected)), .env = env, .running = running,
                .input_rx = std::move(irx), .data_rx = std::move(drx), .restream_rx = std::move(rrx),
                .window_query_rx = std::move(wrx), .rumble_tx = std::move(mtx), .render_input = renderer.input,
                .play_id = 11, .req = req, .peer_key = "peer", .nack = true};
  auto loop = rt::spawn(h.runtime, hold_session(std::move(args)), "hold");

  std::mutex mu;
  std::vector<std::optional<service::Message>> got;
  auto fake_host = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto f = co_await host_t.recv();
      if (!f) co_return;
      auto m = service::dec(*f);
      const bool ping = m && std::holds_alternative<service::msg::Ping>(*m);
      {
        std::lock_guard lock(mu);
        got.push_back(std::move(m));
      }
      if (ping) {
        auto pong = service::internal::message_frame(service::msg::Pong{});
        (void)co_await host_t.send(std::move(pong));
      }
    }
  };
  auto host_task = rt::spawn(h.runtime, fake_host(), "fake-host");
  auto got_where = [&](auto pred) {
    std::lock_guard lock(mu);
    for (auto& m : got) {
      if (m && pred(*m)) return true;
    }
    return false;
  };

  ASSERT_TRUE(quillory_testing::eventually([&] { return !env->named("play-rtt").empty(); }));
  // The lines follow the event: wait for them.
  EXPECT_TRUE(quillory_testing::eventually([&] { return !renderer.starting("maxdelay ").empty(); }));

  // Seqs 1, 2 and 4 of a four-packet XOR group, then its parity: 3 is repaired.
  quillory_core::service::fec::FecEncoder enc;
  enc.set_group_size(4);
  std::optional<std::vector<std::uint8_t>> parity;
  for (std::uint16_t s = 1; s <= 4; ++s) parity = enc.push(s, rtp(s));
  ASSERT_TRUE(parity);
  for (std::uint16_t s : {1, 2, 4}) {
    auto f = service::media::frame_for_send(service::media::kVideoKind, rtp(s));
    ASSERT_TRUE(h.runtime.block_on(host_t.send(std::move(f))));
  }
  ASSERT_TRUE(h.runtime.block_on(host_t.send(service::Frame(parity->begin(), parity->end()))));
  std::set<std::uint16_t> seqs;
  for (int i = 0; i < 4; ++i) {
    auto d = sink.next();
    ASSERT_TRUE(d);
    ASSERT_GE(d->size(), 4u);
    seqs.insert(quillory_proto::wire::get_be16(&(*d)[2]));
  }
  EXPECT_EQ(seqs, (std::set<std::uint16_t>{1, 2, 3, 4}));
  ASSERT_TRUE(quillory_testing::eventually([&] {
    return got_where([](const service::Message& m) {
      auto* d = std::get_if<service::msg::Data>(&m);
      auto* n = d ? std::get_if<wire::data::MediaNack>(&d->data) : nullptr;
      return n && n->seqs == std::vector<std::uint16_t>{3};
    });
  }));

  const auto bye = service::internal::message_frame(service::msg::Bye{});
  ASSERT_TRUE(h.runtime.block_on(host_t.send(bye)));
  ASSERT_TRUE(quillory_testing::eventually([&] { return loop.is_finished(); }));
  EXPECT_EQ(env->named("play-ended"), (std::vector<std::string>{"11"}));
  EXPECT_TRUE(quillory_testing::eventually(
      [&] { return got_where([](const service::Message& m) { return std::holds_alternative<service::msg::Bye>(m); }); }));
  (void)h.runtime.block_on(host_task.stop());
}

}  // namespace
}  // namespace quillory::play::hold
