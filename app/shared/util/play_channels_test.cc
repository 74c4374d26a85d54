#include "app/shared/util/play_channels.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::util {
namespace {

namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using state::AppState;
using state::PlaySession;

template <std::size_t I>
wire::InputEvent event_of_tag() {
  wire::InputEvent ev;
  ev.template emplace<I>();
  return ev;
}

// One event of every tag, by tag.
std::vector<wire::InputEvent> every_tag() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<wire::InputEvent>{event_of_tag<I>()...};
  }(std::make_index_sequence<std::variant_size_v<wire::InputEvent::variant>>());
}

struct Play {
  rt::Receiver<wire::InputEvent> input_rx;
  rt::Receiver<wire::DataMsg> data_rx;
};

// A play with a one-slot input channel, registered in `s` under `id`.
Play add_play(AppState& s, std::uint64_t id) {
  auto [input_tx, input_rx] = rt::Channel<wire::InputEvent>::bounded(1);
  auto [data_tx, data_rx] = rt::Channel<wire::DataMsg>::bounded(4);
  std::lock_guard lock(s.plays_mu);
  s.plays.emplace(id, PlaySession{.input_tx = std::move(input_tx),
                                  .data_tx = std::move(data_tx),
                                  .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  return Play{std::move(input_rx), std::move(data_rx)};
}

TEST(Forward, FullChannelLosesContinuousEventsAndHoldsDiscreteOnesUntilThereIsRoom) {
  rt::Runtime runtime({.worker_threads = 1, .name = "fwd"});
  AppState s;
  auto play = add_play(s, 7001);
  const auto events = every_tag();
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t tag = 0; tag < events.size(); ++tag) {
    SCOPED_TRACE(tag);
    const bool lossy = tag == 0 || tag == 3 || tag == 4 || tag == 6;
    EXPECT_EQ(droppable_when_full(events[tag]), lossy);
    const auto filler = wire::InputEvent(wire::event::Char{U'f'});
    ASSERT_TRUE(runtime.block_on(rt::timeout(5s, forward(s, 7001, filler))));  // the channel is now full
    auto sent = rt::spawn(runtime, forward(s, 7001, events[tag]), "forward");
    if (lossy) {
      // Offered once and lost: the call ends without room being made.
      ASSERT_TRUE(runtime.block_on(rt::timeout(5s, sent.join())));
      EXPECT_EQ(play.input_rx.try_recv(), filler);
      EXPECT_EQ(play.input_rx.try_recv().error(), rt::TryRecvError::Empty);
    } else {
      // Waits: the event arrives once the filler is taken.
      EXPECT_EQ(play.input_rx.try_recv(), filler);
      auto got = runtime.block_on(rt::timeout(5s, play.input_rx.recv()));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::optional(events[tag]));
      ASSERT_TRUE(runtime.block_on(rt::timeout(5s, sent.join())));
    }
  }
}

TEST(Forward, ClosedChannelOrUnknownPlayDropsSilently) {
  rt::Runtime runtime({.worker_threads = 1, .name = "fwd"});
  AppState s;
  auto play = add_play(s, 7002);
  play.input_rx.close();
  for (const auto& ev : every_tag()) ASSERT_TRUE(runtime.block_on(rt::timeout(5s, forward(s, 7002, ev))));
  ASSERT_TRUE(runtime.block_on(rt::timeout(5s, forward(s, 7999, every_tag()[8]))));
}

TEST(Forward, UnknownPlayWarnsEveryTimeAndAPlaysFirstInputIsLoggedOnce) {
  rt::Runtime runtime({.worker_threads = 1, .name = "fwd"});
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  quillory_base::log::set_sinks({sink});
  AppState s;
  auto play = add_play(s, 7003);
  const auto key = wire::InputEvent(wire::event::Key{30, true});
  for (int i = 0; i < 2; ++i) {
    runtime.block_on(forward(s, 7004, key));
    runtime.block_on(forward(s, 7003, key));
    (void)play.input_rx.try_recv();
  }
  quillory_base::log::set_sinks({});
  int unknown = 0, first = 0;
  for (const auto& line : sink->last_formatted()) {
    unknown += line.find("input for an unknown play session dropped id=7004") != std::string::npos;
    first += line.find("first local input forwarded to the host id=7003") != std::string::npos;
  }
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(first, 1);
}

TEST(DataSender, ClonesThePlaysSenderOrGivesTheSessionText) {
  AppState s;
  auto play = add_play(s, 7005);
  auto tx = data_sender(s, 7005);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(tx->try_send(wire::DataMsg{}).has_value());
  EXPECT_TRUE(play.data_rx.try_recv().has_value());
  EXPECT_EQ(data_sender(s, 7006).error(), "session not found");
}

}  // namespace
}  // namespace quillory::util
