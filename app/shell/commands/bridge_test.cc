// Real WebKitGTK pages under a private X server calling through the bridge:
// the command table and dispatcher, the argument texts, the modes, events to
// the pages and the origin rule.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/auth/commands.h"
#include "app/host/auth/preauth.h"
#include "app/host/recording/commands.h"
#include "app/host/recording/host_side.h"
#include "app/shared/account/account.h"
#include "app/shared/account/kvm.h"
#include "app/shared/account/vault/vault.h"
#include "app/shared/events/events.h"
#include "app/shared/fs_browse/commands.h"
#include "app/shared/logging/logging.h"
#include "app/shared/sharebox/commands.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/shell/commands/account_commands.h"
#include "app/shell/commands/bridge_test_support.h"
#include "app/shell/commands/dispatcher.h"
#include "app/shell/gtk/shell.h"
#include "app/shell/title_drag/linux.h"
#include "app/shell/utility_commands/utility_commands.h"
#include "app/viewer/peer_passwords/commands.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "app/viewer/recording/client.h"
#include "app/viewer/recording/commands.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "desktop_helper/unix/host/api.h"
#include "testing/account/account_double.h"
#include "testing/account/data_routes.h"
#include "testing/account/machine_routes.h"
#include "testing/account/password_routes.h"
#include "testing/account/proof_routes.h"
#include "testing/desktop_suite.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::commands {
namespace {

using namespace std::chrono_literals;

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::size_t sync = 0;
  for (const CommandSpec& c : table) {
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    sync += c.mode == Mode::Sync;
  }
  EXPECT_EQ(sync, kSyncCount);
  const CommandSpec* play = find_command("start_remote_play");
  ASSERT_NE(play, nullptr);
  ASSERT_EQ(play->arguments().size(), 12u);
  EXPECT_EQ(play->arguments()[6].key, "quality");
  EXPECT_TRUE(play->arguments()[6].optional);
  EXPECT_EQ(play->arguments()[9].type, ArgType::I64);
  EXPECT_TRUE(find_command("set_drag_areas")->calling_window);
  EXPECT_EQ(find_command("account_login")->error, ErrorKind::CmdError);
  for (const char* miss : {"Get_config", "get_config ", "get_confi", "", "get_config\n", "plugin:event|emit"}) {
    EXPECT_EQ(find_command(miss), nullptr) << miss;
  }
}

TEST_F(Bridge, EveryNameIsHandledAndNearMissesAreNotFound) {
  page("main");
  json::Value names = json::Value::array();
  for (const CommandSpec& c : command_table()) names.push_back(c.name);
  std::string replies = js("main", "const out = {}; for (const n of " + names.dump() +
                                       ") out[n] = await call(n, {}); return JSON.stringify(out);");
  auto parsed = json::Value::parse(replies);
  ASSERT_EQ(parsed.size(), kCommandCount);
  for (const auto& [name, reply] : parsed.items()) {
    EXPECT_EQ(reply.get<std::string>().find("not found"), std::string::npos) << name << ": " << reply;
  }
  EXPECT_EQ(call("Get_config", "{}"), err_text("Command Get_config not found"));
  EXPECT_EQ(call("get_config ", "{}"), err_text("Command get_config  not found"));
  EXPECT_EQ(call("plugin:nothing|here", "{}"), err_text("Command plugin:nothing|here not found"));
}

TEST_F(Bridge, ArgumentErrorsHaveTheirTexts) {
  page("main");
  struct Case {
    const char* cmd;
    const char* args;
    std::string reply_prefix;
  };
  const std::string not_yet = R"({"err":"Command )";
  const std::vector<Case> cases = {
      {"set_play_fps", R"({"id":1})",
       err_text("invalid args `fps` for command `set_play_fps`: command set_play_fps missing required key fps")},
      {"set_play_fps", R"({"id":1,"fps":30,"other":true})", err_text("Command set_play_fps is not available yet")},
      {"input_button", R"({"id":1,"button":300,"down":true})",
       R"({"err":"invalid args `button` for command `input_button`: invalid value: integer `300`)"},
      {"input_button", R"({"id":1,"button":1.5,"down":true})",
       R"({"err":"invalid args `button` for command `input_button`: invalid type: floating point `1.5`)"},
      {"input_button", R"({"id":-1,"button":1,"down":true})", R"({"err":"invalid args `id` for command `input_button`)"},
      {"terminal_session_retry", R"({"id":4})", err_text("Command terminal_session_retry is not available yet")},
      {"terminal_session_retry", R"({"id":4,"password":null})",
       err_text("Command terminal_session_retry is not available yet")},
      {"terminal_session_retry", R"({"id":4,"password":5})",
       R"({"err":"invalid args `password` for command `terminal_session_retry`: invalid type: integer `5`)"},
      {"set_tray", R"({"enabled":null})", R"({"err":"invalid args `enabled` for command `set_tray`: invalid type: null)"},
      {"set_tray", "[true]", err_text("invalid args `enabled` for command `set_tray`: command set_tray missing required key enabled")},
      {"start_remote_play",
       R"({"target":"123","port":0,"codec":"h264","encoder":"","gamepad":false,"gameMode":false,"touchpadAsMouse":false})",
       err_text("Command start_remote_play is not available yet")},
      {"kbd_capture_stop", "{}", err_text("Command kbd_capture_stop is not available yet")},
      {"account_device_alerts", R"({"id":"a","offline":null,"disk":true})",
       R"({"err":{"error":"Command account_device_alerts is not available yet"}})"},
      {"set_app_drag_area", "{}", err_text("Command set_app_drag_area is not available yet")},
      {"mac_video_base", R"({"r":1,"g":2,"b":256})", R"({"err":"invalid args `b` for command `mac_video_base`)"},
      {"mac_video_base", R"({"r":1,"g":2,"b":3})", R"({"ok":null})"},
      {"set_app_drag_area", R"({"rect":[1,2,3]})",
       err_text("invalid args `rect` for command `set_app_drag_area`: invalid length 3, expected an array of 4 numbers")},
  };
  for (const Case& c : cases) {
    std::string reply = call(c.cmd, c.args);
    EXPECT_EQ(reply.substr(0, c.reply_prefix.size()), c.reply_prefix) << c.cmd << " " << c.args << " -> " << reply;
  }
}

TEST_F(Bridge, BytesPayloadsReachOnlyCommandsWithoutArguments) {
  page("main");
  EXPECT_EQ(js("main", "return await post({cmd: 'force_ac', bytes: new Uint8Array([1, 2, 3])});"),
            R"({"ok":false})");
  EXPECT_EQ(js("main", "return await post({cmd: 'set_tray', bytes: new Uint8Array([1])});"),
            err_text("invalid args `enabled` for command `set_tray`: command set_tray expected a value for key "
                     "enabled but the IPC call used a bytes payload"));
}

TEST_F(Bridge, ShellCommandsAnswer) {
  page("main");
  setenv("QUILLORY_FORCE_AC", "", 1);
  EXPECT_EQ(call("force_ac", "{}"), R"({"ok":true})");
  unsetenv("QUILLORY_FORCE_AC");
  EXPECT_EQ(call("force_ac", "{}"), R"({"ok":false})");
  EXPECT_EQ(call("webview_sw_painted", "{}"), R"({"ok":true})");
  state_.published_port = 40123;
  EXPECT_EQ(call("node_port", "{}"), R"({"ok":40123})");
  EXPECT_EQ(call("set_tray", R"({"enabled":false})"), R"({"ok":null})");
  EXPECT_TRUE(state_.quit_on_close.load());
  EXPECT_EQ(call("set_tray", R"({"enabled":true})"), R"({"ok":null})");
  EXPECT_FALSE(state_.quit_on_close.load());
  EXPECT_EQ(call("drag_caps", "{}"), R"({"ok":{"dragOut":true}})");
}

// The recording commands, the viewer's (of `viewer`) and the host's (of `host`).
void install_recording_commands(Dispatcher& dispatcher, recording::client::Recordings& viewer,
                                recording::host_side::Recordings& host) {
  recording::install_commands(dispatcher, logging::open_dir, viewer);
  recording::host_side::install_commands(dispatcher, host);
}

// A fresh home for the recordings: HOME and XDG_CONFIG_HOME point into it
// while it lives.
struct RecordingHome {
  std::filesystem::path path() const { return dir.path(); }

  quillory_testing::TempDir dir;
  quillory_testing::ScopedEnv home_env{"HOME", dir.path().string()};
  quillory_testing::ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / ".config").string()};
};

TEST_F(Bridge, RecordingRevealOpensOnlyTheRecordingsFolder) {
  recording::client::Recordings viewer({.executor = runtime_->executor()});
  recording::host_side::Recordings host({.executor = runtime_->executor()});
  install_recording_commands(*dispatcher_, viewer, host);
  page("main");
  RecordingHome home;
  quillory_testing::FakeTools tools;
  const auto opened = home.path() / "opened";
  tools.script("xdg-open", "printf '%s\\n' \"$@\" >> '" + opened.string() + "'");
  const auto folder = home.path() / "Videos" / "Quillory";
  EXPECT_EQ(call("recording_reveal", R"({"path":"/etc/passwd"})"),
            err_text("This file is not in the recordings folder."));
  EXPECT_EQ(call("recording_reveal", R"({"path":)" + json::Value(folder.string()).dump() + "}"),
            R"({"ok":null})");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(quillory_testing::eventually([&] {
    std::ifstream in(opened);
    return std::string(std::istreambuf_iterator<char>(in), {}) == folder.string() + "\n";
  }));
}

// The relay channels of a test play, in place of the viewer's relay set.
struct TestRelays {
  quillory_base::rt::BroadcastSender<recording::client::Datagram> video;
  quillory_base::rt::BroadcastSender<recording::client::Datagram> audio;
};

TEST_F(Bridge, RecordingCommandsRecordAPlayOnceAndMarkIt) {
  namespace wire = quillory_core::service::wire;
  recording::client::Recordings viewer(
      {.emit = [this](std::string_view name, std::string payload) { (void)events::emit_json(*app_, name, std::move(payload)); },
       .executor = runtime_->executor(),
       .relay_taps = [](const std::shared_ptr<void>& relays) -> std::optional<recording::client::RelayTaps> {
         const auto* set = static_cast<const TestRelays*>(relays.get());
         if (!set) return std::nullopt;
         return recording::client::RelayTaps{.video = set->video.subscribe(), .audio = set->audio.subscribe()};
       }});
  recording::host_side::Recordings host({.executor = runtime_->executor()});
  install_recording_commands(*dispatcher_, viewer, host);
  page("main");
  RecordingHome home;

  // Two plays: one the page plays (built-in player), one a native player shows.
  auto relays = std::make_shared<TestRelays>();
  relays->video = rt::Broadcast<recording::client::Datagram>::make(64).first;
  relays->audio = rt::Broadcast<recording::client::Datagram>::make(64).first;
  auto [data_tx, data_rx] = rt::Channel<wire::DataMsg>::bounded(16);
  auto add_play = [&](std::uint64_t id, std::uint16_t video_port) {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.emplace(id, state::PlaySession{.data_tx = data_tx,
                                                .sender = {quillory_core::connection::session::SessionBinding(
                                                    nullptr, 0, {})},
                                                .relays = relays,
                                                .video_port = video_port,
                                                .relay_port = 40000});
  };
  add_play(7, 40000);
  add_play(8, 40002);
  std::vector<json::Value> seen;
  app_->listen("rec-state", [&](const std::string& p) { seen.push_back(json::Value::parse(p)); });
  auto rec_states = [&] { return json::Value(seen).dump(); };
  auto next_mark = [&]() -> std::optional<bool> {
    auto got = runtime_->block_on(data_rx.recv());
    if (!got) return std::nullopt;
    const auto* mark = std::get_if<wire::data::Recording>(&*got);
    if (!mark) return std::nullopt;
    return mark->on;
  };

  // Nothing to record, or nothing recorded.
  EXPECT_EQ(call("record_status_cmd", R"({"id":7})"), R"({"ok":null})");
  EXPECT_EQ(call("host_recordings", "{}"), R"({"ok":[]})") << "nothing hosted is recorded";
  EXPECT_EQ(call("record_start", R"({"id":99})"), err_text("session not found"));
  EXPECT_EQ(call("record_stop", R"({"id":7})"), err_text("This session is not recorded."));
  EXPECT_EQ(call("record_start", R"({"id":8,"peerName":"Desk"})"),
            err_text("Recording needs the built-in player. Turn off Settings → Streaming → Native player, and connect "
                     "again."));
  EXPECT_EQ(rec_states(), "[]") << "a refused start says nothing";

  // A start: running, with no file yet; the host is marked at once.
  auto started = json::Value::parse(call("record_start", R"({"id":7,"peerName":"  ","peerId":"123"})"));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["id"], 7);
  EXPECT_EQ(started["ok"]["on"], true);
  EXPECT_EQ(started["ok"]["file"], "");
  EXPECT_EQ(started["ok"]["files"], json::Value::array());
  EXPECT_GT(started["ok"]["since_ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(next_mark(), std::optional<bool>(true));

  // A second start and the status give the running state and start nothing.
  EXPECT_EQ(json::Value::parse(call("record_start", R"({"id":7})"))["ok"], started["ok"]);
  EXPECT_EQ(json::Value::parse(call("record_status_cmd", R"({"id":7})"))["ok"], started["ok"]);

  // The stop: no key frame came, so no file; the host hears the end three times.
  auto stopped = json::Value::parse(call("record_stop", R"({"id":7})"));
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const json::Value want_final = {{"id", 7},
                                  {"on", false},
                                  {"since_ms", started["ok"]["since_ms"]},
                                  {"file", ""},
                                  {"files", json::Value::array()},
                                  {"duration_ms", 0},
                                  {"error", "No keyframe came from the host, so no file was written."}};
  EXPECT_EQ(stopped["ok"], want_final);
  std::vector<bool> end_marks;
  while (end_marks.size() < 3) {
    auto mark = next_mark();
    ASSERT_TRUE(mark);
    if (!*mark) end_marks.push_back(false);
  }
  EXPECT_EQ(call("record_stop", R"({"id":7})"), err_text("This session is not recorded."));
  EXPECT_EQ(call("record_status_cmd", R"({"id":7})"), R"({"ok":null})");
  pump_until([&] { return json::Value::parse(rec_states()).size() >= 2; });
  EXPECT_EQ(json::Value::parse(rec_states()), (json::Value{started["ok"], want_final}));

  // The play's end ends a new recording once, by itself.
  ASSERT_TRUE(json::Value::parse(call("record_start", R"({"id":7})")).contains("ok"));
  viewer.stop_for_play(7);
  viewer.stop_for_play(7);
  pump_until([&] { return json::Value::parse(rec_states()).size() >= 4; });
  auto states = json::Value::parse(rec_states());
  ASSERT_EQ(states.size(), 4u) << states.dump();
  EXPECT_EQ(states[3]["on"], false);
  EXPECT_EQ(call("record_stop", R"({"id":7})"), err_text("This session is not recorded."));
  pump(300ms);
  EXPECT_EQ(json::Value::parse(rec_states()).size(), 4u) << "ended once";
  runtime_->block_on(viewer.stop());
}

TEST_F(Bridge, HostUtilityCommandsAnswerThroughThePage) {
  utility_commands::install_utility_commands(*dispatcher_);
  page("main");
  // The platform's fixed answers, with no side effects.
  EXPECT_EQ(call("request_permission", R"({"kind":"screen"})"), err_text("no screen permission on this platform"));
  EXPECT_EQ(call("open_permission_settings", R"({"kind":"microphone"})"),
            err_text("no microphone permission on this platform"));
  EXPECT_EQ(call("permissions_status", "{}"), R"({"ok":null})");
  EXPECT_EQ(call("set_app_drag_area", R"({"rect":null})"), err_text("app drag is macOS only"));
  EXPECT_EQ(call("mac_service_set", R"({"on":true})"), R"({"err":{"error":"This setting is for macOS only."}})");
  // Offline: no node, no beacon, no mapping.
  EXPECT_EQ(call("connect", R"({"target":"123 456 789"})"), err_text("go online first"));
  EXPECT_EQ(call("lan_devices", "{}"), R"({"ok":[]})");
  EXPECT_EQ(call("port_mapping_status", "{}"), R"({"ok":null})");
  EXPECT_EQ(call("local_ip", "{}"), R"({"ok":""})") << "the test's namespace has no route";
  EXPECT_EQ(call("forget_peer", R"({"id":"12"})"), err_text("Invalid ID or IP"));
  // The session password: none, then one that the next read returns.
  EXPECT_EQ(call("session_password", "{}"), R"({"ok":""})");
  auto fresh = json::Value::parse(call("new_password", "{}"));
  ASSERT_TRUE(fresh["ok"].is_string());
  EXPECT_EQ(fresh["ok"].get<std::string>().size(), 9u);
  EXPECT_EQ(json::Value::parse(call("session_password", "{}")), fresh);
  // Stream settings: refused ones leave the stored ones alone.
  EXPECT_EQ(call("set_stream_settings", R"({"cfg":{"fps":0}})"), err_text("Invalid stream frame rate or bitrate"));
  EXPECT_EQ(state_.stream_cfg, state::StreamCfg{});
  EXPECT_EQ(call("set_stream_settings", R"({"cfg":[1280,720]})"), R"({"ok":null})");
  EXPECT_EQ(state_.stream_cfg.width, 1280u);
  EXPECT_EQ(state_.stream_cfg.height, 720u);
  // Controller settings: a name that is no emulation target stores nothing.
  const auto bad = json::Value::parse(call("set_controller_emulation", R"({"map":{"a":"ds4","b":"ps5"}})"));
  EXPECT_EQ(bad["err"].get<std::string>().rfind("invalid args `map` for command `set_controller_emulation`", 0), 0u)
      << bad;
  EXPECT_TRUE(state_.controller_emulation.empty());
  EXPECT_EQ(call("set_controller_emulation", R"({"map":{"a":"ds4","b":"auto"}})"), R"({"ok":null})");
  EXPECT_EQ(state_.controller_emulation, (std::map<std::string, std::string>{{"a", "ds4"}, {"b", "auto"}}));
  EXPECT_EQ(call("set_controller_order", R"({"order":["b","a"]})"), R"({"ok":null})");
  EXPECT_EQ(state_.controller_order, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Bridge, ApprovalPasswordAndDisconnectCommandsDeliverOnlyTheFirstAnswer) {
  auth::preauth::Table preauth;  // every command of this test has answered before it goes
  auth::install_auth_commands(*dispatcher_, preauth);
  page("main");
  using quillory_base::rt::Oneshot;
  {
    // allow false with viewOnly true is no view-only grant; a second answer finds nothing.
    auto [tx, rx] = Oneshot<state::AuthDecision>::make();
    {
      std::lock_guard lock(state_.approvals_mu);
      state_.approvals.emplace(3, std::move(tx));
    }
    EXPECT_EQ(call("respond_request", R"({"id":3,"allow":false,"viewOnly":true})"), R"({"ok":null})");
    EXPECT_EQ(call("respond_request", R"({"id":3,"allow":true,"viewOnly":false})"), R"({"ok":null})");
    EXPECT_EQ(rx.try_recv(), (std::expected<state::AuthDecision, quillory_base::rt::OneshotError>(
                                 state::AuthDecision{.allowed = false, .view_only = false})));
    EXPECT_EQ(call("respond_request", R"({"id":99,"allow":true,"viewOnly":true})"), R"({"ok":null})");
  }
  {
    auto [tx, rx] = Oneshot<state::AuthDecision>::make();
    {
      std::lock_guard lock(state_.approvals_mu);
      state_.approvals.emplace(4, std::move(tx));
    }
    EXPECT_EQ(call("respond_request", R"({"id":4,"allow":true,"viewOnly":true})"), R"({"ok":null})");
    EXPECT_EQ(rx.try_recv(), (std::expected<state::AuthDecision, quillory_base::rt::OneshotError>(
                                 state::AuthDecision{.allowed = true, .view_only = true})));
  }
  {
    // A typed password, a cancel from the page (null), and a prompt the viewer
    // cancelled before the answer came.
    auto [tx1, rx1] = Oneshot<std::optional<std::string>>::make();
    auto [tx2, rx2] = Oneshot<std::optional<std::string>>::make();
    auto [tx3, rx3] = Oneshot<std::optional<std::string>>::make();
    {
      std::lock_guard lock(state_.password_prompts_mu);
      state_.password_prompts.emplace(1, std::move(tx1));
      state_.password_prompts.emplace(2, std::move(tx2));
      state_.password_prompts.emplace(5, std::move(tx3));
      state_.password_prompts.erase(5);
    }
    EXPECT_EQ(call("submit_password", R"({"req":1,"password":"pa\"ss"})"), R"({"ok":null})");
    EXPECT_EQ(call("submit_password", R"({"req":1,"password":"again"})"), R"({"ok":null})");
    EXPECT_EQ(call("submit_password", R"({"req":2,"password":null})"), R"({"ok":null})");
    EXPECT_EQ(call("submit_password", R"({"req":5,"password":"late"})"), R"({"ok":null})");
    using Reply = std::expected<std::optional<std::string>, quillory_base::rt::OneshotError>;
    EXPECT_EQ(rx1.try_recv(), Reply(std::optional<std::string>("pa\"ss")));
    EXPECT_EQ(rx2.try_recv(), Reply(std::optional<std::string>()));
    EXPECT_EQ(rx3.try_recv(), std::unexpected(quillory_base::rt::OneshotError::Closed));
    std::lock_guard lock(state_.password_prompts_mu);
    EXPECT_TRUE(state_.password_prompts.empty());
  }
  {
    // One session stopped by sid (its key forgotten), then all of them; with
    // none left the approved-peer memory is still cleared.
    const auth::preauth::PeerKey a{1}, b{2}, c{3};
    preauth.approve(a, 10, false);
    preauth.approve(b, 11, false);
    std::vector<quillory_base::rt::OneshotReceiver<std::monostate>> stops;
    {
      std::lock_guard lock(state_.disconnects_mu);
      for (std::uint64_t sid : {10, 11, 12}) {
        auto [tx, rx] = Oneshot<std::monostate>::make();
        state_.disconnects.emplace(sid, state::SessionStop{.peer = "p", .stop = std::move(tx)});
        stops.push_back(std::move(rx));
      }
    }
    EXPECT_EQ(call("disconnect_peer", R"({"sid":10})"), R"({"ok":null})");
    EXPECT_EQ(call("disconnect_peer", R"({"sid":77})"), R"({"ok":null})");
    EXPECT_TRUE(stops[0].try_recv().has_value());
    EXPECT_EQ(stops[1].try_recv(), std::unexpected(quillory_base::rt::OneshotError::Empty));
    EXPECT_FALSE(preauth.check(a, state_));
    EXPECT_TRUE(preauth.check(b, state_));
    EXPECT_EQ(call("disconnect_all_peers", "{}"), R"({"ok":null})");
    EXPECT_TRUE(stops[1].try_recv().has_value());
    EXPECT_TRUE(stops[2].try_recv().has_value());
    EXPECT_FALSE(preauth.check(b, state_));
    {
      std::lock_guard lock(state_.disconnects_mu);
      EXPECT_TRUE(state_.disconnects.empty());
    }
    preauth.approve(c, 20, true);
    EXPECT_EQ(call("disconnect_all_peers", "{}"), R"({"ok":null})");
    EXPECT_FALSE(preauth.check(c, state_));
  }
}

TEST_F(Bridge, SyncRunsOnTheGtkThreadAsyncOffItInFinishingOrder) {
  page("main");
  auto main_thread = app_->main_thread();
  dispatcher_->set_sync("default_ui_hwaccel", [main_thread](const Call&) -> Result {
    return ok(main_thread->on_main_thread());
  });
  dispatcher_->set_async("log_dir_path", [main_thread](Call) -> boost::asio::awaitable<Result> {
    co_return ok(main_thread->on_main_thread());
  });
  auto gate = std::make_shared<quillory_base::rt::Notify>();
  dispatcher_->set_async("local_ip", [gate](Call) -> boost::asio::awaitable<Result> {
    co_await gate->notified();
    co_return ok(std::string("first call"));
  });
  dispatcher_->set_async("lan_devices", [](Call) -> boost::asio::awaitable<Result> {
    co_return ok(std::string("second call"));
  });
  // Lets the first call finish, once the page has the second answer.
  dispatcher_->set_async("list_audio_sources", [gate](Call) -> boost::asio::awaitable<Result> {
    gate->notify_one();
    co_return ok_null();
  });
  EXPECT_EQ(call("default_ui_hwaccel", "{}"), R"({"ok":true})");
  EXPECT_EQ(call("log_dir_path", "{}"), R"({"ok":false})");
  EXPECT_EQ(js("main", R"(const order = [];
      const a = call('local_ip', {}).then((r) => order.push(r));
      const b = call('lan_devices', {}).then((r) => order.push(r));
      await b;
      await call('list_audio_sources', {});
      await a;
      return JSON.stringify(order);)"),
            R"(["{\"ok\":\"second call\"}","{\"ok\":\"first call\"}"])");
}

TEST_F(Bridge, AStopEndsTheAsyncCommandsStillRunning) {
  page("main");
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<quillory_base::rt::Notify>();
  dispatcher_->set_async("local_ip", [started, ended, never](Call) -> boost::asio::awaitable<Result> {
    struct OnEnd {
      std::atomic<bool>& ended;
      ~OnEnd() { ended = true; }
    } on_end{*ended};
    *started = true;
    co_await never->notified();
    co_return ok_null();
  });
  EXPECT_EQ(js("main", "call('local_ip', {}); return 'sent';"), "sent");
  pump_until([&] { return started->load(); });
  ASSERT_TRUE(started->load());
  EXPECT_FALSE(ended->load());
  dispatcher_->stop();
  EXPECT_TRUE(ended->load());  // cancelled and waited for, while the runtime runs on
}

// The NanoKVM commands through the page, against the account, board and
// update doubles (the package is a local file: the build's update site is
// not reachable from the test's namespace).
TEST_F(Bridge, KvmCommandsThroughThePage) {
  namespace acct = quillory_testing::account;
  install_account_commands(*dispatcher_);
  page("main");
  quillory_testing::TempDir config;
  quillory_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  auto server = acct::AccountDouble::start({.https = true});
  ASSERT_TRUE(server) << server.error();
  auto proofs = acct::install_proof_routes(**server);
  auto machines = acct::install_machine_routes(**server, {.session_token = "sess-cmd", .proofs = proofs});
  (*server)->route("PATCH", "/v1/devices/{}", [](const acct::Request& r) {
    if (r.params.at(0) == "nodev") return acct::Reply::json({{"ok", true}});
    return acct::Reply::json({{"device", {{"id", r.params.at(0)}, {"allow_agent", true}}}});
  });
  auto board = quillory_testing::kvm::BoardDouble::start({.password = "pw-cmd"});
  ASSERT_TRUE(board) << board.error();
  auto package = quillory_testing::kvm::stub_package();
  ASSERT_TRUE(package) << package.error();
  const auto package_file = config.path() / "p.tgz";
  std::ofstream(package_file, std::ios::binary).write(reinterpret_cast<const char*>(package->data()),
                                                       static_cast<std::streamsize>(package->size()));
  quillory_testing::ScopedEnv local("QUILLORY_KVM_PACKAGE", package_file.string());
  quillory_testing::ScopedEnv version("QUILLORY_KVM_PACKAGE_VERSION", "2.0.1");
  std::mutex mu;
  std::vector<std::string> steps;
  account.set_hook(&account::Hooks::emit, std::function<void(std::string_view, std::string)>(
                                              [&](std::string_view name, std::string payload) {
                                                if (name != "kvm-progress") return;
                                                std::lock_guard lock(mu);
                                                steps.push_back(json::Value::parse(payload)["step"]);
                                              }));
  auto detail = [](const std::string& reply) {
    const auto v = json::Value::parse(reply);
    return v.contains("err") ? v["err"].dump() : "ok: " + v.dump();
  };
  const std::string add_args =
      R"({"address":"  https://)" + (*board)->host() + R"(/ui ","user":"admin","password":"pw-cmd","name":""})";

  // Signed out: nothing is sent anywhere.
  account.with_inner([](account::Inner& in) { in.file = {}; });
  EXPECT_EQ(detail(call("kvm_add", add_args)), R"({"detail":"Sign in to your account first.","status":null})");
  EXPECT_EQ(detail(call("account_kvm_allow_agent", R"({"id":"d-1","allow":true})")),
            R"({"detail":"You are signed out. Sign in again.","status":401})");
  // Guest mode: refused before the address is looked at.
  account.with_inner([](account::Inner& in) { in.file.guest = true; });
  EXPECT_EQ(detail(call("kvm_add", R"({"address":"my board","user":"u","password":"p","name":""})")),
            R"({"detail":"Sign in to your account first.","status":null})");
  EXPECT_TRUE((*server)->requests().empty());
  EXPECT_TRUE((*board)->server().requests().empty());

  account.with_inner([&](account::Inner& in) {
    in.file = {};
    in.file.server = (*server)->url();
    in.file.token = account::Secret("sess-cmd");
    in.file.user = account::User{.id = "u-1", .email = "me@example.com"};
  });
  for (const char* address : {"my board", "kvm_1", "", "https://"}) {
    EXPECT_EQ(detail(call("kvm_add", json::Value{{"address", address}, {"user", "u"}, {"password", "p"}, {"name", ""}}
                                         .dump())),
              R"({"detail":"Type the address of the KVM.","status":null})")
        << address;
  }
  EXPECT_TRUE((*board)->server().requests().empty());

  // The whole enrolment, allowAgent absent.
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  const quillory_desktop_helper::unix::Secret machine{std::span<const std::uint8_t, 32>(raw)};
  namespace service_api = quillory_desktop_helper::unix::host::api;
  auto proof = runtime_->block_on(service_api::proof((*server)->url(), service_api::kKvmPurpose, machine));
  ASSERT_TRUE(proof);
  (*board)->set_proof(json::Value{{"proof", *proof},
                                  {"public_key", quillory_base::text::hex_encode(
                                                     quillory_core::crypto::x25519_base(machine.span()))}}
                          .dump());
  const std::string added = call("kvm_add", add_args);
  EXPECT_EQ(detail(added), R"(ok: {"ok":{"check":null,"device_id":"dev-kvm-1","name":"kvm-7f3a"}})");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(steps, (std::vector<std::string>{"signin", "package", "install", "account", "start"}));
  }
  ASSERT_EQ(machines->posts().size(), 1u);
  EXPECT_TRUE(machines->posts()[0].proof_ok);
  EXPECT_TRUE(machines->posts()[0].body.starts_with(R"({"allow_agent":false,"app_version":"2.0.1",)"));
  EXPECT_TRUE(std::filesystem::exists(config.path() / "dev.quillory.app" / "known_kvms.json"));

  // The agent consent of a device: the id stays one segment.
  EXPECT_EQ(detail(call("account_kvm_allow_agent", R"({"id":"a/b?c","allow":true})")),
            R"(ok: {"ok":{"allow_agent":true,"id":"a%2Fb%3Fc"}})");  // one segment, as the double saw it
  const auto patch = (*server)->requests().back();
  EXPECT_EQ(patch.target, "/v1/devices/a%2Fb%3Fc");
  EXPECT_EQ(patch.body, R"({"allow_agent":true})");
  EXPECT_EQ(detail(call("account_kvm_allow_agent", R"({"id":"nodev","allow":false})")), R"(ok: {"ok":null})");
  EXPECT_EQ((*server)->requests().back().body, R"({"allow_agent":false})");

  // Where the package comes from, as the dialog says it.
  const auto source = json::Value::parse(call("kvm_package_source", "{}"))["ok"];
  EXPECT_EQ(source["local_file"], package_file.string());
  EXPECT_EQ(source["site"], account::kvm::default_site().url);

  // The board reflashed: the refusal names both keys, and the forget takes
  // out that board's pin alone.
  const auto known = config.path() / "dev.quillory.app" / "known_kvms.json";
  {
    auto pins = json::Value::parse(quillory_testing::slurp(known));
    pins["192.0.2.7"] = std::string(64, 'e');
    std::ofstream(known, std::ios::trunc) << pins.dump(2);
  }
  ASSERT_TRUE((*board)->set_certificate());
  const auto refused = json::Value::parse(call("kvm_add", add_args))["err"];
  EXPECT_EQ(refused["detail"], "The KVM at " + (*board)->host() + " shows another certificate than before.");
  EXPECT_EQ(refused["error"], "kvm_certificate_changed");
  const std::string pinned = refused["conflict"]["pinned"];
  EXPECT_EQ(refused["conflict"]["host"], (*board)->host());
  EXPECT_TRUE(refused["conflict"]["shown"].is_string());
  EXPECT_EQ(detail(call("kvm_forget_certificate",
                        json::Value{{"address", "https://" + (*board)->host() + "/"}, {"fingerprint", "zz"}}.dump())),
            R"({"detail":"That is not a certificate fingerprint.","status":null})");
  EXPECT_EQ(detail(call("kvm_forget_certificate",
                        json::Value{{"address", "https://" + (*board)->host() + "/"}, {"fingerprint", pinned}}.dump())),
            R"(ok: {"ok":null})");
  EXPECT_EQ(json::Value::parse(quillory_testing::slurp(known)), (json::Value{{"192.0.2.7", std::string(64, 'e')}}));
  account.set_hooks({});
  account.with_inner([](account::Inner& in) { in.file = {}; });
}

TEST_F(Bridge, AccountErrorsArriveUnchanged) {
  page("main");
  json::Value error = {{"error", "Signed out"}, {"status", 401}, {"conflict", {{"v", {1, 2.5, "x", nullptr}}}},
                       {"mfa_token", "t"}};
  dispatcher_->set_async("account_status", [error](Call) -> boost::asio::awaitable<Result> {
    co_return fail_with(error);
  });
  std::string reply = call("account_status", "{}");
  EXPECT_EQ(json::Value::parse(reply), (json::Value{{"err", error}}));
  // And the page's own promise carries the object itself.
  EXPECT_EQ(js("main", "const r = JSON.parse(await call('account_status', {})); return JSON.stringify(r.err.conflict);"),
            R"({"v":[1,2.5,"x",null]})");
  dispatcher_->set_async("account_logout", [](Call) -> boost::asio::awaitable<Result> {
    CmdError e = CmdError::local("vault is busy");
    e.status = 409;
    e.detail = "try again";
    co_return fail_with(e);
  });
  EXPECT_EQ(call("account_logout", "{}"), R"({"err":{"error":"vault is busy","detail":"try again","status":409}})");
  EXPECT_EQ(call("mac_service_set", R"({"on":true})"), R"({"err":{"error":"Command mac_service_set is not available yet"}})");
}

TEST_F(Bridge, EventsReachListeningWindowsInOrderWithExactPayloads) {
  page("main");
  page("session-1");
  for (const char* label : {"main", "session-1"}) {
    for (const char* event : {"session", "peer-name", "agent-badge", "play-vstats", "ui-note"}) {
      std::string args = json::Value{{"event", event}, {"id", 1}}.dump();
      ASSERT_EQ(call("plugin:event|listen", args, label), R"({"ok":1})");
    }
  }
  std::vector<std::string> backend;
  app_->listen("ui-note", [&](const std::string& p) { backend.push_back(p); });

  ASSERT_TRUE(events::emit(*app_, "session",
                           events::SessionEvent{.kind = "approved", .peer = "desk \"7\"", .sid = 7, .detail = "é</script>"}));
  ASSERT_TRUE(events::emit(*app_, "peer-name", std::pair<std::string, std::string>{"desk", "Desk PC"}));
  ASSERT_TRUE(events::emit_to(*app_, "session-1", "agent-badge", std::string("working")));
  ASSERT_TRUE(events::emit(*app_, "play-vstats",
                           events::PlayVStats{.id = 2, .fps = NAN, .drops = -1, .mbps = 1.5, .decode_ms = 3}));
  ASSERT_TRUE(events::emit(*app_, "play-ended", std::uint64_t{9}));  // nobody listens: lost
  EXPECT_EQ(events::emit(*app_, "bad name", 1).error(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad name");
  // A page event goes back through the backend to every window, the sender included.
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"ui-note","payload":{"a":[1,2]}})", "session-1"), R"({"ok":null})");
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"ui note","payload":1})"),
            err_text("only alphanumeric, '-', '/', ':', '_' permitted for event names: ui note"));

  const std::string session = R"(["session","{\"kind\":\"approved\",\"peer\":\"desk \\\"7\\\"\",\"sid\":7,\"detail\":\"é</script>\"}"])";
  const std::string peer = R"(["peer-name","[\"desk\",\"Desk PC\"]"])";
  const std::string vstats = R"(["play-vstats","{\"id\":2,\"fps\":null,\"drops\":-1,\"mbps\":1.5,\"decodeMs\":3.0}"])";
  const std::string note = R"(["ui-note","{\"a\":[1,2]}"])";
  const std::string badge = R"(["agent-badge","\"working\""])";
  std::string want_main = "[" + session + "," + peer + "," + vstats + "," + note + "]";
  std::string want_session = "[" + session + "," + peer + "," + badge + "," + vstats + "," + note + "]";
  pump_until([&] { return js("session-1", "return JSON.stringify(got);") == want_session; }, 5s);
  EXPECT_EQ(js("main", "return JSON.stringify(got);"), want_main);
  EXPECT_EQ(js("session-1", "return JSON.stringify(got);"), want_session);
  EXPECT_EQ(backend, std::vector<std::string>{R"({"a":[1,2]})"});

  // Unlistened events stop arriving.
  ASSERT_EQ(call("plugin:event|unlisten", R"({"event":"session","id":1})"), R"({"ok":1})");
  ASSERT_TRUE(events::emit(*app_, "session", events::SessionEvent{.kind = "x", .peer = "", .sid = 0, .detail = ""}));
  pump_until([&] { return js("session-1", "return String(got.length);") == "6"; }, 5s);
  EXPECT_EQ(js("main", "return String(got.length);"), "4");
}

TEST_F(Bridge, EventsOfAnotherThreadKeepTheirOrder) {
  page("main");
  ASSERT_EQ(call("plugin:event|listen", R"({"event":"play-ready","id":4})"), R"({"ok":4})");
  constexpr int kEvents = 50;
  std::thread emitter([this] {
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(events::emit(*app_, "play-ready", std::uint64_t(i)));
  });
  emitter.join();
  std::string want = "[";
  for (int i = 0; i < kEvents; ++i) want += (i ? "," : "") + std::to_string(i);
  want += "]";
  const std::string read = "return JSON.stringify(got.map((e) => JSON.parse(e[1])));";
  pump_until([&] { return js("main", read) == want; }, 5s);
  EXPECT_EQ(js("main", read), want);
}

TEST_F(Bridge, ANewDocumentStartsWithoutSubscriptions) {
  page("main");
  ASSERT_EQ(call("plugin:event|listen", R"({"event":"play-ready","id":1})"), R"({"ok":1})");
  loaded_.clear();
  webkit_web_view_load_html(app_->web_view("main"), kPage, (std::string(kOrigin) + "/").c_str());
  pump_until([&] { return !loaded_.empty(); });
  ASSERT_FALSE(loaded_.empty());
  ASSERT_TRUE(events::emit(*app_, "play-ready", std::uint64_t{1}));
  pump(300ms);
  EXPECT_EQ(js("main", "return String(got.length);"), "0");
}

TEST_F(Bridge, PagesOfAnotherOriginReachNothing) {
  page("main");
  page("session-2", kForeign);
  const std::string refused = err_text("IPC is not allowed for this page");
  EXPECT_EQ(call("force_ac", "{}", "session-2"), refused);
  EXPECT_EQ(call("Get_config", "{}", "session-2"), refused);
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"session","id":1})", "session-2"), refused);
  EXPECT_EQ(call("plugin:window|hide", "{}", "session-2"), refused);
  ASSERT_TRUE(events::emit(*app_, "session", events::SessionEvent{}));
  pump(200ms);
  EXPECT_EQ(js("session-2", "return String(got.length);"), "0");

  // Navigation away from the app's origin is refused; links open in the system browser.
  js("main", "location.href = 'http://elsewhere.test/page'; return 'ok';");
  pump(300ms);
  EXPECT_EQ(*app_->url("main"), std::string(kOrigin) + "/");
  js("main", R"(const a = document.createElement('a'); a.href = 'https://example.org/help';
      document.body.appendChild(a); a.click(); return 'ok';)");
  pump_until([&] { return !opened_.empty(); }, 3s);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/help"});
  EXPECT_EQ(*app_->url("main"), std::string(kOrigin) + "/");
  EXPECT_EQ(call("force_ac", "{}"), R"({"ok":false})");
}

TEST_F(Bridge, AppMemoryCountsThisProcess) {
  page("main");
  std::string reply = call("app_memory", "{}");
  auto v = json::Value::parse(reply);
  ASSERT_TRUE(v["ok"].is_number_unsigned()) << reply;
  EXPECT_GT(v["ok"].get<std::uint64_t>(), 1u << 20);
}

// Counts the events that get past the drag handlers (connected after them,
// so it runs only when they let an event through to the page).
gboolean count_through(GtkWidget*, GdkEvent*, gpointer data) {
  ++*static_cast<int*>(data);
  return FALSE;
}

// Sends one button or motion event to the web view as GTK would deliver it;
// true when the drag handlers kept it from the page.
bool kept(WebKitWebView* view, int& through, GdkEventType type, double page_x, double page_y, guint button = 1,
          GdkModifierType state = GdkModifierType(0)) {
  GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(view));
  gint ox = 0;
  gint oy = 0;
  gdk_window_get_origin(win, &ox, &oy);
  GdkEvent* e = gdk_event_new(type);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(win));
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  gboolean stopped = FALSE;
  int before = through;
  if (type == GDK_MOTION_NOTIFY) {
    e->motion.window = GDK_WINDOW(g_object_ref(win));
    e->motion.x_root = ox + page_x;
    e->motion.y_root = oy + page_y;
    e->motion.x = page_x;
    e->motion.y = page_y;
    e->motion.state = state;
    e->motion.time = GDK_CURRENT_TIME;
    g_signal_emit_by_name(view, "motion-notify-event", e, &stopped);
  } else {
    e->button.window = GDK_WINDOW(g_object_ref(win));
    e->button.button = button;
    e->button.x_root = ox + page_x;
    e->button.y_root = oy + page_y;
    e->button.x = page_x;
    e->button.y = page_y;
    e->button.time = GDK_CURRENT_TIME;
    g_signal_emit_by_name(view, type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event", e,
                          &stopped);
  }
  gdk_event_free(e);
  return through == before;
}

TEST_F(Bridge, DragAreasSwallowPressesOutsideTheirHoles) {
  page("main");
  EXPECT_EQ(call("set_drag_areas", R"({"areas":[[1,2,3]],"holes":[]})"),
            err_text("invalid args `areas` for command `set_drag_areas`: invalid length 3, expected struct Rect with 4 elements"));
  std::string missing = call("set_drag_areas", R"({"areas":[{"x":0,"y":0,"w":1}],"holes":[]})");
  EXPECT_NE(missing.find("invalid args `areas` for command `set_drag_areas`: missing field `h`"), std::string::npos)
      << missing;
  ASSERT_EQ(call("set_drag_areas", R"({"areas":[{"x":0,"y":0,"w":300,"h":40,"extra":1}],"holes":[[250,0,50,40]]})"),
            R"({"ok":null})");
  WebKitWebView* view = app_->web_view("main");
  int through = 0;
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(&count_through), &through);
  }
  using T = GdkEventType;
  EXPECT_TRUE(kept(view, through, T::GDK_BUTTON_PRESS, 10, 10));     // in the area
  EXPECT_TRUE(kept(view, through, T::GDK_BUTTON_RELEASE, 10, 10));   // and so is its release
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_RELEASE, 10, 10));  // nothing pending
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_PRESS, 260, 10));   // a hole: the page's
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_PRESS, 10, 100));   // outside every area
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_PRESS, 10, 10, 3)); // secondary button
  EXPECT_TRUE(kept(view, through, T::GDK_BUTTON_PRESS, 10, 10));
  EXPECT_TRUE(kept(view, through, T::GDK_MOTION_NOTIFY, 11, 11, 0, GDK_BUTTON1_MASK));  // below the threshold
  EXPECT_FALSE(kept(view, through, T::GDK_MOTION_NOTIFY, 11, 11));                      // button gone
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_RELEASE, 11, 11));
  // A double click in the area toggles maximize natively and stays from the page.
  EXPECT_TRUE(kept(view, through, T::GDK_2BUTTON_PRESS, 10, 10));
  // Empty lists switch it off.
  ASSERT_EQ(call("set_drag_areas", R"({"areas":[],"holes":[]})"), R"({"ok":null})");
  EXPECT_FALSE(kept(view, through, T::GDK_BUTTON_PRESS, 10, 10));
  g_signal_handlers_disconnect_by_data(view, &through);
}

TEST_F(Bridge, FileAndShareBoxCommandsAnswerWithTheirTexts) {
  fs_browse::install_commands(*dispatcher_);
  sharebox::Service boxes({}, runtime_->executor());
  sharebox::install_commands(*dispatcher_, boxes);
  quillory_testing::TempDir home;
  quillory_testing::ScopedEnv home_env("HOME", home.path().string());
  quillory_testing::put_file(home.path() / "a.txt", "abc");
  page("main");
  const std::string none = err_text("session not found");
  // No such session.
  EXPECT_EQ(call("fs_list", R"({"id":5,"path":""})"), none);
  EXPECT_EQ(call("fs_get", R"({"id":5,"path":"a.txt"})"), none);
  EXPECT_EQ(call("send_file", R"({"id":5,"name":"a","data":[1,2]})"), none);
  EXPECT_EQ(call("send_file_path", R"({"id":5,"path":"a.txt"})"), none);
  EXPECT_EQ(call("box_add", R"({"host":false,"id":5,"paths":[]})"), none);
  EXPECT_EQ(call("box_get", R"({"host":true,"id":5,"item":1})"), none);
  EXPECT_EQ(call("box_state", R"({"host":true,"id":5})"), R"({"ok":{"host":true,"id":5,"mine":[],"theirs":[]}})");
  // The local pane: outside the home folder lists empty, never an error.
  EXPECT_EQ(call("local_ls", R"({"path":"../.."})"), R"({"ok":[]})");
  EXPECT_EQ(call("local_ls", R"({"path":""})"), R"({"ok":[{"name":"a.txt","dir":false,"size":3}]})");

  // A play whose queue no longer takes messages.
  auto [input_tx, input_rx] = quillory_base::rt::Channel<quillory_core::service::wire::InputEvent>::bounded(1);
  auto [data_tx, data_rx] = quillory_base::rt::Channel<quillory_core::service::wire::DataMsg>::bounded(1);
  {
    std::lock_guard lock(state_.plays_mu);
    state_.plays.emplace(7, quillory::state::PlaySession{
                                .input_tx = std::move(input_tx),
                                .data_tx = std::move(data_tx),
                                .sender = {quillory_core::connection::session::SessionBinding(nullptr, 0, {})}});
  }
  data_rx.close();
  EXPECT_EQ(call("fs_list", R"({"id":7,"path":""})"), err_text("cannot list the folder"));
  EXPECT_EQ(call("fs_get", R"({"id":7,"path":"a.txt"})"), err_text("dosya istenemedi"));
  EXPECT_EQ(call("box_get", R"({"host":false,"id":7,"item":1})"), err_text("couldn't send the file"));
  EXPECT_EQ(call("send_file_path", R"({"id":7,"path":"../outside"})"), err_text("couldn't send the file"));
  EXPECT_EQ(call("send_file", R"({"id":7,"name":"a","data":[1,2]})"), err_text("couldn't send the file"));
  const std::string path = json::Value((home.path() / "a.txt").string()).dump();
  EXPECT_EQ(call("box_add", R"({"host":false,"id":7,"paths":[)" + path + "," + path + "]}"),
            R"({"ok":{"box":{"host":false,"id":7,"mine":[{"id":1,"name":"a.txt","size":3}],"theirs":[]},"skipped":0}})");
  EXPECT_EQ(call("box_remove", R"({"host":false,"id":7,"item":1})"),
            R"({"ok":{"host":false,"id":7,"mine":[],"theirs":[]}})");
}

TEST_F(Bridge, PeerPasswordCommandsSetRemoveMoveAndList) {
  peer_passwords::install_commands(*dispatcher_);
  quillory_testing::TempDir config;
  quillory_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  page("main");
  EXPECT_EQ(call("peer_password_ids", "{}"), R"({"ok":[]})");
  EXPECT_EQ(call("peer_password_set", R"({"id":"123 456 789","password":"pw1"})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_set", R"({"id":"nas.local","password":"pw2"})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_set", R"({"id":" ","password":"pw"})"), err_text("no device"));
  EXPECT_EQ(call("peer_password_set", "{\"id\":\"a\",\"password\":\"" + std::string(257, 'x') + "\"}"),
            err_text("The password is longer than 256 characters."));
  EXPECT_EQ(call("peer_password_ids", "{}"), R"({"ok":["123456789","nas.local"]})");
  EXPECT_EQ(peer_passwords::get(state_, "123456789"), "pw1");
  // An empty password removes, as peer_password_remove does.
  EXPECT_EQ(call("peer_password_set", R"({"id":"nas.local","password":""})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_remove", R"({"id":"never saved"})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_ids", "{}"), R"({"ok":["123456789"]})");
  EXPECT_EQ(call("peer_password_move", R"({"from":"123456789","to":"987 654 321"})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_move", R"({"from":"nothing","to":"x"})"), R"({"ok":null})");
  EXPECT_EQ(call("peer_password_ids", "{}"), R"({"ok":["987654321"]})");
  EXPECT_EQ(peer_passwords::get(state_, "987654321"), "pw1");
  const auto all = peer_passwords::entries(state_);
  EXPECT_FALSE(all.at("123456789").p);
  EXPECT_FALSE(all.at("never saved").p);
}

// The vault's three commands and quick saved-password changes through the
// page, against the account double's data store and password endpoints.
TEST_F(Bridge, VaultCommandsThroughThePage) {
  namespace acct = quillory_testing::account;
  namespace vault = account::vault;
  install_account_commands(*dispatcher_);
  peer_passwords::install_commands(*dispatcher_);
  page("main");
  quillory_testing::TempDir config;
  quillory_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  const std::string password = "acct-Pw-cmd-8Wq";
  const std::string next = "acct-Next-cmd-3Zr";
  quillory_testing::SecretWatch watch({password, next, "saved-cmd-5Vb"});
  auto server = acct::AccountDouble::start({.https = true});
  ASSERT_TRUE(server) << server.error();
  auto data = acct::install_data_routes(**server, {.session_token = "sess-cmd"});
  auto passwords = acct::install_password_routes(**server, data, {.session_token = "sess-cmd", .password = password});
  const auto account_file = config.path() / "account.json";
  std::ofstream(account_file) << json::Value{{"server", (*server)->url()}, {"token", "sess-cmd"}}.dump();
  account::load(account, account_file);
  account.set_hook(&account::Hooks::peer_password_entries,
                   std::function<vault::Map()>([this] { return peer_passwords::entries(state_); }));
  account.set_hook(&account::Hooks::merge_peer_passwords,
                   std::function<std::expected<bool, std::string>(const vault::Map&)>(
                       [this](const vault::Map& m) { return peer_passwords::merge_in(state_, m); }));
  auto lent = account.attach({.state = &state_, .executor = runtime_->executor()});
  const auto arg = [](const char* key, const std::string& value) { return json::Value{{key, value}}.dump(); };

  // Wrong, then right: the vault is created and open.
  EXPECT_EQ(json::Value::parse(call("account_vault_unlock", arg("password", "acct-Bad-cmd-1Xy"))),
            (json::Value{{"err", json::to_value(vault::wrong())}}));
  const auto opened = json::Value::parse(call("account_vault_unlock", arg("password", password)));
  ASSERT_TRUE(opened.contains("ok")) << opened;
  EXPECT_EQ(opened["ok"]["vault"], "open");

  // Ten quick changes: their synchronisations run one after another.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(call("peer_password_set", json::Value{{"id", "20000000" + std::to_string(i)}, {"password", "saved-cmd-5Vb"}}.dump()),
              R"({"ok":null})");
  lent->settle();
  EXPECT_EQ(data->conflicts(), 0u);
  const auto key = vault::local_key(account::of(state_));
  ASSERT_TRUE(key);
  EXPECT_EQ(vault::open_items(*key, data->item("vault_items")["value"]), peer_passwords::entries(state_));

  // A new password re-seals the key; a reset under it starts a new vault.
  EXPECT_EQ(call("account_change_password", json::Value{{"current", password}, {"new", next}}.dump()), R"({"ok":null})");
  ASSERT_EQ(passwords->bodies("/v1/me/password").size(), 1u);
  EXPECT_TRUE(passwords->bodies("/v1/me/password")[0].contains("vault_key"));
  const auto reset = json::Value::parse(call("account_vault_reset", arg("password", next)));
  ASSERT_TRUE(reset.contains("ok")) << reset;
  EXPECT_EQ(reset["ok"]["vault"], "open");
  EXPECT_FALSE(vault::local_key(account::of(state_))->ct_equals(*key));
  lent->settle();
  lent.reset();
  account.set_hook(&account::Hooks::peer_password_entries, std::function<vault::Map()>());
  account.set_hook(&account::Hooks::merge_peer_passwords,
                   std::function<std::expected<bool, std::string>(const vault::Map&)>());
  account.with_inner([](account::Inner& in) { in = account::Inner{}; });
}

TEST(TitleDrag, PagePointThresholdAndSaturation) {
  namespace td = title_drag::linux;
  auto p = td::page_point(225, 75, 100, 50, 1.25);
  EXPECT_DOUBLE_EQ(p.x, 100);
  EXPECT_DOUBLE_EQ(p.y, 20);
  EXPECT_TRUE(td::past_threshold(0, 0, 8, 0, 8));
  EXPECT_FALSE(td::past_threshold(0, 0, 7, 7, 8));
  EXPECT_TRUE(td::past_threshold(0, 0, 0, -8, 8));
  EXPECT_EQ(td::to_int(NAN), 0);
  EXPECT_EQ(td::to_int(1e12), INT32_MAX);
  EXPECT_EQ(td::to_int(-1e12), INT32_MIN);
  std::vector<title_drag::Rect> areas{{0, 0, 10, 10}};
  std::vector<title_drag::Rect> holes{{5, 0, 5, 10}};
  EXPECT_EQ(td::hit(areas, holes, {4.9, 9.9}), td::Hit::Area);
  EXPECT_EQ(td::hit(areas, holes, {5, 0}), td::Hit::Hole);
  EXPECT_EQ(td::hit(areas, holes, {10, 0}), td::Hit::Outside);
}

}  // namespace
}  // namespace quillory::commands
