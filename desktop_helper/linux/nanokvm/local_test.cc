// The board's web API client against the board double on 127.0.0.1:443 of
// this test's own network namespace.
#include "desktop_helper/linux/nanokvm/local.h"

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/kvm/board_double.h"

namespace {

namespace local = quillory_desktop_helper::linux::nanokvm::local;
using namespace quillory_base::short_names;
using quillory_testing::kvm::BoardDouble;
using quillory_testing::kvm::Reply;
using quillory_testing::kvm::stream_message;
using quillory_testing::kvm::StreamEnd;
using quillory_testing::kvm::StreamMessage;

constexpr const char kUser[] = "admin";
constexpr const char kPassword[] = "pa ss\"wörd";

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = BoardDouble::start({.user = kUser, .password = kPassword, .port = 443});
    ASSERT_TRUE(b) << b.error();
    board = std::move(*b);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  std::size_t logins() const { return board->server().count("POST", "/api/auth/login"); }

  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1, .name = "test"}};
  std::unique_ptr<BoardDouble> board;
  local::Local client{kUser, kPassword};
};

TEST_F(LocalTest, SignInSendsTheLoginAsStoredAndCachesTheToken) {
  auto token = run(client.login());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, board->token());
  const auto sent = board->server().requests().at(0).json();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (json::Value{{"username", kUser}, {"password", kPassword}}));
  EXPECT_EQ(run(client.token()).value(), *token);
  EXPECT_EQ(logins(), 1u);
}

TEST_F(LocalTest, SignInAnswersThatAreNotASuccessAreRefusals) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::string refused = "the NanoKVM server refused the sign-in: ";
  const std::vector<Case> cases = {
      {Reply::json({{"code", 0}, {"data", {{"token", ""}}}}), refused + "no reason"},
      {Reply::json({{"code", 0.0}, {"msg", "float"}, {"data", {{"token", "t"}}}}), refused + "float"},
      {Reply::json({{"code", "0"}, {"data", {{"token", "t"}}}}), refused + "no reason"},
      {Reply::json({{"code", -1}, {"data", {{"token", "t"}}}}), refused + "no reason"},
      {Reply::json({{"data", {{"token", "t"}}}}), refused + "no reason"},
      {Reply::json({{"code", 0}, {"msg", 7}, {"data", {{"token", 7}}}}), refused + "no reason"},
      {Reply::json({{"code", -2}, {"msg", "invalid password"}}), refused + "invalid password"},
  };
  for (const auto& c : cases) {
    board->set_reply("POST", "/api/auth/login", c.reply);
    auto token = run(client.login());
    ASSERT_FALSE(token) << c.reply.body;
    EXPECT_EQ(token.error(), c.error) << c.reply.body;
  }
}

TEST_F(LocalTest, ANonJsonSignInAnswerGivesTheReadersTextAloneAndKeepsTheCachedToken) {
  ASSERT_TRUE(run(client.login()));
  board->set_reply("POST", "/api/auth/login", Reply::html("<h1>502</h1>", 502));
  auto again = run(client.login());
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
  EXPECT_FALSE(again.error().starts_with("the NanoKVM")) << again.error();
  // The earlier token is still the cached one: no sign-in for it.
  EXPECT_EQ(run(client.token()).value(), board->token());
  EXPECT_EQ(logins(), 2u);
}

TEST_F(LocalTest, AServerThatDoesNotAnswerIsNamed) {
  board.reset();
  auto token = run(client.login());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("the NanoKVM server does not answer (")) << token.error();
}

TEST_F(LocalTest, AnExpiredTokenSignsInOnceAndRepeatsOnce) {
  ASSERT_TRUE(run(client.post("/api/stream/fps", {{"fps", 30}})));
  board->expire_token();
  auto r = run(client.post("/api/stream/quality", {{"quality", 4000}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(board->server().count("POST", "/api/stream/quality"), 2u);
  const auto posts = board->posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], (std::pair<std::string, std::string>{"/api/stream/quality", R"({"quality":4000})"}));
}

TEST_F(LocalTest, ASecond401WithoutJsonIsARefusalOfThePath) {
  board->set_reply("POST", "/api/stream/fps", Reply::text("no", 401));
  auto r = run(client.post("/api/stream/fps", {{"fps", 30}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "/api/stream/fps: refused");
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(board->server().count("POST", "/api/stream/fps"), 2u);
}

TEST_F(LocalTest, PostAnswersOtherThanCodeZeroAreRefusals) {
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reply::text("ok"), "/api/stream/fps: refused"},
      {Reply::json({{"code", 1}, {"msg", "busy"}}), "/api/stream/fps: busy"},
      {Reply::json({{"code", 0.0}}), "/api/stream/fps: refused"},
      {Reply::json({{"code", 0}}, 500), ""},
  };
  for (const auto& c : cases) {
    board->set_reply("POST", "/api/stream/fps", c.reply);
    auto r = run(client.post("/api/stream/fps", {{"fps", 30}}));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.reply.body;
  }
  EXPECT_EQ(logins(), 1u);
}

TEST_F(LocalTest, ARefusedSignInEndsARequestWithoutSendingIt) {
  local::Local wrong(kUser, "wrong");
  auto r = run(wrong.post("/api/stream/fps", {{"fps", 30}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the NanoKVM server refused the sign-in: invalid username or password");
  EXPECT_EQ(board->server().count("POST", "/api/stream/fps"), 0u);
}

TEST_F(LocalTest, TheMicrophoneSwitchIsReadWhateverTheCodeAndToggledWithTheExactBody) {
  EXPECT_EQ(run(client.mic_enabled()).value(), false);
  ASSERT_TRUE(run(client.toggle_mic()));
  EXPECT_TRUE(board->mic());
  EXPECT_EQ(run(client.mic_enabled()).value(), true);
  const auto posts = board->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].second).value(), (json::Value{{"device", "mic"}, {"type", ""}}));
  EXPECT_EQ(json::parse(posts[0].second).value().size(), 2u);

  board->set_reply("GET", local::kVirtualDevice,
                   Reply::json({{"code", -1}, {"data", {{"isMicEnabled", true}}}}));
  EXPECT_EQ(run(client.mic_enabled()).value(), true);
  for (const auto& bad : {Reply::json({{"code", 0}, {"data", {{"isMicEnabled", "true"}}}}),
                          Reply::json({{"code", 0}, {"data", {}}}), Reply::json(json::Value::array())}) {
    board->set_reply("GET", local::kVirtualDevice, bad);
    auto on = run(client.mic_enabled());
    ASSERT_FALSE(on) << bad.body;
    EXPECT_EQ(on.error(), "/api/vm/device/virtual: no isMicEnabled");
  }
  board->set_reply("GET", local::kVirtualDevice, Reply::text("<nope>"));
  auto on = run(client.mic_enabled());
  ASSERT_FALSE(on);
  EXPECT_FALSE(on.error().starts_with("/api/vm/device/virtual")) << on.error();
}

TEST_F(LocalTest, StreamMessagesBecomeAccessUnitsUntilTheBoardCloses) {
  board->set_stream({{stream_message(1, 7, "").substr(0, 9)},
                     {"not video", /*text=*/true},
                     {stream_message(1, 0x0102030405060708ull, "\x65")},
                     {stream_message(2, 9, std::string("\0\0\0\1\x41\x9a", 6))}},
                    StreamEnd::Close);
  auto stream = run(client.h264());
  ASSERT_TRUE(stream) << stream.error();
  auto first = run(local::next_frame(*stream));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  EXPECT_EQ(first->timestamp_us, 0x0102030405060708ull);
  EXPECT_EQ(first->data, std::vector<std::uint8_t>{0x65});
  auto second = run(local::next_frame(*stream));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->key);
  EXPECT_EQ(second->timestamp_us, 9u);
  EXPECT_EQ(second->data.size(), 6u);
  EXPECT_FALSE(run(local::next_frame(*stream)));
}

TEST_F(LocalTest, AStreamThatEndsWithoutACloseEndsTheReader) {
  board->set_stream({{stream_message(1, 1, "\x65")}}, StreamEnd::Drop);
  auto stream = run(client.h264());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(run(local::next_frame(*stream)));
  EXPECT_FALSE(run(local::next_frame(*stream)));
}

TEST_F(LocalTest, AFailedFirstUpgradeSignsInAgainAndTheSecondAttemptsTextIsReturned) {
  ASSERT_TRUE(run(client.login()));
  board->fail_upgrades(1);
  auto stream = run(client.h264());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(logins(), 2u);

  board->fail_upgrades(2);
  auto second = run(client.h264());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the NanoKVM H.264 stream: the server answered 500");
  EXPECT_EQ(logins(), 3u);
}

TEST_F(LocalTest, ARefusedSignInOpensNoStream) {
  local::Local wrong(kUser, "wrong");
  auto stream = run(wrong.h264());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "the NanoKVM server refused the sign-in: invalid username or password");
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(board->server().count("GET", local::kStreamPath), 0u);
}

TEST_F(LocalTest, AServerGoneAfterTheSignInFailsTheRepeatedSignInOfTheSecondAttempt) {
  ASSERT_TRUE(run(client.login()));
  board.reset();
  auto stream = run(client.h264());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "the NanoKVM server does not answer (connection refused)");
}

TEST_F(LocalTest, AStalledUpgradeEndsWithinTheOpeningLimit) {
  board->set_reply("GET", local::kStreamPath, Reply::never());
  auto stream = run(client.h264());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "the NanoKVM H.264 stream: timed out");
  EXPECT_EQ(board->server().count("GET", local::kStreamPath), 2u);
}

TEST_F(LocalTest, AStalledAnswerEndsARequestWithTheClientsText) {
  board->set_reply("POST", "/api/stream/fps", Reply::never());
  auto r = run(client.post("/api/stream/fps", {{"fps", 30}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
}

}  // namespace
