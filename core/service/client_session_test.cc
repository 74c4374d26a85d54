#include "core/service/client_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/rt/rt.h"
#include "base/rt/test_support.h"
#include "base/short_names.h"
#include "core/service/client.h"
#include "core/service/dec.h"
#include "core/service/internal/frames.h"
#include "core/service/session_pair_test_support.h"
#include "core/service/test_support.h"

namespace quillory_core::service::client {
namespace {

using namespace std::chrono_literals;
using test_support::frame_of;
using test_support::SessionPair;

wire::StreamCaps some_caps() {
  wire::StreamCaps caps;
  caps.codecs = {"h264", "av1"};
  caps.encoders = {"x264"};
  caps.features = {"audio"};
  return caps;
}

// The host: waits for the query, sends `before`, then StreamCaps.
asio::awaitable<bool> answer(Transport& host, std::vector<Frame> before) {
  auto q = co_await host.recv();
  const Message query = msg::QueryStreamCaps{};
  if (!q || dec(*q) != query) co_return false;
  for (auto& f : before) (void)co_await host.send(std::move(f));
  Frame caps = frame_of(msg::StreamCaps{some_caps()});
  (void)co_await host.send(std::move(caps));
  co_return true;
}

class ClientHelpers : public test_support::SessionPairTest {
 protected:
  std::string host_received() {
    auto f = run(pair.host->recv());
    return f ? std::string(f->begin(), f->end()) : std::string("<closed>");
  }
};

TEST_F(ClientHelpers, QueryDiscardsPongAndReturnsCaps) {
  auto host = rt::spawn(runtime, answer(*pair.host, {frame_of(msg::Pong{})}), "host");
  auto caps = run(query_stream_caps(*pair.viewer, clock));
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, some_caps());
  EXPECT_TRUE(host.block());
}

TEST_F(ClientHelpers, QuerySkipsBinaryAndUndecodablePayloads) {
  std::vector<Frame> noise = {internal::data_frame(wire::DataMsg{wire::data::TermData{1, 2, {3}}}),
                              Frame{'{', '{'}, frame_of(msg::Windows{})};
  auto host = rt::spawn(runtime, answer(*pair.host, noise), "host");
  auto caps = run(query_stream_caps(*pair.viewer, clock));
  EXPECT_EQ(caps, some_caps());
}

TEST_F(ClientHelpers, QueryGivesUpAfterSixteenPayloads) {
  // Everything is queued at the viewer before the query reads.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(run(pair.host->send(internal::data_frame(wire::DataMsg{wire::data::CursorHidden{}}))));
  ASSERT_TRUE(run(pair.host->send(frame_of(msg::StreamCaps{some_caps()}))));
  auto caps = run(query_stream_caps(*pair.viewer, clock));
  EXPECT_EQ(caps, wire::StreamCaps{});
  // The late StreamCaps is still there for the next reader.
  auto left = run(pair.viewer->recv());
  ASSERT_TRUE(left);
  EXPECT_EQ(dec(*left), Message{msg::StreamCaps{some_caps()}});
}

TEST_F(ClientHelpers, QueryOnClosedSessionGivesEmptyCaps) {
  auto query = rt::spawn(runtime, query_stream_caps(*pair.viewer, clock), "query");
  ASSERT_TRUE(clock.wait_for_timers(1));  // waiting for the answer
  pair.viewer->close_queue();
  auto caps = query.block();
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, wire::StreamCaps{});
}

TEST_F(ClientHelpers, QueryOfSilentHostGivesEmptyCapsAfterThreeSeconds) {
  auto query = rt::spawn(runtime, query_stream_caps(*pair.viewer, clock), "query");
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kQueryReplyWait);
  EXPECT_EQ(query.block(), wire::StreamCaps{});
  EXPECT_EQ(host_received(), R"("QueryStreamCaps")");
}

// The answer that comes as the wait runs out is the reply, not lost with the wait.
TEST_F(ClientHelpers, QueryKeepsTheReplyThatCameAsTheWaitRanOut) {
  rt::Runtime viewer_rt(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "viewer"});
  auto query = rt::spawn(viewer_rt, query_stream_caps(*pair.viewer, clock), "query");
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(host_received(), R"("QueryStreamCaps")");
  {
    // The deadline's wake-up is queued before the reply's, so it runs first.
    rt::test_support::HeldWorker held(viewer_rt);
    clock.advance(kQueryReplyWait);
    ASSERT_TRUE(run(pair.host->send(frame_of(msg::StreamCaps{some_caps()}))));
  }
  EXPECT_EQ(query.block(), some_caps());
}

TEST_F(ClientHelpers, QuerySendErrorIsReturnedAndNothingIsRead) {
  ASSERT_TRUE(run(pair.host->send(frame_of(msg::StreamCaps{some_caps()}))));
  const auto err = ConnError::of(connection::ConnErrorKind::DirectFailed);
  pair.viewer->fail_sends(err);
  EXPECT_EQ(run(query_stream_caps(*pair.viewer, clock)), std::unexpected(err));
  auto left = run(pair.viewer->recv());
  ASSERT_TRUE(left);
  EXPECT_EQ(dec(*left), Message{msg::StreamCaps{some_caps()}});
}

TEST_F(ClientHelpers, RequestStreamLeavesRequestWithCaller) {
  wire::StreamReq req;
  req.port = 5000;
  req.codec = "h264";
  req.encoder = "auto";
  req.width = 1920;
  req.height = 1080;
  const wire::StreamReq copy = req;
  ASSERT_TRUE(run(request_stream(*pair.viewer, req)));
  EXPECT_EQ(req, copy);
  req.width = 1280;
  ASSERT_TRUE(run(request_stream(*pair.viewer, req)));
  for (const auto& want : {copy, req}) {
    auto got = run(pair.host->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(dec(*got), Message{msg::StartStream{want}});
  }
}

TEST_F(ClientHelpers, KeepaliveByeAndDataFrames) {
  ASSERT_TRUE(run(send_keepalive(*pair.viewer)));
  ASSERT_TRUE(run(send_bye(*pair.viewer)));
  EXPECT_EQ(host_received(), R"("Ping")");
  EXPECT_EQ(host_received(), R"("Bye")");

  const wire::DataMsg chat{wire::data::Chat{}};
  const wire::DataMsg term{wire::data::TermData{7, 9, {'l', 's'}}};
  const wire::DataMsg file{wire::data::FileBin{1, 2, {0x61, 0x62}}};
  for (const auto* d : {&chat, &term, &file}) ASSERT_TRUE(run(send_data(*pair.viewer, *d)));
  auto got_chat = run(pair.host->recv());
  EXPECT_EQ(dec(*got_chat), Message{msg::Data{chat}});
  auto got_term = run(pair.host->recv());
  EXPECT_EQ(got_term->size(), 11u);
  EXPECT_EQ((*got_term)[0], 12);
  EXPECT_EQ(dec(*got_term), Message{msg::Data{term}});
  auto got_file = run(pair.host->recv());
  EXPECT_EQ(*got_file, (Frame{6, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0x62}));
  const Message chunk = msg::Data{wire::DataMsg{wire::data::FileChunk{1, 2, {0x61, 0x62}}}};
  EXPECT_EQ(dec(*got_file), chunk);
}

TEST_F(ClientHelpers, WindowQueryGoesAsItsBareName) {
  ASSERT_TRUE(run(send_window_query(*pair.viewer)));
  EXPECT_EQ(host_received(), R"("QueryWindows")");
  const auto err = ConnError::of(connection::ConnErrorKind::NotRegistered);
  pair.viewer->fail_sends(err);
  EXPECT_EQ(run(send_window_query(*pair.viewer)), std::unexpected(err));
}

TEST_F(ClientHelpers, InputGoesAsTaggedInputMessage) {
  const wire::InputEvent key{wire::event::Key{30, true}};
  ASSERT_TRUE(run(send_input(*pair.viewer, key)));
  EXPECT_EQ(host_received(), R"({"Input":{"Key":{"code":30,"down":true}}})");
}

TEST_F(ClientHelpers, SendErrorsPassThrough) {
  const auto err = ConnError::of(connection::ConnErrorKind::NotRegistered);
  pair.viewer->fail_sends(err);
  EXPECT_EQ(run(send_keepalive(*pair.viewer)), std::unexpected(err));
  EXPECT_EQ(run(send_bye(*pair.viewer)), std::unexpected(err));
  EXPECT_EQ(run(send_data(*pair.viewer, wire::DataMsg{wire::data::Chat{}})), std::unexpected(err));
  EXPECT_EQ(run(request_stream(*pair.viewer, wire::StreamReq{})), std::unexpected(err));
  EXPECT_EQ(run(send_input(*pair.viewer, wire::InputEvent{wire::event::Key{30, true}})), std::unexpected(err));
  EXPECT_TRUE(pair.viewer->sent().empty());
}

}  // namespace
}  // namespace quillory_core::service::client
