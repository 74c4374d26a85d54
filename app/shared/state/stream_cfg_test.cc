#include "app/shared/state/stream_cfg.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/shared/state/state.h"
#include "base/sys/sys.h"

namespace quillory::state {
namespace {

StreamCfg read(const char* text) { return json::read<StreamCfg>(text).value(); }

TEST(StreamCfgJson, AbsentKeysKeepDefaultsAndArraysReadInFieldOrder) {
  EXPECT_EQ(read("{}"), StreamCfg{});
  StreamCfg narrow;
  narrow.width = 1280;
  EXPECT_EQ(read(R"({"width":1280})"), narrow);
  EXPECT_EQ(read(R"({"fps":0})").fps, 0u);  // reads; validation refuses it
  const auto arr = read(R"([1280,720,30])");
  EXPECT_EQ(arr.width, 1280u);
  EXPECT_EQ(arr.height, 720u);
  EXPECT_EQ(arr.fps, 30u);
  EXPECT_EQ(arr.bitrate_kbps, 30000u);
}

TEST(StreamCfgJson, RefusesDuplicatesWrongTypesAndOverlongArrays) {
  for (const char* bad : {R"({"width":2,"width":4})", R"({"width":"wide"})", R"({"fps":-1})",
                          R"({"width":4294967296})", R"([1,2,3,4,"a","b","c","d",false,10])"}) {
    EXPECT_FALSE(json::read<StreamCfg>(bad)) << bad;
  }
  auto dup = json::read<StreamCfg>(R"({"width":2,"width":4})");
  EXPECT_NE(dup.error().to_string().find("duplicate field `width`"), std::string::npos);
}

TEST(StreamCfgValidate, ChecksInOrderWithExactNames) {
  const std::string dims = "Stream dimensions must be even numbers from 2 to 8192";
  const std::string rate = "Invalid stream frame rate or bitrate";
  struct Case {
    const char* json;
    std::optional<std::string> want;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"width":1921})", dims},
      {R"({"width":8192,"height":2})", std::nullopt},
      {R"({"width":8194})", dims},
      {R"({"height":0})", dims},
      {R"({"width":1921,"fps":0})", dims},  // dimensions are checked first
      {R"({"fps":0})", rate},
      {R"({"fps":241})", rate},
      {R"({"fps":240,"bitrate_kbps":100})", std::nullopt},
      {R"({"bitrate_kbps":100000})", std::nullopt},
      {R"({"bitrate_kbps":99})", rate},
      {R"({"bitrate_kbps":100001})", rate},
      {R"({"encoder":"NVENC"})", std::string("Unknown stream encoder")},
      {R"({"encoder":"mediafoundation","capture":"x11grab"})", std::nullopt},
      {R"({"capture":"pipewire"})", std::string("Unknown capture backend")},
      {R"({"display":"whatever","vaapi_device":"","hdr":true})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json).validate(), c.want) << c.json;
}

TEST(StreamCfgDefaults, DisplayFollowsTheEnvironmentWhenMade) {
  const auto saved = quillory_base::sys::env("DISPLAY");
  const std::string keep(saved.value_or(""));
  ::unsetenv("DISPLAY");
  EXPECT_EQ(StreamCfg{}.display, ":0.0");
  ::setenv("DISPLAY", ":7", 1);
  EXPECT_EQ(StreamCfg{}.display, ":7");
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1); else ::unsetenv("DISPLAY");
}

TEST(AppState, FreshStateHoldsNothing) {
  AppState s;
  EXPECT_EQ(s.node, nullptr);
  EXPECT_EQ(s.discovery, nullptr);
  EXPECT_FALSE(s.port_mapper.has_value());
  EXPECT_EQ(s.one_time_password.get(), "");
  EXPECT_EQ(s.published_port.load(), 0);
  EXPECT_FALSE(s.quit_on_close.load());
  EXPECT_TRUE(s.controller_order.empty());
  EXPECT_TRUE(s.controller_emulation.empty());
  EXPECT_EQ(s.config, quillory_core::config::Config::defaults());
  EXPECT_EQ(s.stream_cfg, StreamCfg{});
  EXPECT_TRUE(s.plays.empty());
  EXPECT_EQ(s.next_play_id.load(), 0u);
  EXPECT_TRUE(s.approvals.empty());
  EXPECT_EQ(s.next_approval_id.load(), 0u);
  EXPECT_TRUE(s.password_prompts.empty());
  EXPECT_EQ(s.next_password_prompt_id.load(), 0u);
  EXPECT_TRUE(s.disconnects.empty());
  EXPECT_TRUE(s.session_senders.empty());
  EXPECT_FALSE(s.host_loop.has_value());
  EXPECT_TRUE(s.owned_tasks.empty());
  EXPECT_TRUE(s.connections.empty());
  EXPECT_TRUE(s.peer_profiles.empty());
  EXPECT_TRUE(s.peer_ids.empty());
  EXPECT_TRUE(s.chat_history.empty());
  EXPECT_EQ(s.active_play.load(), 0u);
  EXPECT_EQ(s.pane_count.load(), 1u);
  EXPECT_EQ(s.remembered_port.load(), 0);
}

}  // namespace
}  // namespace quillory::state
