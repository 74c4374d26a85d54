// start_remote_play against a scripted host over real nodes on loopback, in
// the test's own network namespace: the failure rows of the start, the
// password bookkeeping, and what a start that gets through leaves (record,
// request, PlayInfo, conn-phase).
#include "app/viewer/play/start.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "app/shared/account/audit.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shared/clipboard/os.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/state/state.h"
#include "app/viewer/auth/send_msg_test_support.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "app/viewer/play/resident.h"
#include "app/viewer/play/start_test_support.h"
#include "app/viewer/play/stop.h"
#include "base/compiler_bugs.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/node_transport.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/play_ui.h"
#include "testing/temp_dir.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
// Partial designated initialisers of the argument records are the point of the tables.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillory::play {
namespace {

namespace conn = quillory_core::connection;
namespace service = quillory_core::service;
namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
namespace wire = quillory_core::service::wire;
using namespace std::chrono_literals;
using quillory_core::v6::SecretKind;
using quillory_testing::eventually;
using conn::node::Node;

const std::string kHostPassword = "Correct Horse";
// Password offers the scripted host takes before it drops the session.
constexpr int kPasswordAttempts = 3;

// How the scripted host behaves.
struct Script {
  enum class Auth { Silent, Deny, Approve, Password } auth = Auth::Approve;
  std::optional<wire::StreamCaps> caps;  // none: the capability query goes unanswered
};

using auth::test::send_msg;

// What the host saw.
struct Seen {
  std::mutex mu;
  std::vector<wire::StreamReq> requests;  // guarded by mu
  bool bye = false;                       // guarded by mu
};

asio::awaitable<void> host_session(conn::session::Session s, Script script, std::shared_ptr<Seen> seen,
                                   rt::Clock* clock) {
  service::NodeTransport t(s);
  // Messages as named values: g++ 12 mishandles braced temporaries inside a co_await.
  const service::Message ok = msg::Ok{}, denied = msg::Denied{};
  auto first = co_await sa::recv_first_auth(t);
  if (!first) co_return;
  switch (script.auth) {
    case Script::Auth::Silent:
      break;
    case Script::Auth::Deny:
      co_await send_msg(t, denied);
      break;
    case Script::Auth::Approve:
      co_await send_msg(t, ok);
      break;
    case Script::Auth::Password: {
      // A password offered through the exchange straight away, else asked
      // for; a wrong one is asked for again, as a host does.
      std::optional<sa::PakeRequest> req;
      if (auto* r = std::get_if<sa::PakeRequest>(&*first)) req = *r;
      for (int attempt = 0;; ++attempt) {
        if (!req) {
          if (attempt == kPasswordAttempts) co_return;
          std::vector<SecretKind> permanent{SecretKind::Permanent};  // not a temporary list inside co_await (GCC 12)
          (void)co_await sa::need_secret(t, std::move(permanent));
          auto next = co_await sa::recv_client_auth(t);
          if (auto* r = std::get_if<sa::PakeRequest>(&next)) req = *r;
          if (!req) co_return;
        }
        if (co_await sa::host_pake(t, *req, sa::pake_secret(SecretKind::Permanent, kHostPassword), *clock) ==
            sa::PakeOutcome::Verified)
          break;
        req.reset();
      }
      co_await send_msg(t, ok);
      break;
    }
  }
  for (;;) {
    auto p = co_await t.recv();
    if (!p) co_return;
    auto m = service::dec(*p);
    if (!m) continue;
    if (std::holds_alternative<msg::QueryStreamCaps>(*m) && script.caps) {
      const service::Message answer = msg::StreamCaps{*script.caps};  // named: see send_msg
      co_await send_msg(t, answer);
    } else if (auto* start = std::get_if<msg::StartStream>(&*m)) {
      std::lock_guard lock(seen->mu);
      seen->requests.push_back(start->req);
    } else if (std::holds_alternative<msg::Bye>(*m)) {
      std::lock_guard lock(seen->mu);
      seen->bye = true;
    }
  }
}

std::string read_lines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

wire::StreamCaps mos_caps() {
  wire::StreamCaps caps;
  caps.codecs = {"h264", "h265"};
  caps.encoders = {"x264"};
  caps.features = {"mos", "nack", "terminal"};
  caps.displays = {wire::DisplayInfo{}};
  return caps;
}

// Where the plays keep their clipboard state: a base made before the
// harness's runtime, so that it outlives the watches that run there.
struct ClipboardOfPlays {
  clipboard::os::Clipboard os_clipboard;
  private_tmp::PrivateTmp pulls{rt::system_clock()};  // the takes' pull folders
  clipboard::client::Plays clipboard{os_clipboard, pulls};
};

struct Start : ::testing::Test, ClipboardOfPlays, conn::test_support::Harness {
  quillory_testing::TempDir dir;
  // The account the app's owners hand down; the state points to it.
  quillory::account::Account account;
  state::AppState state;
  std::shared_ptr<quillory_testing::RecordingUi> ui = std::make_shared<quillory_testing::RecordingUi>();
  PlayContext ctx{&state, runtime.executor(), ui, &clipboard};
  std::shared_ptr<Node> viewer = bind({}, false);
  std::shared_ptr<Node> host = bind({}, false);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  rt::Task<void> accepting;
  fs::path passwords = dir.path() / "peer_passwords.json";
  std::vector<std::string> prompts;  // the peers prompted for
  std::optional<std::string> typed;  // the user's answer to a prompt

  explicit Start(quillory_testing::relay::RelayOptions relay_options = {}) : Harness(std::move(relay_options)) {
    state.account = &account;
    std::lock_guard lock(state.node_mu);
    state.node = viewer;
  }
  ~Start() override {
    accepting = {};
    // The records of this test's plays hold sessions of this test's nodes
    // and runtime: dropped while they are here.
    clipboard.clear();
  }
  void serve(Script script) {
    accepting = rt::spawn(
        runtime,
        conn::test_support::serve_each(host,
                                       [script = std::move(script), s = seen](conn::session::Session c) {
                                         return host_session(std::move(c), script, s, &rt::system_clock());
                                       }),
        "accept");
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(host->local_addr()->port()); }
  StartOptions options() {
    StartOptions o = test::start_options(dir.path(), 2s, 300ms);
    o.passwords = passwords;
    o.prompter.open = [this](std::string_view peer) {
      prompts.emplace_back(peer);
      auto [tx, rx] = rt::Oneshot<auth::PasswordReply>::make();
      (void)tx.send(typed);
      return std::pair{std::uint64_t{1}, std::move(rx)};
    };
    return o;
  }
  std::expected<PlayInfo, std::string> start(StartArgs args, std::optional<StartOptions> o = std::nullopt) {
    if (args.target.empty()) args.target = target();
    if (args.codec.empty()) args.codec = "auto";
    return runtime.block_on(start_remote_play(ctx, std::move(args), o ? std::move(*o) : options()));
  }
  std::size_t plays() {
    std::lock_guard lock(state.plays_mu);
    return state.plays.size();
  }
  std::vector<wire::StreamReq> requests() {
    std::lock_guard lock(seen->mu);
    return seen->requests;
  }
};

TEST_F(Start, FailureRowsAnswerTheirTextAndLeaveNoPlay) {
  struct Case {
    const char* name;
    Script script;
    std::string target;  // empty: the host
    std::function<void(StartOptions&)> adjust;
    std::string want;
  };
  const std::vector<Case> cases{
      {"connect error", {}, "not a target", nullptr, std::string(i18n::t("err.badTarget"))},
      {"no authentication answer", {.auth = Script::Auth::Silent}, "", nullptr, "connect-timed-out"},
      {"denied", {.auth = Script::Auth::Deny}, "", nullptr, "Connection denied."},
      {"no media inside the session", {.caps = wire::StreamCaps{.codecs = {"h264"}, .encoders = {}, .features = {"nack"}, .displays = {}}}, "",
       nullptr, kNoMediaInSession},
      {"a relay that cannot bind",
       {.caps = mos_caps()},
       "",
       [](StartOptions& o) {
         o.relay = [](quillory_base::rt::TaskSet&, std::string, std::uint16_t,
                      viewer::PageFilter) -> std::expected<viewer::Relay, std::string> {
           return std::unexpected(std::string("Address already in use"));
         };
       },
       "couldn't start the video receiver: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen = std::make_shared<Seen>();
    serve(c.script);
    auto o = options();
    if (c.adjust) c.adjust(o);
    auto got = start(StartArgs{.target = c.target}, std::move(o));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(plays(), 0u);
    EXPECT_TRUE(requests().empty());
  }
  // The relay row got as far as the play id: the next start takes the next one.
  EXPECT_EQ(state.next_play_id.load(), 0u);
}

TEST_F(Start, WithoutANodeGoOnlineFirst) {
  {
    std::lock_guard lock(state.node_mu);
    state.node.reset();
  }
  auto got = start(StartArgs{.target = "123 456 789"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "go online first");
}

TEST_F(Start, UnansweredCapabilitiesStillPlayWithMediaInsideTheSession) {
  serve({});
  auto got = start(StartArgs{.encoder = "auto"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->id, 0u);
  EXPECT_EQ(got->transport, "direct");
  EXPECT_TRUE(got->local);
  EXPECT_FALSE(got->native);
  EXPECT_TRUE(got->host_codecs.empty() && got->host_encoders.empty() && got->host_displays.empty() &&
              got->host_features.empty());
  EXPECT_EQ(got->client_codecs, (std::vector<std::string>{"h264"}));
  EXPECT_NE(got->ws_port, 0);
  EXPECT_NE(got->audio_ws_port, 0);
  EXPECT_EQ(got->ws_token.size(), 22u);
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  EXPECT_TRUE(requests()[0].media_over_session);
  EXPECT_EQ(plays(), 1u);
  const auto events = ui->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "conn-phase");
  EXPECT_EQ(events[0].second, R"({"target":")" + target() + R"(","transport":"direct"})");
}

TEST_F(Start, TwoPlaysToOneTargetGetTwoIdsAndTwoRecordsAndStopEndsThem) {
  serve({.caps = mos_caps()});
  auto a = start({});
  auto b = start({});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->id, 0u);
  EXPECT_EQ(b->id, 1u);
  EXPECT_EQ(a->host_features, mos_caps().features);
  EXPECT_EQ(a->host_encoders, mos_caps().encoders);
  EXPECT_EQ(plays(), 2u);
  ASSERT_TRUE(eventually([&] { return requests().size() == 2; }));
  runtime.block_on(stop_stream(ctx, a->id));
  runtime.block_on(stop_stream(ctx, b->id));
  EXPECT_EQ(plays(), 0u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->bye;
  }));
  // Each play's loop ends on its closed queues and says so.
  EXPECT_TRUE(eventually([&] {
    std::size_t ended = 0;
    for (const auto& [name, _] : ui->events()) ended += name == "play-ended" ? 1 : 0;
    return ended == 2;
  }));
}

TEST_F(Start, APlayStartedAndStoppedLeavesItsStartAndEndInTheAuditTrail) {
  quillory_testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.path().string());
  audit_watch::Watch watch(account, state);  // as the app's owners keep it beside the state
  state.audit_watch = &watch;
  account.with_inner([](account::Inner& in) {
    in = account::Inner{};
    in.file.token = account::Secret("sess-audit-1");
    in.file.user = account::User{.id = "u-1", .email = "a@example.test", .name = std::nullopt};
  });
  serve({.caps = mos_caps()});
  auto got = start({});
  ASSERT_TRUE(got) << got.error();
  runtime.block_on(stop_stream(ctx, got->id));
  const auto entries = watch.audit_queue().queued();
  state.audit_watch = nullptr;
  account.with_inner([](account::Inner& in) { in = account::Inner{}; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "session_start");
  EXPECT_EQ(entries[0].peer_id, target());
  EXPECT_EQ(entries[0].direction, "out");
  EXPECT_EQ(entries[0].detail, (quillory_base::json::Value{{"mode", "remote"}}));
  EXPECT_EQ(entries[1].kind, "session_end");
  EXPECT_EQ(entries[1].peer_id, target());
  EXPECT_TRUE(entries[1].duration_ms.has_value());
}

TEST_F(Start, GuestModeIsRefusedBeforeAnythingElse) {
  serve({.caps = mos_caps()});
  const fs::path file = dir.path() / "account.json";
  std::ofstream(file) << R"({"guest": true})";
  account::load(account, file);
  auto got = start({});
  account::load(account, dir.path() / "no-account.json");  // signed out and no guest again
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::string(i18n::t("err.guestConnect")));
  EXPECT_EQ(plays(), 0u);
  EXPECT_TRUE(ui->events().empty()) << "no connection was made";
}

TEST_F(Start, APasswordThatWorkedReplacesTheSavedOneAndAnArgumentStoresNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;
    std::optional<std::string> argument;
    std::optional<std::string> typed;  // the answer to a prompt
    std::size_t want_prompts;
    std::optional<std::string> want_saved;
  };
  const std::vector<Case> cases{
      // The saved password is offered first; the host refuses it and asks,
      // and what the user types then is kept in its place.
      {"typed replaces saved", "an old one", std::nullopt, kHostPassword, 1, kHostPassword},
      {"typed, none saved: nothing is stored", std::nullopt, std::nullopt, kHostPassword, 1, std::nullopt},
      {"argument, none saved", std::nullopt, kHostPassword, std::nullopt, 0, std::nullopt},
      {"argument leaves the saved one", "an old one", kHostPassword, std::nullopt, 0, "an old one"},
  };
  serve({.auth = Script::Auth::Password, .caps = mos_caps()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(passwords);
    if (c.saved) peer_passwords::replace(account, state.peer_passwords_mu, passwords, target(), *c.saved);
    prompts.clear();
    typed = c.typed;
    auto got = start(StartArgs{.password = c.argument});
    EXPECT_TRUE(got) << got.error();
    if (!got) continue;
    EXPECT_EQ(prompts.size(), c.want_prompts);
    EXPECT_EQ(peer_passwords::get(state.peer_passwords_mu, passwords, target()), c.want_saved);
    runtime.block_on(stop_stream(ctx, got->id));
  }
}

// The relay double caps every session it arranges; a relayed play asks for
// no more than nine tenths of it.
struct CappedStart : Start {
  static constexpr std::uint32_t kCap = 3000;
  CappedStart() : Start({.rate_cap_kbps = kCap}) {}
};

TEST_F(CappedStart, TheRelaysRateCapReachesTheRequest) {
  auto host_id = register_node(host);
  ASSERT_TRUE(host_id) << conn::to_string(host_id.error());
  auto relayed = bind({}, false, quillory_core::config::NetworkMode::RelayOnly);
  ASSERT_TRUE(register_node(relayed));
  {
    std::lock_guard lock(state.node_mu);
    state.node = relayed;
  }
  {
    std::lock_guard lock(state.config_mu);
    state.config.network_mode = quillory_core::config::NetworkMode::RelayOnly;
    state.config.relay = "127.0.0.1:" + std::to_string(relay->addr().port());
  }
  serve({.caps = mos_caps()});
  auto got = start(StartArgs{.target = host_id->grouped()});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->transport, "relay");
  EXPECT_FALSE(got->local);
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  EXPECT_EQ(requests()[0].bitrate_kbps, kCap * 9 / 10);
  runtime.block_on(stop_stream(ctx, got->id));
}

asio::awaitable<service::SendResult> failing_send(service::Transport&, const wire::StreamReq&) {
  co_return std::unexpected(conn::ConnError::of(conn::ConnErrorKind::DirectFailed));
}

TEST_F(Start, AFailedRequestAnswersOnlyAfterTheGuardParkedTheRendererAndRemovedItsFile) {
  serve({.caps = mos_caps()});
  {
    std::lock_guard lock(state.config_mu);
    state.config.native_video = true;
  }
  // A stand-in renderer where the app looks for its companion programs.
  const fs::path program = dir.path() / "quillory-render";
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" > \"$0.args\"\nexec cat >> \"$0.lines\"\n";
  fs::permissions(program, fs::perms::owner_all);
  auto o = options();
  o.resource_dir = dir.path();
  o.send_request = failing_send;
  auto got = start({}, std::move(o));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), conn::to_string(conn::ConnError::of(conn::ConnErrorKind::DirectFailed)));
  EXPECT_EQ(plays(), 0u);
  std::uint64_t container = 99;
  {
    std::lock_guard lock(state.resident_mu);
    ASSERT_EQ(state.resident.size(), 1u);  // parked, not stopped
    container = state.resident[0].container_id;
  }
  EXPECT_EQ(container, 0u);
  EXPECT_TRUE(eventually([&] { return read_lines(program.string() + ".lines") == "hide\n"; }));
  // Its SDP file (the renderer's first argument) was removed before the answer.
  std::string sdp = read_lines(program.string() + ".args");
  ASSERT_FALSE(sdp.empty());
  sdp.pop_back();
  EXPECT_NE(sdp.find("video-"), std::string::npos) << sdp;
  EXPECT_FALSE(fs::exists(sdp));

  // The next play takes the parked renderer over: "mode", "reopen", "show"
  // before anything else, under its own id and container.
  auto o2 = options();
  o2.resource_dir = dir.path();
  auto next = start(StartArgs{.game_mode = true}, std::move(o2));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->id, 1u);
  EXPECT_TRUE(next->native);
  {
    std::lock_guard lock(state.resident_mu);
    EXPECT_TRUE(state.resident.empty());
  }
  EXPECT_TRUE(eventually([&] {
    const std::string lines = read_lines(program.string() + ".lines");
    return lines.rfind("hide\nmode game\nreopen ", 0) == 0 && lines.ends_with("\nshow\n");
  })) << read_lines(program.string() + ".lines");
  const auto calls = ui->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "rename 0 1"), calls.end());
  runtime.block_on(stop_stream(ctx, 1));  // parked again
  while (auto e = take_resident(state)) stop_render_child(e->child);
}

TEST_F(Start, UseMpvRunsTheExternalPlayerInThePlaysContainer) {
  // A stand-in player on the search path: notes its arguments, then waits.
  quillory_testing::FakeTools tools;
  const fs::path args_file = dir.path() / "mpv.args";
  tools.script("mpv", "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\nexec sleep 600");
  serve({.caps = mos_caps()});
  {
    std::lock_guard lock(state.config_mu);
    state.config.native_video = true;
  }
  ui->window = 0x77;
  auto o = options();
  o.env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLORY_USE_MPV") return "1";
    return std::nullopt;
  };
  auto got = start({}, std::move(o));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->native);
  std::optional<fs::path> socket;
  pid_t pid = 0;
  {
    std::lock_guard lock(state.plays_mu);
    auto& play = state.plays.at(got->id);
    socket = play.mpv_socket;
    ASSERT_TRUE(play.mpv_child.has_child());
    pid = play.mpv_child.get().pid();
    EXPECT_FALSE(play.render_child.has_child());
    EXPECT_FALSE(play.render_codec->value.empty());  // the chosen codec
  }
  ASSERT_TRUE(socket);
  auto private_dir = state.private_tmp.dir();
  ASSERT_TRUE(private_dir);
  EXPECT_EQ(socket->parent_path(), *private_dir);
  EXPECT_EQ(socket->filename(), "quillory-mpv-" + std::to_string(got->id) + ".sock");
  ASSERT_TRUE(eventually([&] { return read_lines(args_file.string()).ends_with(".sdp\n"); }));
  const std::string args = read_lines(args_file.string());
  EXPECT_NE(args.find("--input-ipc-server=" + socket->string() + "\n"), std::string::npos) << args;
  const std::string wid = "--wid=0x" + fmt::format("{:x}", 0x1000 + got->id);
  EXPECT_NE(args.find("\n" + wid + "\n--gpu-context=x11egl\n"), std::string::npos) << args;
  runtime.block_on(stop_stream(ctx, got->id));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace quillory::play
QUILLORY_GCC12_COROUTINE_FRAMES_END
