// The chat and clipboard-text commands over the play's and the hosted
// session's real channels.
#include "app/viewer/io_cmds/chat.h"

#include <gtest/gtest.h>

#include "app/shared/state/play_session_test_support.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;
namespace data = wire::data;

// "ok <json>" or "err <json>".
std::string shown(const commands::Result& r) { return r ? "ok " + r->text : "err " + r.error().text; }

class Chat : public ::testing::Test {
 protected:
  // A play (viewer side) and a hosted session (host side), each with the
  // receiving end of its channel kept here.
  void SetUp() override {
    play_rx_ = state::test::add_play(state_, kPlay, 8);
    auto [htx, hrx] = rt::Channel<wire::DataMsg>::bounded(8);
    host_rx_ = std::move(hrx);
    std::lock_guard lock(state_.session_senders_mu);
    state_.session_senders.emplace(kSid, state::SessionOutbox{.peer = "123 456 789", .tx = std::move(htx)});
  }
  template <class T>
  std::string run(boost::asio::awaitable<T> op) {
    return shown(runtime_.block_on(std::move(op)));
  }
  std::string log() { return shown(chat_log(state_)); }

  static constexpr std::uint64_t kPlay = 5;
  static constexpr std::uint64_t kSid = 9;
  rt::Runtime runtime_{{.worker_threads = 1, .name = "chat"}};
  state::AppState state_;
  rt::Receiver<wire::DataMsg> play_rx_, host_rx_;
};

TEST_F(Chat, ViewerSendsChatAndClipboardTextAsGiven) {
  EXPECT_EQ(run(send_chat(state_, kPlay, "  hi \u2028 ")), "ok null");
  EXPECT_EQ(run(send_clipboard(state_, kPlay, "")), "ok null");
  auto chat = play_rx_.try_recv();
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, wire::DataMsg(data::Chat{"  hi \u2028 "}));
  auto clip = play_rx_.try_recv();
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, wire::DataMsg(data::Clipboard{""}));  // an empty text still goes
  EXPECT_EQ(log(), "ok []");                             // the viewer's lines are not recorded
}

TEST_F(Chat, ErrorsOfTheViewerCommands) {
  EXPECT_EQ(run(send_chat(state_, 77, "x")), "err \"session not found\"");
  EXPECT_EQ(run(send_clipboard(state_, 77, "x")), "err \"session not found\"");
  play_rx_ = {};  // the play's loop is gone
  EXPECT_EQ(run(send_chat(state_, kPlay, "x")), "err \"couldn't send the message\"");
  EXPECT_EQ(run(send_clipboard(state_, kPlay, "x")), "err \"couldn't send the clipboard\"");
}

TEST_F(Chat, HostLinesAreRecordedOnlyWhenSent) {
  EXPECT_EQ(log(), "ok []");  // a fresh start
  EXPECT_EQ(run(host_send_chat(state_, 1234, "x")), "err \"the device is not connected\"");
  EXPECT_EQ(log(), "ok []");
  EXPECT_EQ(run(host_send_chat(state_, kSid, "hello \"there\"")), "ok null");
  auto got = host_rx_.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, wire::DataMsg(data::Chat{"hello \"there\""}));
  state::append_chat(state_, {.peer = "123 456 789", .text = "back", .sent = false});
  EXPECT_EQ(log(), R"(ok [["123 456 789","hello \"there\"",true],["123 456 789","back",false]])");
  host_rx_ = {};  // the session ended with its sender still listed
  EXPECT_EQ(run(host_send_chat(state_, kSid, "lost")), "err \"couldn't send the message\"");
  EXPECT_EQ(json::parse(log().substr(3))->size(), 2u);
}

TEST_F(Chat, TheLogKeepsTheLast500LinesInOrder) {
  // Drained as it fills: the host's channel holds only a few.
  for (int i = 0; i < 501; ++i) {
    ASSERT_EQ(run(host_send_chat(state_, kSid, "line " + std::to_string(i))), "ok null");
    ASSERT_TRUE(host_rx_.try_recv());
  }
  auto lines = json::parse(log().substr(3));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 500u);
  for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ((*lines)[i][1], "line " + std::to_string(i + 1)) << i;
}

}  // namespace
}  // namespace quillory::io_cmds
