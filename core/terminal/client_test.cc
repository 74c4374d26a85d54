#include "core/terminal/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rstream/rstream.h"

namespace quillory_core::terminal::client {
namespace {

namespace data = quillory_core::service::wire::data;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T>
std::vector<T> of_kind(const std::vector<wire::DataMsg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs)
    if (const auto* x = std::get_if<T>(&m)) out.push_back(*x);
  return out;
}

// The host's end of one terminal, as a plain stream: what it sends becomes
// the client's input and the client's stream messages reach it.
struct HostEnd {
  HostEnd(std::uint32_t terminal, std::uint64_t now) : id(terminal), stream(rstream::kTerminalHost, now) {}
  std::uint32_t id;
  rstream::Stream stream;

  std::vector<wire::DataMsg> poll(std::uint64_t now) {
    std::vector<wire::DataMsg> msgs;
    for (auto& o : stream.poll(now)) {
      if (auto* d = std::get_if<rstream::Out::Data>(&o.item)) msgs.push_back(data::TermData{id, d->seq, d->data});
      if (auto* a = std::get_if<rstream::Out::Ack>(&o.item)) msgs.push_back(data::TermAck{id, a->ack, a->sack, a->wnd});
      if (auto* c = std::get_if<rstream::Out::Close>(&o.item)) msgs.push_back(data::TermClose{id, c->seq, c->reason});
    }
    return msgs;
  }
  void take(const std::vector<wire::DataMsg>& msgs, std::uint64_t now) {
    for (const auto& m : msgs) {
      if (const auto* d = std::get_if<data::TermData>(&m); d && d->id == id)
        stream.on_segment(d->seq, rstream::RecvSeg::data(d->data), now);
      if (const auto* a = std::get_if<data::TermAck>(&m); a && a->id == id) stream.on_ack(a->ack, a->sack, a->wnd, now);
      if (const auto* c = std::get_if<data::TermClose>(&m); c && c->id == id)
        stream.on_segment(c->seq, rstream::RecvSeg::close(c->reason), now);
    }
  }
};

// Delivers `msgs` to the client.
void deliver(TerminalClient& c, std::vector<wire::DataMsg> msgs, std::uint64_t now) {
  for (auto& m : msgs) c.on_msg(std::move(m), now);
}

// An opened terminal: the host has answered the open.
struct Opened {
  explicit Opened(std::uint64_t now = 0) : id(*client.open(80, 24, now)), host(id, now) {
    (void)client.poll(now);
    deliver(client, host.poll(now), now);
    auto [msgs, events] = client.poll(now);
    EXPECT_EQ(events, (std::vector<ClientEvent>{{ClientEvent::Opened{id}}}));
  }
  TerminalClient client{101};
  std::uint32_t id;
  HostEnd host;
};

TEST(ClientOpen, TheFirstIdIsOddBelowTwoToTheTwentyFourAndOpensCountOn) {
  for (int i = 0; i < 20; ++i) {
    TerminalClient c;
    const auto first = c.open(80, 24, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first % 2, 1u);
    EXPECT_LT(*first, 1u << 24);
    EXPECT_EQ(*c.open(80, 24, 0), *first + 1);
  }
  TerminalClient wrapping(0xffffffffu);
  EXPECT_EQ(*wrapping.open(80, 24, 0), 0xffffffffu);
  EXPECT_EQ(*wrapping.open(80, 24, 0), 1u);  // 0 is never an id
}

TEST(ClientOpen, AFifthTerminalIsRefusedWithLimitAndNothingIsSent) {
  TerminalClient c(7);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.open(80, 24, 0));
  c.close(7, 0);  // closing still counts
  EXPECT_EQ(c.open(80, 24, 0), std::unexpected(std::string("limit")));
  const auto [msgs, events] = c.poll(0);
  EXPECT_EQ(of_kind<data::TermOpen>(msgs).size(), 4u);
  EXPECT_TRUE(events.empty());
}

TEST(ClientOpen, ASilentHostGetsTheOpenEveryHalfSecondAndNoAnswerAtTenSeconds) {
  TerminalClient c(9);
  ASSERT_TRUE(c.open(80, 24, 1000));
  std::vector<std::uint64_t> opens;
  std::vector<std::uint16_t> cols;
  std::vector<ClientEvent> events;
  std::uint64_t now = 1000;
  for (int round = 0; round < 100; ++round) {
    if (now == 1500) c.resize(9, 100, 30, now);  // carried by the repeated open
    auto [msgs, evs] = c.poll(now);
    for (const auto& o : of_kind<data::TermOpen>(msgs)) {
      opens.push_back(now - 1000);
      cols.push_back(o.cols);
    }
    events.insert(events.end(), evs.begin(), evs.end());
    const auto wake = c.next_wake(now);
    if (!wake) break;
    now = *wake;
  }
  ASSERT_EQ(opens.size(), 20u);
  for (std::size_t i = 0; i < opens.size(); ++i) EXPECT_EQ(opens[i], i * 500);
  EXPECT_EQ(cols.front(), 80u);
  EXPECT_EQ(cols.back(), 100u);
  EXPECT_EQ(events, (std::vector<ClientEvent>{{ClientEvent::Closed{9, "no-answer"}}}));
  EXPECT_EQ(now, 11000u);
  EXPECT_EQ(c.size(), 0u);
}

TEST(ClientOpen, TheHostsFirstAnswerDecidesBetweenOpenedAndRefusal) {
  struct Case {
    const char* name;
    wire::DataMsg answer;
    std::vector<ClientEvent> events;
  };
  const std::vector<Case> cases = {
      {"refused", data::TermClose{5, 0, "limit"}, {{ClientEvent::Closed{5, "limit"}}}},
      {"closed without a reason", data::TermClose{5, 1, ""}, {{ClientEvent::Opened{5}}}},
      {"acknowledged", data::TermAck{5, 0, {}, 32}, {{ClientEvent::Opened{5}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TerminalClient c(5);
    ASSERT_TRUE(c.open(80, 24, 0));
    (void)c.poll(0);
    c.on_msg(k.answer, 10);
    EXPECT_EQ(c.poll(10).second, k.events);
  }
}

TEST(ClientClose, AnEmptyReasonFromTheHostIsReportedAsClosed) {
  Opened t;
  t.host.stream.close("");
  deliver(t.client, t.host.poll(10), 10);
  EXPECT_EQ(t.client.poll(10).second, (std::vector<ClientEvent>{{ClientEvent::Closed{t.id, "closed"}}}));
}

TEST(ClientClose, ACloseForAnUnknownTerminalIsAcknowledgedAndEverythingElseDropped) {
  struct Case {
    std::uint32_t seq, ack;
  };
  for (const Case& k : {Case{7, 8}, Case{4294967295u, 4294967295u}}) {
    TerminalClient c(3);
    c.on_msg(data::TermData{44, 0, text("x")}, 0);
    c.on_msg(data::TermClose{44, k.seq, "exit:0"}, 0);
    c.on_msg(data::Chat{"not a terminal message"}, 0);
    const auto [msgs, events] = c.poll(0);
    EXPECT_EQ(msgs, (std::vector<wire::DataMsg>{data::TermAck{44, k.ack, {}, 0}}));
    EXPECT_TRUE(events.empty());
  }
}

TEST(ClientWrite, ABigPasteIsTakenUpToOneMebibyteAndFedAsTheWindowOpens) {
  Opened t;
  const Bytes paste(2 << 20, 'p');
  EXPECT_EQ(t.client.write(t.id, paste), 1048576u);
  EXPECT_EQ(t.client.write(t.id, paste), 0u);  // the queue is full
  EXPECT_EQ(t.client.write(999, paste), 0u);   // unknown
  (void)t.client.poll(10);
  EXPECT_EQ(t.client.term(t.id)->input.size(), 1048576u - 65536u);
  t.client.close(t.id, 20);
  EXPECT_EQ(t.client.write(t.id, text("late")), 0u);
}

TEST(ClientResize, AChangeGoesThreeTimesASecondApartAndNoChangeSendsNothing) {
  Opened t;
  t.client.resize(t.id, 0, 30, 100);
  t.client.resize(t.id, 80, 24, 100);  // the current size
  EXPECT_TRUE(of_kind<data::TermResize>(t.client.poll(100).first).empty());
  EXPECT_EQ(t.client.term(t.id)->resize_until, 0u);
  t.client.resize(t.id, 120, 40, 100);
  std::vector<std::uint64_t> sent;
  for (std::uint64_t now = 100; now <= 6000; now += 50)
    for (const auto& r : of_kind<data::TermResize>(t.client.poll(now).first)) {
      EXPECT_EQ(r, (data::TermResize{t.id, 120, 40}));
      sent.push_back(now);
    }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{100, 1100, 2100}));
}

TEST(ClientCredit, UnconsumedOutputClosesTheWindowAndOneConsumedSegmentReopensItAtOnce) {
  Opened t;
  std::uint64_t now = 10;
  std::size_t shown = 0;
  t.host.stream.write(Bytes(40 * rstream::kMaxSegmentData, 'o'));
  std::uint32_t last_wnd = 32;
  for (int round = 0; round < 40; ++round, now += 10) {
    deliver(t.client, t.host.poll(now), now);
    auto [msgs, events] = t.client.poll(now);
    for (const auto& e : events)
      if (const auto* d = std::get_if<ClientEvent::Data>(&e.event)) shown += d->bytes.size();
    for (const auto& a : of_kind<data::TermAck>(msgs)) last_wnd = a.wnd;
    t.host.take(msgs, now);
  }
  EXPECT_EQ(shown, 32 * rstream::kMaxSegmentData);  // the host stops at the window
  EXPECT_EQ(last_wnd, 0u);
  t.client.consume(t.id, 1u << 30, now);  // more than outstanding: all of it
  EXPECT_EQ(t.client.term(t.id)->stream.unconsumed(), 0u);
}

TEST(ClientCredit, ConsumingOneSegmentAfterAFullWindowSendsAnAckWithWindowOneAtOnce) {
  Opened t;
  std::uint64_t now = 10;
  t.host.stream.write(Bytes(32 * rstream::kMaxSegmentData, 'o'));
  for (int round = 0; round < 10; ++round, now += 10) {
    deliver(t.client, t.host.poll(now), now);
    t.host.take(t.client.poll(now).first, now);
  }
  ASSERT_EQ(t.client.term(t.id)->stream.unconsumed(), 32 * rstream::kMaxSegmentData);
  t.client.consume(t.id, rstream::kMaxSegmentData, now);
  EXPECT_EQ(t.client.next_wake(now), std::optional<std::uint64_t>(now));
  const auto acks = of_kind<data::TermAck>(t.client.poll(now).first);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].wnd, 1u);
}

TEST(ClientClose, OutputAfterClosedNeverReachesTheApplicationAndItsCreditComesBack) {
  Opened t;
  t.host.stream.close("exit:0");
  deliver(t.client, t.host.poll(10), 10);
  EXPECT_EQ(t.client.poll(10).second, (std::vector<ClientEvent>{{ClientEvent::Closed{t.id, "exit:0"}}}));
  // A stream that delivered data after the close was reported: it is given back unseen.
  TerminalClient c(50);
  ASSERT_TRUE(c.open(80, 24, 0));
  (void)c.poll(0);
  c.on_msg(data::TermClose{50, 1, "bye"}, 1);  // held: seq 0 is missing
  c.on_msg(data::TermData{50, 0, text("late")}, 2);
  const auto [msgs, events] = c.poll(3);
  EXPECT_EQ(events, (std::vector<ClientEvent>{{ClientEvent::Opened{50}}, {ClientEvent::Data{50, text("late")}},
                                              {ClientEvent::Closed{50, "bye"}}}));
  c.on_msg(data::TermData{50, 2, text("after")}, 4);  // beyond the close: refused by the stream
  EXPECT_TRUE(c.poll(5).second.empty());
}

TEST(ClientClose, ALocalCloseTheHostOnlyAcknowledgesEndsTenSecondsLaterWithOneClosed) {
  Opened t;
  t.client.close(t.id, 100);
  std::vector<ClientEvent> events;
  std::uint64_t now = 100, ended_at = 0;
  while (now <= 20000 && t.client.size() > 0) {
    auto [msgs, evs] = t.client.poll(now);
    if (!evs.empty()) ended_at = now;
    events.insert(events.end(), evs.begin(), evs.end());
    t.host.take(msgs, now);
    // The host acknowledges, but never sends its own close.
    for (auto& m : t.host.poll(now))
      if (!std::holds_alternative<data::TermClose>(m)) t.client.on_msg(std::move(m), now);
    now = t.client.next_wake(now).value_or(now + 1000);
  }
  EXPECT_EQ(events, (std::vector<ClientEvent>{{ClientEvent::Closed{t.id, "closed"}}}));
  EXPECT_EQ(ended_at, 10100u);
  EXPECT_EQ(t.client.size(), 0u);
}

}  // namespace
}  // namespace quillory_core::terminal::client
