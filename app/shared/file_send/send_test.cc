// The file sender on side a of the lossy session link, the receive side's
// Inbox on side b, the real session encoding between; and the sender against
// a bare channel where a test plays a receiver message by message.

#include "app/shared/file_send/send.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "app/shared/files/inbox.h"
#include "base/json/json.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/task_set.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/file_sender.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/lossy_link.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"
#include "testing/ui_events.h"

namespace quillory::file_send {
namespace {

namespace data = wire::data;
using namespace std::chrono_literals;
using quillory_testing::LossyLink;
using quillory_testing::random_bytes;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s) {
  return quillory_testing::eventually(pred, limit, 2ms);
}

using Events = quillory_testing::UiEvents;

// The sender's session on side a, an Inbox on side b. The first `lost_acks`
// FileAck messages of the receiver never leave it (2: both announcements go
// unanswered); its FileResend always does. A message to the inbox for which
// `lose` holds is lost on the way.
using Lose = std::function<bool(const wire::DataMsg&)>;
class SendOverLink {
 public:
  SendOverLink(rt::Runtime& runtime, LossyLink::Options options, const fs::path& saves, const fs::path& spool,
               std::size_t lost_acks = 0, Lose lose = {})
      : lose_(std::move(lose)), resends_(runtime.executor()) {
    link_.emplace(runtime.executor(), options);
    clock_ = options.clock != nullptr ? options.clock : &rt::system_clock();
    inbox_.emplace(files::receive::InboxEnv{
        .peer = "Desk",
        .emit = [this](std::string_view n, std::string p) { events.add(n, std::move(p)); },
        .offer =
            [this, tx = link_->b_sender(), lost_acks](wire::DataMsg m) mutable {
              if (std::holds_alternative<data::FileAck>(m) && acks_offered_++ < lost_acks) return;
              (void)tx.try_send(std::move(m));
            },
        .clipboard_seen = {},
        .clipboard_claim = {},
        .may_save = {},
        .announce_begin = false,
        .session_sid = std::nullopt,
        .save_dir = saves,
        .spool = files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool},
        .saves = &quillory_testing::save_limiter(),
        .limits = {},
        .executor = runtime.executor(),
        .clock = clock_,
    });
    link_->start([this](wire::DataMsg m) { to_sender(std::move(m)); },
                 [this](wire::DataMsg m) { to_inbox(std::move(m)); });
  }
  ~SendOverLink() { link_.reset(); }

  DataSender sender() const { return link_->a_sender(); }
  LossyLink& link() { return *link_; }
  Service sends;  // the sender's, which the receiver's answers reach
  Events events;
  std::atomic<int> resends_answered{0};

 private:
  void to_sender(wire::DataMsg m) {
    std::visit(quillory_base::Overload{
                   [&](data::FileAck& a) {
                     sends.on_ack(link_->a_sender(), a.id, a.got, a.high, std::move(a.missing));
                   },
                   [&](data::FileResend& r) {
                     ++resends_answered;
                     std::lock_guard lock(mu_);
                     resends_.reap();
                     resends_.spawn(
                         [](Service* sends, DataSender tx, data::FileResend r,
                            rt::Clock* clock) -> boost::asio::awaitable<void> {
                           const bool answered =
                               co_await sends->resend(std::move(tx), r.id, std::move(r.missing), *clock);
                           (void)answered;
                         }(&sends, link_->a_sender(), std::move(r), clock_),
                         "file-resend");
                   },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(m));
  }
  void to_inbox(wire::DataMsg m) {
    if (lose_ && lose_(m)) return;
    std::visit(quillory_base::Overload{
                   [&](data::FileBegin& b) { inbox_->on_begin(b); },
                   [&](data::FileChunk& c) { inbox_->on_chunk(std::move(c)); },
                   [&](data::FileEnd& e) { inbox_->on_end(e); },
                   [](auto&) {},
               },
               static_cast<wire::DataMsg::variant&>(m));
  }

  Lose lose_;
  std::atomic<std::size_t> acks_offered_{0};
  rt::Clock* clock_ = nullptr;
  std::mutex mu_;  // guards resends_ (the link's task and the destructor)
  rt::TaskSet resends_;
  std::optional<files::receive::Inbox> inbox_;
  std::optional<LossyLink> link_;
};

class SendTest : public ::testing::Test {
 protected:
  void TearDown() override { quillory_testing::expect_spools_released({spool.path(), saves.path()}); }

  // The one "file-recv" of the transfer, once it came.
  json::Value received(SendOverLink& side) {
    EXPECT_TRUE(eventually([&] { return !side.events.named("file-recv").empty(); }));
    auto recv = side.events.named("file-recv");
    EXPECT_EQ(recv.size(), 1u);
    return recv.empty() ? json::Value() : recv[0];
  }

  quillory_testing::TempDir saves;
  quillory_testing::TempDir spool;
  quillory_testing::TempDir sources;
  Service sends;  // of the tests that play the receiver on a bare channel
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .name = "send"}};
};

const std::vector<std::pair<const char*, LossyLink::Options>>& profiles() {
  static const std::vector<std::pair<const char*, LossyLink::Options>> all = {
      {"lossless", {}},
      {"1% loss", {.a_to_b = {.drop = 0.01}, .b_to_a = {.drop = 0.01}}},
      {"5% loss", {.a_to_b = {.drop = 0.05}, .b_to_a = {.drop = 0.05}}},
      {"20% loss", {.a_to_b = {.drop = 0.20}, .b_to_a = {.drop = 0.20}}},
      {"5% duplicated, reordered up to 50 ms",
       {.a_to_b = {.duplicate = 0.05, .reorder = 0.2, .reorder_hold = 50ms},
        .b_to_a = {.duplicate = 0.05, .reorder = 0.2, .reorder_hold = 50ms}}},
      {"20 +- 10 ms delay",
       {.a_to_b = {.delay = 10ms, .jitter = 20ms}, .b_to_a = {.delay = 10ms, .jitter = 20ms}}},
  };
  return all;
}

// What one transfer came to: the sender's answer and the receiver's one
// report. A whole file, or under heavy loss a failure both sides report.
struct Outcome {
  bool sent = false;
  json::Value recv;
};

void expect_whole_or_failed_on_both_sides(const Outcome& o, const std::vector<std::uint8_t>& content,
                                          const fs::path& saves, bool may_fail) {
  if (!o.recv.is_object()) {
    ADD_FAILURE() << "no report from the receiver (sent: " << o.sent << ")";
    return;
  }
  if (!o.sent || o.recv["ok"] != true) {
    EXPECT_TRUE(may_fail) << "sent: " << o.sent << ", received: " << o.recv.dump();
    EXPECT_FALSE(o.sent) << "the sender reported success for a file the receiver reported lost";
    EXPECT_EQ(o.recv["ok"], false);
    EXPECT_EQ(o.recv["bytes"], 0);
    return;
  }
  EXPECT_EQ(o.recv["bytes"], content.size());
  EXPECT_EQ(quillory_testing::slurp(saves / o.recv.value("name", "?")), std::string(content.begin(), content.end()));
}

TEST_F(SendTest, FilesOfEverySizeArriveWholeOverEveryLink) {
  const std::vector<std::size_t> sizes = {0, 1, 1191, 1192, 10u << 20};
  std::uint32_t seed = 1;
  for (const auto& [profile, options] : profiles()) {
    for (const std::size_t size : sizes) {
      if (size == (10u << 20) && std::string_view(profile) == "1% loss") continue;  // 5 % and 20 % cover it
      SCOPED_TRACE(std::string(profile) + ", " + std::to_string(size) + " bytes");
      const auto content = random_bytes(size, ++seed);
      const fs::path path = sources.path() / ("f" + std::to_string(seed) + ".bin");
      quillory_testing::put_file(path, std::string(content.begin(), content.end()));
      // Each case saves into a folder of its own: a case that fails leaves
      // nothing in the way of the next.
      const fs::path case_saves = saves.path() / std::to_string(seed);
      fs::create_directory(case_saves);
      SendOverLink side(runtime, options, case_saves, spool.path());
      auto probe = std::make_shared<SendProbe>();
      auto file = OpenFile::open(path);
      ASSERT_TRUE(file);
      Outcome o;
      o.sent = runtime.block_on(side.sends.send_as("data.bin", Source(file), side.sender(), size, nullptr,
                                                   seed, rt::system_clock(), probe));
      o.recv = received(side);
      // Under loss both announcements or their acks may be lost: the
      // transfer then goes in the unacknowledged mode.
      if (std::string_view(profile) == "lossless") {
        EXPECT_TRUE(probe->fast);
      }
      expect_whole_or_failed_on_both_sides(o, content, case_saves, std::string_view(profile) == "20% loss");
      // Small files on a clean link never need a chunk twice; a long one may
      // meet a retransmission timeout when the machine stalls the receiver.
      if (std::string_view(profile) == "lossless" && size <= 1192) {
        EXPECT_EQ(probe->resent.load(), 0u);
      }
      if (std::string_view(profile).ends_with("loss") && size == (10u << 20) && probe->fast) {
        EXPECT_GT(probe->resent.load(), 0u);
      }
      fs::remove(path);
    }
  }
}

// The unacknowledged mode at 20 % loss, one size per test: the
// acknowledgements of both announcements are lost on top of the link's loss,
// so every transfer goes in 2,048-byte chunks without the sender's own
// retransmission. Whatever else is lost, the sender may report success only
// for a file the receiver holds whole, and the receiver reports every
// transfer once.
class UnacknowledgedSend : public SendTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UnacknowledgedSend, AtTwentyPercentLossAFileArrivesWholeOrBothSidesReportItFailed) {
  constexpr int kRuns = 4;
  const std::size_t size = GetParam();
  for (int k = 0; k < kRuns; ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    const auto seed = static_cast<std::uint32_t>(size * kRuns + k + 1);
    const auto content = random_bytes(size, seed);
    const fs::path case_saves = saves.path() / std::to_string(k);
    fs::create_directory(case_saves);
    SendOverLink side(runtime, {.a_to_b = {.drop = 0.20}, .b_to_a = {.drop = 0.20}}, case_saves, spool.path(),
                      /*lost_acks=*/2);
    auto probe = std::make_shared<SendProbe>();
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
    Outcome o;
    o.sent = runtime.block_on(side.sends.send_as("slow.bin", Source(bytes), side.sender(), size, nullptr,
                                                 seed, rt::system_clock(), probe));
    o.recv = received(side);
    EXPECT_FALSE(probe->fast);
    expect_whole_or_failed_on_both_sides(o, content, case_saves, /*may_fail=*/true);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UnacknowledgedSend, ::testing::Values(0, 1, 1191, 1192, 2049, 200'000, 2u << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param) + "Bytes";
                         });

TEST_F(SendTest, ASparseFileOf300MiBArrivesWhole) {
  const fs::path path = sources.path() / "disk.img";
  const std::uint64_t size = 300ull << 20;
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::uint64_t at : std::vector<std::uint64_t>{0, 1ull << 20, 150ull << 20, size - 5}) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write("marks", 5);
    }
  }
  ASSERT_EQ(fs::file_size(path), size);
  SendOverLink side(runtime, {}, saves.path(), spool.path());
  EXPECT_TRUE(runtime.block_on(side.sends.send_path(path, side.sender())));
  auto recv = received(side);
  EXPECT_EQ(recv["ok"], true);
  EXPECT_EQ(recv["bytes"], size);
  EXPECT_TRUE(quillory_testing::same_contents(path, saves.path() / "disk.img"));
}

TEST_F(SendTest, ALegacyTransferOverALossyLinkCompletesThroughResendRounds) {
  // The link's loss is left to its seed (no chunk of the 98 is lost under some
  // seeds), so the first copy of chunk 50 to reach the receiver is lost for
  // sure: every run needs at least one resend round.
  const auto content = random_bytes(200'000, 9);
  std::atomic<int> fifties{0};
  SendOverLink side(runtime, {.a_to_b = {.drop = 0.05}, .b_to_a = {.drop = 0.02}}, saves.path(), spool.path(),
                    /*lost_acks=*/2, [&](const wire::DataMsg& m) {
                      const auto* c = std::get_if<data::FileChunk>(&m);
                      return c != nullptr && c->index == 50 && ++fifties == 1;
                    });
  auto probe = std::make_shared<SendProbe>();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
  EXPECT_TRUE(runtime.block_on(side.sends.send_as("old.bin", Source(bytes), side.sender(), content.size(),
                                                  nullptr, 77, rt::system_clock(), probe)));
  EXPECT_FALSE(probe->fast);
  auto recv = received(side);
  EXPECT_EQ(recv["ok"], true);
  EXPECT_GT(side.resends_answered.load(), 0);
  EXPECT_GE(fifties.load(), 2);  // the lost copy and a resent one
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "old.bin"), std::string(content.begin(), content.end()));
}

TEST_F(SendTest, AnUnansweredTransferWhoseLastAnnouncementIsLostStillArrivesWhole) {
  // Both acknowledgements lost, so the sender goes on in 2,048-byte chunks,
  // and the announcement counting them lost too: the receiver holds the count
  // of the 1,191-byte chunks (168 against 98).
  const auto content = random_bytes(200'000, 12);
  std::atomic<int> begins{0};
  SendOverLink side(runtime, {}, saves.path(), spool.path(), /*lost_acks=*/2, [&](const wire::DataMsg& m) {
    return std::holds_alternative<data::FileBegin>(m) && ++begins > 2;
  });
  auto probe = std::make_shared<SendProbe>();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
  EXPECT_TRUE(runtime.block_on(side.sends.send_as("late.bin", Source(bytes), side.sender(), content.size(),
                                                  nullptr, 78, rt::system_clock(), probe)));
  EXPECT_FALSE(probe->fast);
  EXPECT_EQ(begins.load(), 3);
  auto recv = received(side);
  EXPECT_EQ(recv["ok"], true);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "late.bin"), std::string(content.begin(), content.end()));
}

TEST_F(SendTest, AChunkLostAgainInItsResendIsAskedForOnceTheResendsEndsAreIn) {
  // The resend of one lost chunk ends within the receiver's resend interval
  // and loses that chunk again: nothing more comes from the sender, so the
  // receiver must ask once more by itself.
  const auto content = random_bytes(20'000, 13);
  std::atomic<int> fives{0};
  SendOverLink side(runtime, {}, saves.path(), spool.path(), /*lost_acks=*/2, [&](const wire::DataMsg& m) {
    const auto* c = std::get_if<data::FileChunk>(&m);
    return c != nullptr && c->index == 5 && ++fives <= 2;
  });
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
  EXPECT_TRUE(runtime.block_on(
      side.sends.send_as("twice.bin", Source(bytes), side.sender(), content.size(), nullptr, 79)));
  auto recv = received(side);
  EXPECT_EQ(recv["ok"], true);
  EXPECT_EQ(fives.load(), 3);
  EXPECT_EQ(quillory_testing::slurp(saves.path() / "twice.bin"), std::string(content.begin(), content.end()));
}

// ---- against a bare channel ----------------------------------------------------

// The session's channel as a test reads it: every message the sender queued.
struct BareSession {
  BareSession() {
    auto [t, r] = rt::Channel<wire::DataMsg>::bounded(1 << 16);
    tx = std::move(t);
    rx = std::move(r);
  }
  std::vector<wire::DataMsg> drain() {
    std::vector<wire::DataMsg> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  DataSender tx;
  rt::Receiver<wire::DataMsg> rx;
};

template <class T>
std::vector<T> only(const std::vector<wire::DataMsg>& all) {
  std::vector<T> out;
  for (const auto& m : all)
    if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
  return out;
}

// Plays the receiver of transfer `id`, three bins long, on `session` until
// `task` has finished: the word that makes the send fast, the three bins
// taken as the clock moves on, and their acknowledgement.
template <class Task>
void acknowledge_three_bins(Service& sends, BareSession& session, std::uint32_t id, rt::ManualClock& clock,
                            Task& task) {
  sends.on_ack(session.tx, id, 0, 0, {});
  std::size_t bins = 0;
  ASSERT_TRUE(eventually([&] {
    bins += only<data::FileBin>(session.drain()).size();
    clock.advance(1ms);
    return bins >= 3;
  }));
  sends.on_ack(session.tx, id, 3, 2, {});
  ASSERT_TRUE(eventually([&] {
    clock.advance(10ms);
    return task.is_finished();
  }));
}

TEST_F(SendTest, AnUnansweredAnnouncementGivesPacedLegacyChunksAndSuccessOnlyOnTheReceiversWord) {
  auto logs = quillory_testing::capture_logs("quillory_app::file_send");
  struct Case {
    const char* name;
    bool final_ack;  // the receiver says it holds all 10 chunks after the ends
  };
  for (const Case c : {Case{"the word comes", true}, Case{"no word ever comes", false}}) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock;
    BareSession session;
    const auto content = random_bytes(20'000, 3);  // 17 fast chunks, 10 legacy ones
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
    auto task = rt::spawn(
        runtime.executor(),
        sends.send_as("a.bin", Source(bytes), session.tx, content.size(), nullptr, 5, clock), "send");
    std::vector<wire::DataMsg> seen;
    auto more = [&] {
      auto m = session.drain();
      seen.insert(seen.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    };
    // Probing: a FileBegin, 400 ms, another, 600 ms, then legacy mode.
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileBegin>(seen).size() == 1; }));
    clock.wait_for_timers(1);
    clock.advance(400ms);
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileBegin>(seen).size() == 2; }));
    clock.wait_for_timers(1);
    clock.advance(600ms);
    // Four chunks, then the sender pauses until 8 ms have passed.
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileChunk>(seen).size() == 4; }));
    clock.wait_for_timers(1);
    more();
    EXPECT_EQ(only<data::FileChunk>(seen).size(), 4u);
    clock.advance(8ms);
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileChunk>(seen).size() == 8; }));
    clock.wait_for_timers(1);
    clock.advance(8ms);
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileEnd>(seen).size() == 1; }));
    clock.wait_for_timers(1);
    clock.advance(kEndGap);
    ASSERT_TRUE(eventually([&] { more(); return only<data::FileEnd>(seen).size() == 2; }));
    // The ends went; the sender waits for the receiver's word.
    const std::size_t repeats = c.final_ack ? 0 : kNoAckLimit / kConfirmRepeat;
    logs->take();
    if (c.final_ack) {
      sends.on_ack(session.tx, 5, 10, 9, {});
      EXPECT_TRUE(task.block());
    } else {
      // Each second without a word the announcement and the end go again,
      // until the silence limit fails the transfer.
      while (!task.is_finished()) {
        ASSERT_TRUE(eventually([&] { return task.is_finished() || clock.pending_timers() > 0; }));
        if (!task.is_finished()) clock.advance(kConfirmRepeat);
      }
      EXPECT_FALSE(task.block());
      bool warned = false;
      for (const auto& l : logs->take())
        warned = warned || l.starts_with("file send: no ack from the receiver, stop (id: 5");
      EXPECT_TRUE(warned);
    }
    more();
    const auto begins = only<data::FileBegin>(seen);
    ASSERT_EQ(begins.size(), 3u + repeats);
    EXPECT_EQ(begins[0].chunks, 17u);
    EXPECT_EQ(begins[1].chunks, 17u);
    for (std::size_t k = 2; k < begins.size(); ++k) EXPECT_EQ(begins[k].chunks, 10u);
    const auto chunks = only<data::FileChunk>(seen);
    ASSERT_EQ(chunks.size(), 10u);
    std::string joined;
    for (std::uint32_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, i);
      EXPECT_EQ(chunks[i].data.size(), i + 1 < chunks.size() ? kLegacyChunk : 20'000 - 9 * kLegacyChunk);
      joined.append(chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, std::string(content.begin(), content.end()));
    EXPECT_EQ(only<data::FileEnd>(seen).size(), 2u + repeats);
    EXPECT_TRUE(only<data::FileBin>(seen).empty());
  }
}

TEST_F(SendTest, ProgressIsToldAtTheStartThenAtMostOncePerIntervalAndAtTheWholeSize) {
  // No acknowledgement of the announcement: 2,048-byte chunks with 8 ms of
  // pause after every 4th, and the clock moves by the sender's own waits
  // alone. Chunk k (from 1) goes 8 ms × floor((k − 1) / 4) after the start, so
  // the reports after the start's come with chunk 77 (152 ms) and chunk 153
  // (304 ms), and the last with chunk 196 (the size; 392 ms).
  rt::ManualClock clock;
  BareSession session;
  const std::uint64_t size = 400'000;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(size, 4));
  std::mutex mu;
  std::vector<Delivered> told;
  auto tell = [&](const Delivered& d) {
    std::lock_guard lock(mu);
    told.push_back(d);
  };
  auto task = rt::spawn(
      runtime.executor(),
      sends.send_as("told.bin", Source(bytes), session.tx, size, nullptr, 61, clock, nullptr, tell), "send");
  auto whole = [&] {
    std::lock_guard lock(mu);
    return !told.empty() && told.back().bytes == size;
  };
  bool acked = false;
  for (;;) {
    ASSERT_TRUE(eventually([&] { return task.is_finished() || clock.pending_timers() > 0; }));
    if (task.is_finished()) break;
    (void)session.drain();
    if (!acked && whole()) {
      sends.on_ack(session.tx, 61, 196, 195, {});  // the receiver holds every chunk
      acked = true;
    }
    clock.advance(*clock.next_deadline() - clock.now());
  }
  EXPECT_TRUE(task.block());
  std::vector<std::uint64_t> at;
  std::lock_guard lock(mu);
  for (const Delivered& d : told) {
    EXPECT_EQ(d.id, 61u);
    EXPECT_EQ(d.size, size);
    at.push_back(d.bytes);
  }
  EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 77 * kLegacyChunk, 153 * kLegacyChunk, size}));
}

TEST_F(SendTest, ASecondSendUnderARunningIdAnswersFalseAndSendsNothing) {
  rt::ManualClock clock;
  BareSession first, second;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(5000, 1));
  auto running = rt::spawn(runtime.executor(),
                           sends.send_as("a", Source(bytes), first.tx, 5000, nullptr, 9, clock), "a");
  ASSERT_TRUE(eventually([&] { return first.rx.size() > 0; }));
  EXPECT_FALSE(runtime.block_on(sends.send_as("b", Source(bytes), second.tx, 5000, nullptr, 9, clock)));
  EXPECT_TRUE(second.drain().empty());
  running.cancel();
}

// Each Service routes and remembers only its own transfers: one id runs in
// two at once, an acknowledgement reaches only the transfer of the Service
// it is handed to, and a resend is answered only by the Service that sent
// the file.
TEST_F(SendTest, TwoServicesRouteAndRememberOnlyTheirOwnTransfers) {
  rt::ManualClock clock;
  Service other;  // its transfer is stopped before the test ends
  BareSession first, second;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(3000, 3));
  auto mine = rt::spawn(runtime.executor(),
                        sends.send_as("a", Source(bytes), first.tx, 3000, nullptr, 9, clock), "a");
  ASSERT_TRUE(eventually([&] { return first.rx.size() > 0; }));
  auto theirs = rt::spawn(runtime.executor(),
                          other.send_as("b", Source(bytes), second.tx, 3000, nullptr, 9, clock), "b");
  ASSERT_TRUE(eventually([&] { return !only<data::FileBegin>(second.drain()).empty(); }));
  // The receiver of the first session answers through the first Service only.
  ASSERT_NO_FATAL_FAILURE(acknowledge_three_bins(sends, first, 9, clock, mine));
  EXPECT_TRUE(mine.block());
  (void)first.drain();                 // its ends
  EXPECT_FALSE(theirs.is_finished());  // still announcing: nothing of the first reached it
  EXPECT_TRUE(only<data::FileBin>(second.drain()).empty());
  // Only the Service that sent the file remembers it.
  EXPECT_FALSE(runtime.block_on(other.resend(first.tx, 9, {0}, clock)));
  EXPECT_TRUE(first.drain().empty());
  auto resent = rt::spawn(runtime.executor(), sends.resend(first.tx, 9, {0}, clock), "resend");
  ASSERT_TRUE(eventually([&] {
    clock.advance(kEndGap);
    return resent.is_finished();
  }));
  EXPECT_TRUE(resent.block());
  EXPECT_EQ(only<data::FileBin>(first.drain()).size(), 1u);
  (void)runtime.block_on(theirs.stop());
}

TEST_F(SendTest, AnAckOrResendOfAnotherSessionIsIgnoredWithItsWarning) {
  auto logs = quillory_testing::capture_logs("quillory_app::file_send");
  rt::ManualClock clock;
  BareSession mine, other;
  const auto content = random_bytes(3000, 2);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
  auto task = rt::spawn(runtime.executor(),
                        sends.send_as("a", Source(bytes), mine.tx, 3000, nullptr, 21, clock), "a");
  ASSERT_TRUE(eventually([&] { return mine.rx.size() > 0; }));
  logs->take();
  sends.on_ack(other.tx, 21, 0, 0, {});
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"file send: an ack from another session, ignored (id: 21)"}));
  // The right session's acknowledgement makes it fast; it then completes.
  ASSERT_NO_FATAL_FAILURE(acknowledge_three_bins(sends, mine, 21, clock, task));
  EXPECT_TRUE(task.block());
  logs->take();
  EXPECT_FALSE(runtime.block_on(sends.resend(other.tx, 21, {0}, clock)));
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{"file send: a resend request from another session, ignored (id: 21)"}));
  EXPECT_TRUE(other.drain().empty());
  EXPECT_FALSE(runtime.block_on(sends.resend(mine.tx, 999'999, {0}, clock)));  // unknown: no word
  EXPECT_TRUE(logs->take().empty());
}

TEST_F(SendTest, ASourceThatShrinksDuringTheSendFailsWithoutFileEnd) {
  rt::ManualClock clock;
  BareSession session;
  const fs::path path = sources.path() / "growing.log";
  const auto content = random_bytes(3u << 20, 4);
  quillory_testing::put_file(path, std::string(content.begin(), content.end()));
  auto file = OpenFile::open(path);
  ASSERT_TRUE(file);
  auto task = rt::spawn(
      runtime.executor(),
      sends.send_as("growing.log", Source(file), session.tx, file->size(), nullptr, 33, clock), "send");
  std::vector<wire::DataMsg> seen;
  ASSERT_TRUE(eventually([&] {
    auto m = session.drain();
    seen.insert(seen.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    return !only<data::FileBegin>(seen).empty();
  }));
  sends.on_ack(session.tx, 33, 0, 0, {});
  ASSERT_TRUE(eventually([&] {
    auto m = session.drain();
    seen.insert(seen.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    clock.advance(1ms);
    return !only<data::FileBin>(seen).empty();
  }));
  ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
  // Acknowledge whatever came, until the sender gives up.
  ASSERT_TRUE(eventually([&] {
    auto m = session.drain();
    for (const auto& bin : only<data::FileBin>(m)) sends.on_ack(session.tx, 33, bin.index + 1, bin.index, {});
    seen.insert(seen.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    clock.advance(1ms);
    return task.is_finished();
  }));
  EXPECT_FALSE(task.block());
  for (auto& m : session.drain()) seen.push_back(std::move(m));
  EXPECT_TRUE(only<data::FileEnd>(seen).empty());
  // A resend of it fails the same way.
  EXPECT_FALSE(runtime.block_on(sends.resend(session.tx, 33, {2000}, clock)));
  EXPECT_TRUE(only<data::FileEnd>(session.drain()).empty());
}

TEST_F(SendTest, TheProgressCounterAndReportsNeverPassTheSizeAndEndAtIt) {
  SendOverLink side(runtime, {.a_to_b = {.drop = 0.05}}, saves.path(), spool.path());
  const auto content = random_bytes(500'000, 8);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> passed{false};
  std::mutex mu;
  std::vector<Delivered> told;
  auto tell = [&](const Delivered& d) {
    std::lock_guard lock(mu);
    told.push_back(d);
  };
  auto probe = std::make_shared<SendProbe>();
  auto task = rt::spawn(runtime.executor(),
                        side.sends.send_as("p.bin", Source(bytes), side.sender(), content.size(), progress,
                                           41, rt::system_clock(), probe, tell),
                        "send");
  while (!task.is_finished()) {
    if (progress->load() > content.size()) passed = true;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(task.block());
  EXPECT_FALSE(passed);
  EXPECT_EQ(progress->load(), content.size());
  std::lock_guard lock(mu);
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front().bytes, 0u);
  EXPECT_EQ(told.back().bytes, content.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].id, 41u);
    EXPECT_EQ(told[i].size, content.size());
    if (i > 0) {
      EXPECT_GT(told[i].bytes, told[i - 1].bytes) << i;
    }
  }
  (void)received(side);
}

TEST(TransferIds, AreNonZeroAndIndependent) {
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto id = next_transfer_id();
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 990u);
}

TEST(ChunkCount, FitsU32OrNothing) {
  EXPECT_EQ(chunk_count(0, kFastChunk), 0u);
  EXPECT_EQ(chunk_count(1191, kFastChunk), 1u);
  EXPECT_EQ(chunk_count(1192, kFastChunk), 2u);
  EXPECT_EQ(chunk_count(4096, kLegacyChunk), 2u);
  EXPECT_EQ(chunk_count(std::uint64_t{0xFFFFFFFF} * kFastChunk, kFastChunk), 0xFFFFFFFFu);
  EXPECT_FALSE(chunk_count(std::uint64_t{0xFFFFFFFF} * kFastChunk + 1, kFastChunk));
}

TEST(Reader, BlocksAndRetransmissionsOfEarlierBlocks) {
  quillory_testing::TempDir dir;
  const auto content = random_bytes(3 * kBlockBytes, 6);
  quillory_testing::put_file(dir.path() / "f", std::string(content.begin(), content.end()));
  auto file = OpenFile::open(dir.path() / "f");
  ASSERT_TRUE(file);
  Reader reader(Source(file), kFastChunk, content.size());
  EXPECT_EQ(reader.block_chunks(), 880u);
  EXPECT_EQ(Reader(Source(file), kLegacyChunk, 1).block_chunks(), 512u);
  EXPECT_FALSE(reader.ready(0));
  auto expect_chunk = [&](std::uint32_t i) {
    auto c = reader.chunk(i);
    ASSERT_TRUE(c);
    const std::size_t from = std::size_t{i} * kFastChunk;
    const std::size_t to = std::min(content.size(), from + kFastChunk);
    EXPECT_EQ(*c, std::vector<std::uint8_t>(content.begin() + from, content.begin() + to)) << i;
  };
  expect_chunk(0);
  EXPECT_TRUE(reader.ready(879));
  expect_chunk(881);  // the next block
  EXPECT_TRUE(reader.ready(900));
  expect_chunk(3);    // a retransmission: read alone…
  EXPECT_TRUE(reader.ready(900));  // …the current block stays
  const std::uint32_t last = *chunk_count(content.size(), kFastChunk) - 1;
  expect_chunk(last);
  EXPECT_EQ(reader.chunk(last + 1), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace quillory::file_send

namespace quillory::file_send {
namespace {

// Moves the manual clock in small steps until `done`, for at most `limit` of it.
bool advance_until(rt::ManualClock& clock, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = clock.now() + limit;
  while (clock.now() < until) {
    if (done()) return true;
    clock.advance(5ms);
    std::this_thread::sleep_for(200us);
  }
  return done();
}

TEST_F(SendTest, ABlackoutOf8SecondsIsRiddenOutAndOneOf25StopsTheSenderWithoutLeavingASpool) {
  auto logs = quillory_testing::capture_logs("quillory_app::file_send");
  struct Case {
    std::chrono::seconds blackout;
    bool completes;
  };
  std::uint32_t id = 500;
  for (const Case c : {Case{8s, true}, Case{25s, false}}) {
    SCOPED_TRACE(c.blackout.count());
    rt::ManualClock clock;
    SendOverLink side(runtime, {.clock = &clock}, saves.path(), spool.path());
    const auto content = random_bytes(400'000, ++id);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(content);
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto task = rt::spawn(
        runtime.executor(),
        side.sends.send_as("dark.bin", Source(bytes), side.sender(), content.size(), progress, id, clock),
        "send");
    ASSERT_TRUE(advance_until(clock, [&] { return progress->load() > 0; }, 30s));
    side.link().blackout(LossyLink::Side::A, c.blackout);
    side.link().blackout(LossyLink::Side::B, c.blackout);
    logs->take();
    ASSERT_TRUE(advance_until(clock, [&] { return task.is_finished(); }, 120s));
    EXPECT_EQ(task.block(), c.completes);
    if (c.completes) {
      ASSERT_TRUE(eventually([&] { return !side.events.named("file-recv").empty(); }));
      EXPECT_EQ(quillory_testing::slurp(saves.path() / "dark.bin"), std::string(content.begin(), content.end()));
      fs::remove(saves.path() / "dark.bin");
      continue;
    }
    bool warned = false;
    for (const auto& l : logs->take())
      warned = warned || l.starts_with("file send: no ack from the receiver, stop (id: " + std::to_string(id));
    EXPECT_TRUE(warned);
    // The receiver drops the transfer after its idle limit and reports it
    // failed, as the sender did; its spool goes with it, and the next
    // transfer arrives.
    clock.advance(61s);
    ASSERT_TRUE(eventually([&] { return side.events.named("file-recv").size() == 1; }));
    EXPECT_EQ(side.events.named("file-recv")[0]["name"], "dark.bin");
    EXPECT_EQ(side.events.named("file-recv")[0]["ok"], false);
    EXPECT_TRUE(eventually([&] { return quillory_testing::part_files(spool.path()).empty(); }));
    auto next = std::make_shared<const std::vector<std::uint8_t>>(random_bytes(10, 1));
    auto small = rt::spawn(
        runtime.executor(),
        side.sends.send_as("after.bin", Source(next), side.sender(), 10, nullptr, id + 100, clock), "next");
    ASSERT_TRUE(advance_until(clock, [&] { return small.is_finished(); }, 30s));
    EXPECT_TRUE(small.block());
    ASSERT_TRUE(eventually([&] { return side.events.named("file-recv").size() == 2; }));
    EXPECT_EQ(side.events.named("file-recv")[1]["name"], "after.bin");
    EXPECT_EQ(side.events.named("file-recv")[1]["ok"], true);
    EXPECT_FALSE(fs::exists(saves.path() / "dark.bin"));
    fs::remove(saves.path() / "after.bin");
  }
}

}  // namespace
}  // namespace quillory::file_send
