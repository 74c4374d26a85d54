#include "app/viewer/play/host_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shared/clipboard/os.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/play/data_sender.h"
#include "app/viewer/play/play_test_support.h"
#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/spool_check.h"
#include "testing/temp_dir.h"

namespace quillory::play::hold {
namespace {

namespace data = wire::data;
using quillory_core::adapt::controller::Controller;
using quillory_core::adapt::controller::ControllerParams;
using namespace std::chrono_literals;

constexpr std::uint64_t kPlay = 7;

class HostMessagesTest : public ::testing::Test {
 protected:
  HostMessagesTest() {
    auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(512);
    side_rx = std::move(rx);
    auto [rtx, rrx] = rt::Channel<RumbleTriple>::bounded(64);
    rumble_rx = std::move(rrx);
    std::lock_guard lock(state.plays_mu);
    state.plays.emplace(kPlay, test::play_record(std::move(tx)));
    host.emplace(kPlay, env, renderer.input, std::move(rtx), clock, runtime.executor());
  }
  void TearDown() override {
    host.reset();
    quillory_testing::expect_spools_released({dir.path(), spool.path()}, quillory_testing::spool_budgets(), state.saves);
  }
  void dispatch(wire::DataMsg m) { host->dispatch(std::move(m), controller, last_change, 5000); }
  std::vector<wire::DataMsg> replies() {
    std::vector<wire::DataMsg> out;
    while (auto m = side_rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The replies other than acknowledgements.
  std::vector<wire::DataMsg> requests() {
    auto all = replies();
    std::erase_if(all, [](const wire::DataMsg& m) { return std::holds_alternative<data::FileAck>(m); });
    return all;
  }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .name = "hmt"}};
  rt::ManualClock clock;
  state::AppState state;
  quillory_testing::TempDir dir;
  quillory_testing::TempDir spool;
  std::shared_ptr<test::RecordingEnv> env =
      std::make_shared<test::RecordingEnv>(state, dir.path(), files::SpoolPlace{.budgets = &quillory_testing::spool_budgets(), .dir = spool.path()});
  test::FakeRenderer renderer;
  rt::Receiver<wire::DataMsg> side_rx;
  rt::Receiver<RumbleTriple> rumble_rx;
  Controller controller{ControllerParams{}};
  rt::Clock::time_point last_change = clock.now() - 60s;
  std::optional<HostMessages> host;
};

TEST_F(HostMessagesTest, PolicyRevisionLowerIsIgnoredEqualAppliesAgain) {
  struct Row {
    std::uint64_t revision;
    bool view_only;
    bool applied;
  };
  for (const Row r : {Row{5, true, true}, Row{4, false, false}, Row{5, false, true}, Row{9, true, true}}) {
    const auto before = env->named("play-policy").size();
    dispatch(data::SessionPolicy{.view_only = r.view_only, .revision = r.revision});
    EXPECT_EQ(env->named("play-policy").size(), before + (r.applied ? 1 : 0)) << r.revision;
    std::lock_guard lock(state.plays_mu);
    if (r.applied) {
      EXPECT_EQ(state.plays.at(kPlay).revision, r.revision);
      EXPECT_EQ(state.plays.at(kPlay).view_only, r.view_only);
    }
  }
  EXPECT_EQ(env->named("play-policy").back(), "[7,true]");
}

TEST_F(HostMessagesTest, PolicyWithoutRecordIsStillEmitted) {
  {
    std::lock_guard lock(state.plays_mu);
    state.plays.clear();
  }
  dispatch(data::SessionPolicy{.view_only = true, .revision = 0});
  EXPECT_EQ(env->named("play-policy"), (std::vector<std::string>{"[7,true]"}));
}

TEST_F(HostMessagesTest, HostRateZeroClearsAndRestartHoldsTheWindow) {
  dispatch(data::HostRate{.kbps = 4000, .restart = false});
  EXPECT_EQ(controller.host_rate(), 4000u);
  EXPECT_EQ(last_change, clock.now() - 60s);
  dispatch(data::HostRate{.kbps = 0, .restart = true});
  EXPECT_FALSE(controller.host_rate());
  EXPECT_EQ(last_change, clock.now());
}

TEST_F(HostMessagesTest, CursorLinesAreWrittenWhole) {
  dispatch(data::CursorPos{.x = 0.5f, .y = 0.25f});
  dispatch(data::CursorShape{.w = 2, .h = 3, .hot_x = 1, .hot_y = 0, .rgba_png = {'P', 'N', 'G', '!'}});
  dispatch(data::CursorHidden{});
  EXPECT_EQ(renderer.lines(),
            (std::vector<std::string>{"cursor 0.50000 0.25000", "cursorimg 2 3 1 0 UE5HIQ==", "cursorhide"}));
}

TEST_F(HostMessagesTest, EventRows) {
  dispatch(data::Chat{"hi"});
  dispatch(data::Stats{"{\"v\":1}"});
  dispatch(data::PeerName{"desk"});
  dispatch(data::MicWanted{true});
  dispatch(data::Privacy{false});
  dispatch(data::RestartAck{.error = "no", .delay_s = 3});
  dispatch(data::Rumble{.slot = 1, .large = 200, .small = 10});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"chat-msg", R"({"peer":"7","text":"hi"})"},
      {"host-stats", R"({"id":7,"label":"{\"v\":1}"})"},
      {"peer-name", R"(["7","desk"])"},
      {"play-mic-wanted", "[7,true]"},
      {"play-privacy", "[7,false]"},
      {"play-restart", R"([7,"no",3])"},
  };
  EXPECT_EQ(env->taken_events(), want);
  auto r = rumble_rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (RumbleTriple{1, 200, 10}));
}

TEST_F(HostMessagesTest, IgnoredVariantsChangeNothing) {
  for (const wire::DataMsg& m : std::vector<wire::DataMsg>{data::FwdData{}, data::AnnotStroke{}, data::MediaNack{},
                                                          data::TermOpen{}, data::DragEnd{}, data::PeerId{}}) {
    dispatch(m);
  }
  EXPECT_TRUE(env->taken_events().empty());
  EXPECT_TRUE(env->taken_calls().empty());
  EXPECT_TRUE(renderer.lines().empty());
  EXPECT_TRUE(replies().empty());
}

TEST_F(HostMessagesTest, FileEndWithMissingChunksAsksForExactlyThose) {
  dispatch(data::FileBegin{.id = 3, .name = "a.txt", .size = 5, .chunks = 5});
  for (std::uint32_t i : {0u, 2u, 4u}) dispatch(data::FileChunk{.id = 3, .index = i, .data = {'x'}});
  dispatch(data::FileEnd{3});
  EXPECT_EQ(requests(), (std::vector<wire::DataMsg>{data::FileResend{.id = 3, .missing = {1, 3}}}));
  EXPECT_EQ(host->files().open(), 1u);  // the transfer stays open
  for (std::uint32_t i : {1u, 3u}) dispatch(data::FileChunk{.id = 3, .index = i, .data = {'y'}});
  dispatch(data::FileEnd{3});
  ASSERT_TRUE(quillory_testing::eventually([&] { return !env->named("file-recv").empty(); }));
  EXPECT_EQ(env->named("file-recv")[0], R"({"peer":"7","name":"a.txt","bytes":5,"ok":true,"xferId":3})");
  EXPECT_EQ(env->named("file-begin"), (std::vector<std::string>{R"({"peer":"7","name":"a.txt","xferId":3})"}));
}

// The host's avatar comes from a peer: only a small PNG or JPEG becomes a
// picture in the UI.
TEST_F(HostMessagesTest, OnlyASmallPngOrJpegAvatarIsShown) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> big_jpeg(70 * 1024, 0);
  big_jpeg[0] = 0xFF;
  big_jpeg[1] = 0xD8;
  const std::string gif = "GIF89a";
  dispatch(data::Avatar{big_jpeg});
  dispatch(data::Avatar{std::vector<std::uint8_t>(gif.begin(), gif.end())});
  dispatch(data::Avatar{{}});
  EXPECT_TRUE(env->named("peer-avatar").empty());
  dispatch(data::Avatar{png});
  dispatch(data::Avatar{{0xFF, 0xD8, 0xFF}});
  EXPECT_EQ(env->named("peer-avatar"),
            (std::vector<std::string>{R"({"peer":"7","dataUrl":"data:image/png;base64,iVBORw0KGgo="})",
                                      R"({"peer":"7","dataUrl":"data:image/jpeg;base64,/9j/"})"}));
}

TEST_F(HostMessagesTest, EverySaveSlotTakenGivesFileRecvNotOk) {
  std::vector<quillory_base::rt::Permit> slots;
  while (auto s = state.saves.slot()) slots.push_back(std::move(*s));
  ASSERT_EQ(slots.size(), files::kSaves);
  dispatch(data::FileBegin{.id = 4, .name = "b", .size = 1, .chunks = 1});
  dispatch(data::FileChunk{.id = 4, .index = 0, .data = {'z'}});
  dispatch(data::FileEnd{4});
  EXPECT_EQ(env->named("file-recv"), (std::vector<std::string>{R"({"peer":"7","name":"b","bytes":0,"ok":false,"xferId":4})"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(HostMessagesTest, ClipboardTransfersEmitNoBeginOrProgress) {
  {
    std::lock_guard lock(env->mu);
    env->seen_xfers.insert(9);
  }
  dispatch(data::FileBegin{.id = 9, .name = "clip", .size = 2, .chunks = 2});
  dispatch(data::FileChunk{.id = 9, .index = 0, .data = {'a'}});
  dispatch(data::FileChunk{.id = 9, .index = 1, .data = {'b'}});
  dispatch(data::FileBegin{.id = 10, .name = "file", .size = 2, .chunks = 2});
  dispatch(data::FileChunk{.id = 10, .index = 0, .data = {'a'}});
  dispatch(data::FileChunk{.id = 10, .index = 1, .data = {'b'}});
  EXPECT_EQ(env->named("file-begin"), (std::vector<std::string>{R"({"peer":"7","name":"file","xferId":10})"}));
  EXPECT_EQ(env->named("file-progress"),
            (std::vector<std::string>{R"({"peer":"7","name":"file","received":1,"total":2,"xferId":10})"}));
}

TEST_F(HostMessagesTest, HostFileNamesCannotLeaveTheSaveDirectory) {
  dispatch(data::FileBegin{.id = 5, .name = "../../evil", .size = 1, .chunks = 1});
  dispatch(data::FileChunk{.id = 5, .index = 0, .data = {'e'}});
  dispatch(data::FileEnd{5});
  ASSERT_TRUE(quillory_testing::eventually([&] { return !env->named("file-recv").empty(); }));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "evil"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path().parent_path() / "evil"));
}

TEST(SendBack, EndedPlayDropsTheMessage) {
  state::AppState state;
  send_back(state, 42, data::Chat{"x"});  // no record: nothing, no error
  EXPECT_FALSE(data_sender(state, 42));
}

// The resends the host asks for are the play's: its loop's end stops one
// still running and waits until it has ended.
TEST_F(HostMessagesTest, StopEndsTheResendsStillRunning) {
  struct Resends {
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
  };
  class SlowEnv final : public test::RecordingEnv {
   public:
    SlowEnv(state::AppState& state, std::shared_ptr<Resends> seen) : RecordingEnv(state), seen_(std::move(seen)) {}
    boost::asio::awaitable<void> file_resend(DataSender, data::FileResend) override {
      struct Unwound {
        Resends& r;
        ~Unwound() { r.ended = true; }
      } unwound{*seen_};
      seen_->started = true;
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(boost::asio::use_awaitable);
    }

   private:
    std::shared_ptr<Resends> seen_;
  };
  auto seen = std::make_shared<Resends>();
  auto [rtx, rrx] = rt::Channel<RumbleTriple>::bounded(4);
  HostMessages slow(kPlay, std::make_shared<SlowEnv>(state, seen), renderer.input, std::move(rtx), clock,
                    runtime.executor());
  slow.dispatch(data::FileResend{.id = 3, .missing = {1}}, controller, last_change, 5000);
  ASSERT_TRUE(quillory_testing::eventually([&] { return seen->started.load(); }));
  EXPECT_FALSE(seen->ended);
  runtime.block_on(slow.stop());
  EXPECT_TRUE(seen->ended);
}

// The plays' env asks the claim table of its own clipboard: a pull of one
// clipboard's plays is not another's, and without a clipboard no transfer
// is a pull's.
TEST(AppPlayEnvTransfers, EachEnvAsksTheClaimTableOfItsOwnClipboard) {
  class Env final : public AppPlayEnv {
   public:
    using AppPlayEnv::AppPlayEnv;
    void emit(std::string_view, std::string) override {}
  };
  state::AppState state;
  clipboard::os::Clipboard os_clipboard;
  clipboard::client::Plays mine(os_clipboard, state.private_tmp);
  clipboard::client::Plays theirs(os_clipboard, state.private_tmp);
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(4);
  auto pending = mine.transfers().expect(tx, 41, "/tmp", "clipboard.txt", 1, 1);
  Env with_mine(state, &mine, nullptr, nullptr);
  Env with_theirs(state, &theirs, nullptr, nullptr);
  Env without(state, nullptr, nullptr, nullptr);
  EXPECT_TRUE(with_mine.clipboard_seen(41, 0));
  EXPECT_FALSE(with_theirs.clipboard_seen(41, 0));
  EXPECT_FALSE(without.clipboard_seen(41, 0));
  EXPECT_EQ(with_theirs.clipboard_claim(41, tx), nullptr);
  EXPECT_EQ(without.clipboard_claim(41, tx), nullptr);
  auto claim = std::dynamic_pointer_cast<clipboard::xfer::Claim>(with_mine.clipboard_claim(41, tx));
  ASSERT_NE(claim, nullptr);
  EXPECT_FALSE(claim->stale());
}

}  // namespace
}  // namespace quillory::play::hold
