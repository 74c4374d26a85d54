#include "app/shell/startup/startup.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/short_names.h"
#include "core/config.h"

namespace quillory::startup {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillory-startup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cfg" / "dev.quillory.app");
    env_ = MapEnvironment();
    probe_calls_ = 0;
    env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
    probes_.device_tree_compatible = root_ / "compatible";
    probes_.software_renderer = [this]() -> std::optional<std::string> {
      ++probe_calls_;
      return probe_answer_;
    };
    probes_.nvidia_driver = [this] { return nvidia_; };
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void board(std::string_view compatible) { write(root_ / "compatible", compatible); }
  // A whole config.json: the defaults with `json`'s members on top, or `json`
  // as it is when it is not an object.
  void config(std::string_view json) {
    auto patch = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    std::string text(json);
    if (patch.is_object()) {
      auto full = nlohmann::json::parse(quillory_core::config::Config::defaults().to_json());
      full.update(patch);
      text = full.dump();
    }
    write(root_ / "cfg" / "dev.quillory.app" / "config.json", text);
  }

  fs::path root_;
  MapEnvironment env_;
  Probes probes_;
  std::optional<std::string> probe_answer_;
  int probe_calls_ = 0;
  bool nvidia_ = false;
};

TEST_F(Startup, CompositingDecisionTable) {
  struct Case {
    const char* config;  // nullptr: no file
    bool rk3588;
    std::optional<std::string> probe;
    bool probe_runs;
    std::map<std::string, std::string, std::less<>> want;  // variables set beside XDG_CONFIG_HOME, GDK_BACKEND
  } cases[] = {
      {R"({"ui_hardware_accel": true})", false, "llvmpipe", false, {}},
      {R"({"ui_hardware_accel": true})", true, std::nullopt, false, {{"QUILLORY_FORCE_AC", "1"}}},
      {R"({"ui_hardware_accel": false})", false, std::nullopt, false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {R"({"ui_hardware_accel": false})", true, std::nullopt, false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {R"({})", true, "llvmpipe", false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {nullptr, false, "llvmpipe (LLVM 15)", true,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"QUILLORY_SOFTWARE_GL", "llvmpipe (LLVM 15)"}}},
      {R"({"relay": "r.example:21116"})", false, std::nullopt, true, {}},
      {R"({"ui_hardware_accel": "yes"})", true, std::nullopt, false,  // a damaged file counts as absent
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {"{broken", false, std::nullopt, true, {}},
      {R"({"ui_hardware_accel": null})", true, std::nullopt, false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    TearDown();
    SetUp();
    if (c.config) config(c.config);
    board(c.rk3588 ? "rockchip,rk3588-evb1\0rockchip,rk3588" : "raspberrypi,4-model-b");
    probe_answer_ = c.probe;
    Decision d = prepare(env_, probes_);
    EXPECT_EQ(d.rk3588, c.rk3588);
    EXPECT_EQ(probe_calls_, c.probe_runs ? 1 : 0);
    auto want = c.want;
    want["XDG_CONFIG_HOME"] = (root_ / "cfg").string();
    want["GDK_BACKEND"] = "x11";
    EXPECT_EQ(env_.vars(), want);
  }
}

TEST_F(Startup, NvidiaDriverAddsDmabufSwitchWhateverTheRest) {
  config(R"({"ui_hardware_accel": true})");
  nvidia_ = true;
  prepare(env_, probes_);
  EXPECT_EQ(env_.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_EQ(env_.get("WEBKIT_DISABLE_COMPOSITING_MODE"), std::nullopt);
}

TEST_F(Startup, PresetVariablesAreNeverOverwritten) {
  config(R"({"ui_hardware_accel": false})");
  nvidia_ = true;
  env_.set("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
  env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "");
  env_.set("GDK_BACKEND", "wayland");
  prepare(env_, probes_);
  EXPECT_EQ(env_.get("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  EXPECT_EQ(env_.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
  EXPECT_EQ(env_.get("GDK_BACKEND"), "wayland");
}

TEST_F(Startup, EmptyGdkBackendStaysEmpty) {
  env_.set("GDK_BACKEND", "");
  prepare(env_, probes_);
  EXPECT_EQ(env_.get("GDK_BACKEND"), "");
}

TEST_F(Startup, SoftwareGlOverwritesAnOldValue) {
  env_.set("QUILLORY_SOFTWARE_GL", "old");
  probe_answer_ = "softpipe";
  prepare(env_, probes_);
  EXPECT_EQ(env_.get("QUILLORY_SOFTWARE_GL"), "softpipe");
}

TEST_F(Startup, Rk3588MatchIsCaseSensitiveAnywhereInTheBytes) {
  struct Case {
    std::string bytes;
    bool want;
  } cases[] = {
      {std::string("friendlyarm,nanopi-r6s\0rockchip,rk3588s\0", 39), true},
      {"vendorrk3588board", true},
      {"rockchip,RK3588", false},
      {"rockchip,rk3568", false},
      {"", false},
  };
  for (const auto& c : cases) {
    board(c.bytes);
    EXPECT_EQ(is_rk3588(root_ / "compatible"), c.want) << c.bytes;
  }
  EXPECT_FALSE(is_rk3588(root_ / "missing"));
}

TEST(StartupConfigPath, FromXdgConfigHomeElseHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/dev.quillory.app/config.json"},
      {{{"HOME", "/h"}}, "/h/.config/dev.quillory.app/config.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "dev.quillory.app/config.json"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    MapEnvironment env(c.vars);
    auto got = config_path(env);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want);
  }
}

TEST(StartupWebkitUpdates, ListsOnlyAbsentVariablesInOrder) {
  MapEnvironment empty;
  EXPECT_EQ(webkit_updates(true, false, false, empty), VarUpdates{});
  EXPECT_EQ(webkit_updates(true, true, true, empty),
            (VarUpdates{{"QUILLORY_FORCE_AC", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}));
  EXPECT_EQ(webkit_updates(false, true, false, empty), (VarUpdates{{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}));
  MapEnvironment preset;
  preset.set("QUILLORY_FORCE_AC", "");
  EXPECT_EQ(webkit_updates(true, true, false, preset), VarUpdates{});
}

}  // namespace
}  // namespace quillory::startup
