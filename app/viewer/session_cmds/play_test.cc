// The control commands on real plays: start_remote_play against a scripted
// host over real nodes on loopback, in the test's own network namespace. The
// host records the stream requests and side messages that reach it and
// answers window-list queries when told to.
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "app/shared/state/state.h"
#include "app/viewer/auth/send_msg_test_support.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/start.h"
#include "app/viewer/play/start_test_support.h"
#include "app/viewer/play/stop.h"
#include "app/viewer/session_cmds/control.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillory::session_cmds {
namespace {

namespace conn = quillory_core::connection;
namespace service = quillory_core::service;
namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
using namespace std::chrono_literals;
using quillory_testing::eventually;

// What the host saw, and what it answers.
struct HostSide {
  std::mutex mu;
  std::vector<wire::StreamReq> requests;         // guarded by mu
  std::vector<wire::DataMsg> data;               // guarded by mu
  std::optional<std::vector<wire::WindowInfo>> windows;  // guarded by mu; none: QueryWindows unanswered
  bool bye_now = false;                          // guarded by mu; ends the play from the host
};

using auth::test::send_msg;

asio::awaitable<void> host_session(conn::session::Session s, std::shared_ptr<HostSide> side) {
  service::NodeTransport t(s);
  const service::Message ok = msg::Ok{};  // named: g++ 12 and braced temporaries in co_await
  if (!co_await sa::recv_first_auth(t)) co_return;
  co_await send_msg(t, ok);
  wire::StreamCaps caps;
  caps.codecs = {"h264", "h265"};
  caps.encoders = {"x264"};
  caps.features = {"mos", "nack"};
  caps.displays = {wire::DisplayInfo{}, wire::DisplayInfo{}};
  for (;;) {
    auto p = co_await t.recv();
    if (!p) co_return;
    auto m = service::dec(*p);
    if (!m) continue;
    if (std::holds_alternative<msg::QueryStreamCaps>(*m)) {
      const service::Message answer = msg::StreamCaps{caps};
      co_await send_msg(t, answer);
    } else if (auto* start = std::get_if<msg::StartStream>(&*m)) {
      std::lock_guard lock(side->mu);
      side->requests.push_back(start->req);
    } else if (auto* d = std::get_if<msg::Data>(&*m)) {
      std::lock_guard lock(side->mu);
      side->data.push_back(d->data);
    } else if (std::holds_alternative<msg::QueryWindows>(*m)) {
      std::optional<std::vector<wire::WindowInfo>> list;
      {
        std::lock_guard lock(side->mu);
        list = side->windows;
      }
      if (list) {
        const service::Message answer = msg::Windows{*list};
        co_await send_msg(t, answer);
      }
    } else if (std::holds_alternative<msg::Ping>(*m)) {
      bool bye = false;
      {
        std::lock_guard lock(side->mu);
        bye = side->bye_now;
      }
      const service::Message answer = bye ? service::Message(msg::Bye{}) : service::Message(msg::Pong{});
      co_await send_msg(t, answer);
    }
  }
}

struct Plays : ::testing::Test, conn::test_support::Harness {
  quillory_testing::TempDir dir;
  // The account the app's owners hand down; the state points to it.
  quillory::account::Account account;
  state::AppState state;
  std::shared_ptr<quillory_testing::RecordingUi> ui = std::make_shared<quillory_testing::RecordingUi>();
  Context ctx;
  std::shared_ptr<conn::node::Node> viewer = bind({}, false);
  std::shared_ptr<conn::node::Node> host = bind({}, false);
  std::shared_ptr<HostSide> side = std::make_shared<HostSide>();
  rt::Task<void> accepting;
  fs::path program = dir.path() / "quillory-render";

  Plays() {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    state.account = &account;
    {
      std::lock_guard lock(state.node_mu);
      state.node = viewer;
    }
    {
      std::lock_guard lock(state.config_mu);
      state.config.native_video = true;
    }
    ctx.play = play::PlayContext{.state = &state, .executor = runtime.executor(), .ui = ui};
    ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // A stand-in renderer where the app looks for its companion programs.
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" >> \"$0.args\"\nexec cat >> \"$0.lines\"\n";
    fs::permissions(program, fs::perms::owner_all);
    accepting =
        rt::spawn(runtime,
                  conn::test_support::serve_each(
                      host, [h = side](conn::session::Session s) { return host_session(std::move(s), h); }),
                  "accept");
  }
  ~Plays() override {
    for (std::uint64_t id = 0; id < state.next_play_id.load(); ++id) runtime.block_on(play::stop_stream(ctx.play, id));
    while (auto e = play::take_resident(state)) play::stop_render_child(e->child);
    accepting = {};
  }

  std::uint64_t start_play() {
    play::StartOptions o = play::test::start_options(dir.path(), 5s, 2s);
    o.env = ctx.env;
    o.resource_dir = dir.path();
    play::StartArgs args{.target = "127.0.0.1:" + std::to_string(host->local_addr()->port()), .codec = "h264",
                         .encoder = "auto"};
    const std::size_t before = requests().size();
    auto info = runtime.block_on(play::start_remote_play(ctx.play, std::move(args), std::move(o)));
    EXPECT_TRUE(info) << (info ? "" : info.error());
    EXPECT_TRUE(eventually([&] { return requests().size() == before + 1; }));
    return info ? info->id : 0;
  }
  std::vector<wire::StreamReq> requests() {
    std::lock_guard lock(side->mu);
    return side->requests;
  }
  std::vector<wire::DataMsg> data() {
    std::lock_guard lock(side->mu);
    return side->data;
  }
  // The request the host got for the change that was just made.
  wire::StreamReq next_request(std::size_t before) {
    EXPECT_TRUE(eventually([&] { return requests().size() > before; }));
    auto r = requests();
    return r.empty() ? wire::StreamReq{} : r.back();
  }
  std::string lines() { return quillory_testing::slurp(program.string() + ".lines"); }
};

TEST_F(Plays, CaptureChangesReachTheHostAsStreamRequests) {
  const auto id = start_play();
  std::size_t n = requests().size();
  ASSERT_TRUE(runtime.block_on(set_play_window(ctx, id, 0x2a)));
  EXPECT_EQ(next_request(n).window_hwnd, 0x2a);
  n = requests().size();
  ASSERT_TRUE(runtime.block_on(set_play_window(ctx, id, 0)));
  EXPECT_EQ(next_request(n).window_hwnd, std::nullopt);
  n = requests().size();
  ASSERT_TRUE(runtime.block_on(set_play_adapt(ctx, id, 1280, 720, true)));
  EXPECT_EQ(next_request(n).adapt, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  n = requests().size();
  ASSERT_TRUE(runtime.block_on(set_play_adapt(ctx, id, 0, 720, true)));
  EXPECT_EQ(next_request(n).adapt, std::nullopt);
}

TEST_F(Plays, KeyFramesAndConnectBackAreSideMessagesToTheHost) {
  const auto id = start_play();
  ASSERT_TRUE(runtime.block_on(request_play_keyframe(state, id)));
  ASSERT_TRUE(runtime.block_on(reverse_play(state, id, "123 456 789")));
  const wire::DataMsg nack = wire::data::MediaNack{{0}};
  const wire::DataMsg reverse = wire::data::ReverseRequest{"123 456 789"};
  EXPECT_TRUE(eventually([&] {
    auto d = data();
    return std::find(d.begin(), d.end(), nack) != d.end() && std::find(d.begin(), d.end(), reverse) != d.end();
  }));
}

TEST_F(Plays, TheWindowListIsTheHostsAnswerOrEmptyFromASilentHost) {
  const auto id = start_play();
  auto silent = runtime.block_on(host_window_list(ctx, id));
  ASSERT_TRUE(silent) << silent.error();
  EXPECT_TRUE(silent->empty());
  const std::vector<wire::WindowInfo> windows{{.hwnd = 11, .title = "Editor"}, {.hwnd = 4, .title = "Terminal"}};
  {
    std::lock_guard lock(side->mu);
    side->windows = windows;
  }
  EXPECT_EQ(runtime.block_on(host_window_list(ctx, id)), windows);
}

TEST_F(Plays, AnEncoderChangeOfAPlayThatEndsLeavesItsContainerHidden) {
  const auto id = start_play();
  rt::ManualClock clock;
  ctx.clock = &clock;
  ASSERT_TRUE(runtime.block_on(set_play_encoder(ctx, id, "x264")));
  ASSERT_TRUE(clock.wait_for_timers(1));
  auto calls = ui->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "hide " + std::to_string(id)), calls.end());
  runtime.block_on(play::stop_stream(ctx.play, id));
  clock.advance(kEncoderBlink);
  EXPECT_FALSE(eventually(
      [&] {
        auto c = ui->calls();
        return std::find(c.begin(), c.end(), "show " + std::to_string(id)) != c.end();
      },
      500ms));
}

TEST_F(Plays, ACodecChangeThatCannotBeQueuedLeavesTheRendererAlone) {
  const auto id = start_play();
  ASSERT_TRUE(eventually([&] { return fs::exists(program.string() + ".args"); }));
  // The host ends the play: its loop is gone, its record stays until the stop.
  {
    std::lock_guard lock(side->mu);
    side->bye_now = true;
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, _] : ui->events()) {
      if (name == "play-ended") return true;
    }
    return false;
  }));
  auto done = runtime.block_on(set_play_codec(ctx, id, "h265"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kChannelClosed);
  EXPECT_EQ(quillory_testing::slurp(program.string() + ".args").find('\n'),
            quillory_testing::slurp(program.string() + ".args").size() - 1);  // started once
  EXPECT_TRUE(ui->calls().end() ==
              std::find(ui->calls().begin(), ui->calls().end(), "hide " + std::to_string(id)));
  bool has_child = false;
  {
    std::lock_guard lock(state.plays_mu);
    has_child = state.plays.at(id).render_child.has_child();
  }
  EXPECT_TRUE(has_child);
  // A codec change that is queued respawns the renderer for the new codec.
  {
    std::lock_guard lock(side->mu);
    side->bye_now = false;
  }
  const auto next = start_play();
  ASSERT_TRUE(runtime.block_on(set_play_codec(ctx, next, "h265")));
  // One renderer is started on an SDP of the new codec. The lines are not
  // counted: the second play may have taken the first one's renderer from
  // the pool of parked ones, which starts nothing.
  const auto h265_starts = [&] {
    std::istringstream lines(quillory_testing::slurp(program.string() + ".args"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += quillory_testing::slurp(line.substr(0, line.find(' '))).find("H265/90000") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return h265_starts() == 1; })) << quillory_testing::slurp(program.string() + ".args");
}

}  // namespace
}  // namespace quillory::session_cmds
QUILLORY_GCC12_COROUTINE_FRAMES_END
