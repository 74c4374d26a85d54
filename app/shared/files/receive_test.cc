#include "app/shared/files/receive.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/rt/clock.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::files::receive {
namespace {

using namespace std::chrono_literals;
using wire::data::FileAck;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::vector<std::uint8_t> data_of(std::size_t n, std::uint8_t fill = 'x') { return std::vector<std::uint8_t>(n, fill); }

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {  // [from, to)
  std::vector<std::uint32_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rx.reset();
    quillory_testing::expect_spools_released({dir.path()}, budgets);
  }
  ChunkResult chunk(std::uint32_t id, std::uint32_t index, std::size_t n = 10) {
    return rx->chunk(id, index, data_of(n));
  }

  quillory_base::rt::ManualClock clock;
  quillory_testing::TempDir dir;
  SpoolBudgets budgets;
  std::optional<FileReceiver> rx{std::in_place, clock, SpoolPlace{.budgets = &budgets, .dir = dir.path()}};
};

TEST(Acker, WalksTheGapsFromItsContiguousPoint) {
  std::map<std::uint32_t, DiskChunk> held;
  for (std::uint32_t i : {0u, 1u, 2u, 5u, 9u}) held[i] = DiskChunk{};
  Acker acker;
  const auto t = quillory_base::rt::Clock::time_point{} + 1h;
  EXPECT_EQ(acker.ack(7, held, t), (FileAck{.id = 7, .got = 5, .high = 9, .missing = {3, 4, 6, 7, 8}}));
  EXPECT_EQ(acker.next(), 3u);
  EXPECT_EQ(acker.last(), t);
  // `next` never moves back, and indices below it are never listed again.
  held.erase(1);
  EXPECT_EQ(acker.ack(7, held, t).missing, (std::vector<std::uint32_t>{3, 4, 6, 7, 8}));
  EXPECT_EQ(Acker().ack(1, {}, t), (FileAck{.id = 1, .got = 0, .high = 0, .missing = {}}));
}

TEST_F(ReceiverTest, ChunksBeforeTheirBeginPastItsCountAreForgotten) {
  for (std::uint32_t i = 0; i < 5; ++i) chunk(1, i, 10 + i);
  auto began = rx->begin(1, "a.bin", 33, 3);
  ASSERT_TRUE(began);
  EXPECT_EQ(began->ack, (FileAck{.id = 1, .got = 3, .high = 2, .missing = {}}));
  EXPECT_TRUE(began->is_new);
  EXPECT_EQ(rx->announced_bytes(1), 33u);  // 10 + 11 + 12
  auto ended = rx->end(1);
  ASSERT_TRUE(std::holds_alternative<Closed>(ended));
  EXPECT_TRUE(std::get<Closed>(ended).transfer.complete());
}

TEST_F(ReceiverTest, AZeroChunkTransferIsCompleteAtItsEnd) {
  ASSERT_TRUE(rx->begin(2, "empty", 0, 0));
  auto ended = rx->end(2);
  ASSERT_TRUE(std::holds_alternative<Closed>(ended));
  EXPECT_TRUE(std::get<Closed>(ended).transfer.complete());
}

TEST_F(ReceiverTest, ARepeatedBeginRenamesAndIsNotNew) {
  ASSERT_TRUE(rx->begin(3, "one", 1, 4));
  auto again = rx->begin(3, "dir/two", 1, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->name, "two");
  EXPECT_EQ(rx->find(3)->chunks_count, 2u);
}

TEST_F(ReceiverTest, AChunkOfTheUnacknowledgedModeRecountsAnAnnouncementOfTheAcknowledgedOne) {
  // 10,000 bytes: 9 chunks of 1,191 bytes or 5 of 2,048. The sender's last
  // announcement (5) was lost; the two it made before counted 9.
  ASSERT_TRUE(rx->begin(11, "slow.bin", 10'000, 9));
  chunk(11, 0, 2048);
  EXPECT_EQ(rx->find(11)->chunks_count, 5u);
  ASSERT_TRUE(rx->begin(11, "slow.bin", 10'000, 9));  // a late copy of the first announcement
  EXPECT_EQ(rx->find(11)->chunks_count, 5u);
  for (std::uint32_t i = 1; i < 4; ++i) chunk(11, i, 2048);
  EXPECT_TRUE(std::holds_alternative<FileAck>(chunk(11, 4, 10'000 - 4 * 2048)));
  auto ended = rx->end(11);
  ASSERT_TRUE(std::holds_alternative<Closed>(ended));
  EXPECT_TRUE(std::get<Closed>(ended).transfer.complete());
  // Chunks of the acknowledged mode, or a count that is neither mode's, stay as announced.
  ASSERT_TRUE(rx->begin(12, "fast.bin", 10'000, 9));
  chunk(12, 0, 1191);
  EXPECT_EQ(rx->find(12)->chunks_count, 9u);
  ASSERT_TRUE(rx->begin(13, "odd.bin", 10'000, 20));
  chunk(13, 0, 2048);
  EXPECT_EQ(rx->find(13)->chunks_count, 20u);
}

TEST_F(ReceiverTest, AcknowledgementsAreSpacedExceptTheFirstAndTheCompletingOne) {
  ASSERT_TRUE(rx->begin(4, "f", 30, 3));
  clock.advance(30ms);
  EXPECT_TRUE(std::holds_alternative<FileAck>(chunk(4, 0)));  // 25 ms since the begin's
  EXPECT_TRUE(std::holds_alternative<Accepted>(chunk(4, 0)));  // a repeat, too soon
  clock.advance(25ms);
  EXPECT_TRUE(std::holds_alternative<FileAck>(chunk(4, 2)));
  auto last = chunk(4, 1);  // completes it: at once
  ASSERT_TRUE(std::holds_alternative<FileAck>(last));
  EXPECT_EQ(std::get<FileAck>(last), (FileAck{.id = 4, .got = 3, .high = 2, .missing = {}}));
  EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(4, 3)));  // past the count
}

TEST_F(ReceiverTest, AnAcknowledgementHeldBackByTheSpacingIsOwedUntilTheIntervalIsOver) {
  ASSERT_TRUE(rx->begin(4, "f", 50, 5));  // acknowledged: the interval starts here
  const auto begun = clock.now();
  clock.advance(5ms);
  auto first = chunk(4, 0);
  ASSERT_TRUE(std::holds_alternative<Accepted>(first));
  EXPECT_TRUE(std::get<Accepted>(first).owes_ack);  // the first one held back
  clock.advance(5ms);
  auto second = chunk(4, 1);
  ASSERT_TRUE(std::holds_alternative<Accepted>(second));
  EXPECT_FALSE(std::get<Accepted>(second).owes_ack);  // already owed
  EXPECT_EQ(rx->next_owed_ack(), begun + kAckInterval);
  clock.advance(14ms);
  EXPECT_TRUE(rx->take_owed_acks().empty());
  clock.advance(1ms);
  EXPECT_EQ(rx->take_owed_acks(), (std::vector<FileAck>{{.id = 4, .got = 2, .high = 1, .missing = {}}}));
  EXPECT_EQ(rx->next_owed_ack(), std::nullopt);  // paid
  EXPECT_TRUE(rx->take_owed_acks().empty());
  // An acknowledgement sent for a chunk pays what was owed.
  clock.advance(5ms);
  ASSERT_TRUE(std::holds_alternative<Accepted>(chunk(4, 2)));
  clock.advance(20ms);
  EXPECT_TRUE(std::holds_alternative<FileAck>(chunk(4, 3)));
  EXPECT_EQ(rx->next_owed_ack(), std::nullopt);
}

TEST_F(ReceiverTest, AChunkOfAnotherLengthFailsTheTransferAndItsLaterMessagesAreStale) {
  ASSERT_TRUE(rx->begin(5, "doc.txt", 20, 2));
  chunk(5, 0, 10);
  auto failed = chunk(5, 0, 9);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).name, "doc.txt");
  EXPECT_EQ(rx->open(), 0u);
  // The sender's later chunks and ends open nothing and get no answer.
  EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(5, 1, 10)));
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(5)));
  EXPECT_EQ(rx->open(), 0u);
}

TEST_F(ReceiverTest, ByteLimitsFailTheTransferThatWouldPassThem) {
  rx.emplace(clock, SpoolPlace{.budgets = &budgets, .dir = dir.path()}, Limits{.max_bytes = 100});
  ASSERT_TRUE(rx->begin(6, "a", 0, 10));
  EXPECT_FALSE(std::holds_alternative<Failed>(chunk(6, 0, 60)));
  EXPECT_FALSE(std::holds_alternative<Failed>(chunk(6, 1, 40)));  // exactly the limit
  EXPECT_FALSE(std::holds_alternative<Failed>(chunk(6, 1, 40)));  // a repeat counts once
  EXPECT_TRUE(std::holds_alternative<Failed>(chunk(6, 2, 1)));
  EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(6, 3, 1)));  // failed lately
  // The receiver's total counts every open transfer.
  ASSERT_TRUE(rx->begin(7, "b", 0, 10));
  ASSERT_TRUE(rx->begin(8, "c", 0, 10));
  EXPECT_FALSE(std::holds_alternative<Failed>(chunk(7, 0, 70)));
  EXPECT_TRUE(std::holds_alternative<Failed>(chunk(8, 0, 31)));
  EXPECT_EQ(rx->open(), 1u);
}

TEST_F(ReceiverTest, AFullSpoolQueueIgnoresTheChunkAndKeepsTheTransfer) {
  ASSERT_TRUE(rx->begin(9, "q", 20, 2));
  budgets.QUEUED_SPOOL_BYTES.used = budgets.QUEUED_SPOOL_BYTES.limit;
  EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(9, 0)));
  budgets.QUEUED_SPOOL_BYTES.used = 0;
  EXPECT_EQ(rx->open(), 1u);
  EXPECT_EQ(rx->announced_bytes(9), 0u);
  EXPECT_TRUE(std::holds_alternative<Accepted>(chunk(9, 0)));  // the retransmission is taken
  EXPECT_EQ(rx->announced_bytes(9), 10u);
}

TEST_F(ReceiverTest, FileEndAsksForTheGapsAtMostEightTimesSpacedByOneHundredMs) {
  ASSERT_TRUE(rx->begin(10, "gaps", 50, 5));
  for (std::uint32_t i : {0u, 2u, 4u}) chunk(10, i);
  auto first = rx->end(10);
  ASSERT_TRUE(std::holds_alternative<Resend>(first));
  EXPECT_EQ(std::get<Resend>(first).missing, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(std::get<Resend>(first).round, 1);
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(10)));  // again at once: too soon
  chunk(10, 4);                                                // an accepted chunk clears the timer
  ASSERT_TRUE(std::holds_alternative<Resend>(rx->end(10)));
  for (std::uint8_t round = 3; round <= kMaxRounds; ++round) {
    clock.advance(kResendInterval);
    auto r = rx->end(10);
    ASSERT_TRUE(std::holds_alternative<Resend>(r)) << int(round);
    EXPECT_EQ(std::get<Resend>(r).round, round);
  }
  clock.advance(kResendInterval);
  auto ninth = rx->end(10);
  ASSERT_TRUE(std::holds_alternative<Closed>(ninth));
  EXPECT_FALSE(std::get<Closed>(ninth).transfer.complete());
}

TEST_F(ReceiverTest, AFileEndTooSoonAfterARequestIsAnsweredOnceTheIntervalIsOver) {
  // The answer to a short request ends within the interval; its chunk was
  // lost again, and nothing else is coming.
  ASSERT_TRUE(rx->begin(14, "short", 30, 3));
  for (std::uint32_t i : {0u, 2u}) chunk(14, i);
  ASSERT_TRUE(std::holds_alternative<Resend>(rx->end(14)));
  clock.advance(20ms);
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(14)));
  EXPECT_EQ(rx->next_held_end(), clock.now() - 20ms + kResendInterval);
  EXPECT_TRUE(rx->take_held_ends().empty());
  clock.advance(80ms);
  auto held = rx->take_held_ends();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, 14u);
  ASSERT_TRUE(std::holds_alternative<Resend>(held[0].second));
  EXPECT_EQ(std::get<Resend>(held[0].second).missing, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(std::get<Resend>(held[0].second).round, 2);
  EXPECT_FALSE(rx->next_held_end());
  // Held again, and the chunk comes meanwhile: the held end closes it whole.
  clock.advance(10ms);
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(14)));
  chunk(14, 1);
  held = rx->take_held_ends();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Closed>(held[0].second));
  EXPECT_TRUE(std::get<Closed>(held[0].second).transfer.complete());
}

TEST_F(ReceiverTest, ANinthIdEvictsAPendingTransferFirstThenTheIdleLongest) {
  struct Case {
    const char* name;
    int pending;         // how many of the eight have not begun (made first, so idle longest)
    std::uint32_t gone;  // the id evicted
  };
  for (const Case& c : std::vector<Case>{{"pending first", 2, 1}, {"idle longest", 0, 0}}) {
    SCOPED_TRACE(c.name);
    rx.emplace(clock, SpoolPlace{.budgets = &budgets, .dir = dir.path()});
    // Ids 0 and 1 are the oldest; among the pending ones 1 is idle longer
    // than 0 once 0 has had a chunk.
    for (std::uint32_t id = 0; id < kMaxTransfers; ++id) {
      if (id < static_cast<std::uint32_t>(c.pending))
        chunk(id, 0);
      else
        ASSERT_TRUE(rx->begin(id, "f", 0, 1));
      clock.advance(1ms);
    }
    if (c.pending > 0) {
      clock.advance(1ms);
      chunk(0, 1);
    }
    chunk(100, 0);
    EXPECT_EQ(rx->open(), kMaxTransfers);
    EXPECT_EQ(rx->find(c.gone), nullptr);
    EXPECT_NE(rx->find(100), nullptr);
    // An announced transfer that goes is told; a stray chunk's entry is not.
    auto dropped = rx->take_dropped();
    if (c.pending > 0) {
      EXPECT_TRUE(dropped.empty());
    } else {
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].id, c.gone);
      EXPECT_FALSE(dropped[0].transfer.complete());
    }
  }
}

TEST_F(ReceiverTest, AnIdleTransferIsSweptByTheNextBeginOrUnknownChunk) {
  for (bool by_begin : {true, false}) {
    SCOPED_TRACE(by_begin ? "begin" : "chunk");
    ASSERT_TRUE(rx->begin(20, "idle", 0, 2));
    clock.advance(kIdleLimit - 1ms);
    chunk(20, 0);  // activity: the idle time starts again
    clock.advance(kIdleLimit - 1ms);
    if (by_begin) {
      ASSERT_TRUE(rx->begin(21, "other", 0, 1));
    } else {
      chunk(21, 0);
    }
    EXPECT_NE(rx->find(20), nullptr);
    clock.advance(1ms);  // 20 has now been idle for the whole limit
    chunk(21, 0);        // a known id: no housekeeping
    EXPECT_NE(rx->find(20), nullptr);
    EXPECT_EQ(rx->next_idle(), clock.now());
    if (by_begin) {
      ASSERT_TRUE(rx->begin(22, "new", 0, 1));
    } else {
      chunk(22, 0);
    }
    EXPECT_EQ(rx->find(20), nullptr);
    EXPECT_NE(rx->find(21), nullptr);
    EXPECT_EQ(rx->open(), 2u);
    // Announced, so it is told, and its late messages are stale.
    auto dropped = rx->take_dropped();
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].id, 20u);
    EXPECT_EQ(dropped[0].transfer.name, "idle");
    EXPECT_TRUE(rx->take_dropped().empty());
    EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(20, 1)));
    rx.emplace(clock, SpoolPlace{.budgets = &budgets, .dir = dir.path()});
  }
  // An idle transfer's own announcement is its activity: it goes on.
  ASSERT_TRUE(rx->begin(23, "slow", 0, 2));
  clock.advance(kIdleLimit);
  auto again = rx->begin(23, "slow", 0, 2);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  EXPECT_TRUE(rx->take_dropped().empty());
}

TEST_F(ReceiverTest, FarApartIndicesOfTheLargestCountAreAnsweredFromTheGaps) {
  ASSERT_TRUE(rx->begin(30, "huge", 0, kU32Max));
  chunk(30, 0);
  clock.advance(kAckInterval);
  auto ack = chunk(30, kU32Max - 1);
  ASSERT_TRUE(std::holds_alternative<FileAck>(ack));
  EXPECT_EQ(std::get<FileAck>(ack), (FileAck{.id = 30, .got = 2, .high = kU32Max - 1, .missing = range(1, 129)}));
  auto ended = rx->end(30);
  ASSERT_TRUE(std::holds_alternative<Resend>(ended));
  EXPECT_EQ(std::get<Resend>(ended).missing, range(1, 901));
  EXPECT_FALSE(rx->find(30)->complete());
}

TEST_F(ReceiverTest, ACompleteTransferWhoseEndsWereLostIsClosedOneSecondAfterItsLastChunk) {
  ASSERT_TRUE(rx->begin(40, "lost-end.txt", 20, 2));
  ASSERT_TRUE(rx->begin(41, "incomplete", 20, 2));
  chunk(40, 0);
  chunk(41, 0);
  clock.advance(500ms);
  chunk(40, 1);
  EXPECT_EQ(rx->next_finish(), clock.now() + kFinishAfter);
  clock.advance(600ms);
  chunk(40, 1);  // a retransmission: the second starts again
  clock.advance(kFinishAfter - 1ms);
  EXPECT_TRUE(rx->take_finished().empty());
  clock.advance(1ms);
  auto done = rx->take_finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 40u);
  EXPECT_TRUE(done[0].transfer.complete());
  EXPECT_FALSE(rx->next_finish());  // the incomplete one waits for its FileEnd
  EXPECT_NE(rx->find(41), nullptr);
}

TEST_F(ReceiverTest, LateCopiesOfAClosedTransferOpenNothing) {
  ASSERT_TRUE(rx->begin(50, "done", 10, 1));
  chunk(50, 0);
  ASSERT_TRUE(std::holds_alternative<Closed>(rx->end(50)));
  // A late copy of its chunk, and its second FileEnd, get the final
  // acknowledgement, so a sender that missed it still finishes; a late
  // FileBegin is stale.
  auto late = chunk(50, 0);
  ASSERT_TRUE(std::holds_alternative<FileAck>(late));
  EXPECT_EQ(std::get<FileAck>(late), (FileAck{.id = 50, .got = 1, .high = 0, .missing = {}}));
  auto again = rx->end(50);
  ASSERT_TRUE(std::holds_alternative<Confirm>(again));
  EXPECT_EQ(std::get<Confirm>(again).ack, (FileAck{.id = 50, .got = 1, .high = 0, .missing = {}}));
  EXPECT_FALSE(rx->begin(50, "done", 10, 1));
  EXPECT_EQ(rx->open(), 0u);
  // An incomplete one: its late chunks are ignored.
  ASSERT_TRUE(rx->begin(51, "cut", 20, 2));
  for (std::uint8_t r = 0; r <= kMaxRounds; ++r) {
    (void)rx->end(51);
    clock.advance(kResendInterval);
  }
  EXPECT_TRUE(std::holds_alternative<Ignored>(chunk(51, 0)));
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(51)));
  // Long after, the id is a new transfer again.
  clock.advance(kClosedMemory);
  EXPECT_TRUE(rx->begin(50, "again", 10, 1));
}

TEST_F(ReceiverTest, ProgressIsDueForANamedTransferEveryOneHundredFiftyMs) {
  chunk(60, 0);
  EXPECT_FALSE(rx->progress_due(60));  // no name yet
  EXPECT_FALSE(rx->announced_bytes(60));
  ASSERT_TRUE(rx->begin(60, "p", 1000, 100));
  auto first = rx->progress_due(60);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "p");
  EXPECT_EQ(first->received, 10u);
  EXPECT_EQ(first->total, 1000u);
  chunk(60, 1);
  clock.advance(kProgressInterval - 1ms);
  EXPECT_FALSE(rx->progress_due(60));
  clock.advance(1ms);
  auto second = rx->progress_due(60);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->received, 20u);
}

TEST_F(ReceiverTest, AChunkBeforeItsBeginIsHeldUnacknowledgedAndItsEndWaitsForTheBegin) {
  // One chunk of a one-chunk file whose announcements were all lost: a count
  // of one held would read as the whole file to its sender.
  auto got = chunk(70, 0);
  ASSERT_TRUE(std::holds_alternative<Accepted>(got));
  EXPECT_FALSE(std::get<Accepted>(got).owes_ack);
  EXPECT_FALSE(rx->next_owed_ack());
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(70)));
  EXPECT_EQ(rx->open(), 1u);
  // The announcement that comes again finds it, and the next end closes it whole.
  auto began = rx->begin(70, "late.txt", 10, 1);
  ASSERT_TRUE(began);
  EXPECT_EQ(began->ack, (FileAck{.id = 70, .got = 1, .high = 0, .missing = {}}));
  auto ended = rx->end(70);
  ASSERT_TRUE(std::holds_alternative<Closed>(ended));
  EXPECT_TRUE(std::get<Closed>(ended).transfer.complete());
  EXPECT_TRUE(rx->take_dropped().empty());
  // Without its announcement it waits out the idle limit and is then told.
  chunk(71, 0);
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(71)));
  clock.advance(kIdleLimit);
  rx->sweep();
  auto dropped = rx->take_dropped();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].id, 71u);
  EXPECT_FALSE(dropped[0].transfer.complete());
  EXPECT_EQ(rx->open(), 0u);
}

TEST_F(ReceiverTest, ResendRoundsThatBringNewChunksDoNotCountTowardsTheLimit) {
  // Forty chunks, one delivered per round: forty rounds, never closed
  // incomplete.
  constexpr std::uint32_t kChunks = 40;
  ASSERT_TRUE(rx->begin(80, "long", 400, kChunks));
  for (std::uint32_t i = 0; i < kChunks; ++i) {
    auto asked = rx->end(80);
    ASSERT_TRUE(std::holds_alternative<Resend>(asked)) << i;
    EXPECT_EQ(std::get<Resend>(asked).round, i + 1);
    EXPECT_EQ(std::get<Resend>(asked).missing.front(), i);
    chunk(80, i);
    clock.advance(kResendInterval);
  }
  auto ended = rx->end(80);
  ASSERT_TRUE(std::holds_alternative<Closed>(ended));
  EXPECT_TRUE(std::get<Closed>(ended).transfer.complete());
  // A repeat of a chunk held is no new chunk: eight requests it does not
  // answer, and the ninth end closes the transfer as it is.
  ASSERT_TRUE(rx->begin(81, "stuck", 20, 2));
  chunk(81, 0);
  for (std::uint8_t round = 1; round <= kMaxRounds; ++round) {
    ASSERT_TRUE(std::holds_alternative<Resend>(rx->end(81))) << int(round);
    chunk(81, 0);
    clock.advance(kResendInterval);
  }
  auto stuck = rx->end(81);
  ASSERT_TRUE(std::holds_alternative<Closed>(stuck));
  EXPECT_FALSE(std::get<Closed>(stuck).transfer.complete());
}

TEST_F(ReceiverTest, AHeldEndWaitsWhileTheAnswersChunksComeAndIsAnsweredOnceTheyStop) {
  // The first end asks for 900 chunks; the second, 30 ms later, is held. The
  // answer then streams for longer than the interval: asking again while it
  // comes would ask for chunks already on their way.
  ASSERT_TRUE(rx->begin(90, "big", 10'000, 1000));
  for (std::uint32_t i = 900; i < 1000; ++i) chunk(90, i);
  ASSERT_TRUE(std::holds_alternative<Resend>(rx->end(90)));
  clock.advance(30ms);
  EXPECT_TRUE(std::holds_alternative<Nothing>(rx->end(90)));
  for (std::uint32_t i = 0; i < 20; ++i) {
    clock.advance(10ms);
    chunk(90, i);
    EXPECT_TRUE(rx->take_held_ends().empty()) << i;
  }
  EXPECT_EQ(rx->next_held_end(), clock.now() + kResendInterval);
  // The answer's own ends were lost: once it has been quiet for the
  // interval, the held end asks for what is still missing.
  clock.advance(kResendInterval - 1ms);
  EXPECT_TRUE(rx->take_held_ends().empty());
  clock.advance(1ms);
  auto held = rx->take_held_ends();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Resend>(held[0].second));
  EXPECT_EQ(std::get<Resend>(held[0].second).round, 2u);
  EXPECT_EQ(std::get<Resend>(held[0].second).missing.front(), 20u);
}

}  // namespace
}  // namespace quillory::files::receive
