// The settings save's memory and file steps, without the network side.
#include "app/shared/state/settings_save.h"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "testing/temp_dir.h"

namespace quillory::state {
namespace {

class SetConfig : public ::testing::Test {
 protected:
  SetConfig() {
    state_.config.relay = "relay.example";
    state_.config.relay_keys = {{"relay.example", "KEY"}};
    state_.config.device_name = "desk";
  }
  AppState state_;
  quillory_testing::TempDir dir_;
};

TEST_F(SetConfig, KeepsTheHeldRelayAndSavesTheRest) {
  auto next = state_.config;
  next.relay = "evil.example";
  next.relay_keys.clear();
  next.device_name = "  desk ";
  next.port_mapping = false;
  bool changed = true;
  ASSERT_TRUE(save_config(state_, next, dir_.path() / "config.json", &changed));
  EXPECT_FALSE(changed) << "surrounding blanks do not count";
  EXPECT_EQ(state_.config.relay, "relay.example");
  EXPECT_FALSE(state_.config.port_mapping);
  auto saved = quillory_core::config::Config::load(dir_.path() / "config.json");
  EXPECT_EQ(saved.relay, "relay.example");
  EXPECT_EQ(saved.relay_keys, state_.config.relay_keys);
  EXPECT_FALSE(saved.port_mapping);
}

// Members the record does not know: those held (read from the file) stay when
// the page leaves them out, and those the page sends are saved, replacing a
// held one of the same name.
TEST_F(SetConfig, MembersTheRecordDoesNotKnowSurvive) {
  state_.config.other_members = {{"by_hand", {{"kept", true}}}, {"theme", "light"}};
  auto next = quillory_core::config::Config::from_value(json::parse(state_.config.to_json()).value()).value();
  next.other_members = {{"theme", "dark"}, {"sidebar", 240}};
  next.record_incoming = true;
  ASSERT_TRUE(save_config(state_, next, dir_.path() / "config.json"));
  const json::Value expected = {{"by_hand", {{"kept", true}}}, {"sidebar", 240}, {"theme", "dark"}};
  EXPECT_EQ(state_.config.other_members, expected);
  const auto saved = quillory_core::config::Config::load(dir_.path() / "config.json");
  EXPECT_EQ(saved.other_members, expected);
  EXPECT_TRUE(saved.record_incoming);

  next = state_.config;
  next.other_members = json::Value::object();  // a page that sends none
  ASSERT_TRUE(save_config(state_, next, dir_.path() / "config.json"));
  EXPECT_EQ(quillory_core::config::Config::load(dir_.path() / "config.json").other_members, expected);
}

TEST_F(SetConfig, NameChangeIsReported) {
  auto next = state_.config;
  next.device_name = "laptop";
  bool changed = false;
  ASSERT_TRUE(save_config(state_, next, dir_.path() / "config.json", &changed));
  EXPECT_TRUE(changed);
}

TEST_F(SetConfig, FailedSaveGivesTheSystemTextAndKeepsMemory) {
  auto next = state_.config;
  next.device_name = "laptop";
  // A regular file where the directory should be: no write succeeds, not even as root.
  std::ofstream(dir_.path() / "not-a-dir").close();
  auto r = save_config(state_, next, dir_.path() / "not-a-dir" / "config.json");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(state_.config.device_name, "laptop");
}

TEST_F(SetConfig, ConcurrentSavesLeaveTheFileAsTheMemory) {
  const auto path = dir_.path() / "config.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto next = state_.config;
      next.device_name = "name-" + std::to_string(i);
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(save_config(state_, next, path));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(quillory_core::config::Config::load(path).device_name, state_.config.device_name);
}

}  // namespace
}  // namespace quillory::state
