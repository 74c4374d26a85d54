// Terminal-only sessions without a network: the start's refusals, the
// texts of unknown ids, an attempt that cannot go online, a stop, the
// screen request, and the window's close removing the entry.
#include "app/viewer/terminal_session/terminal_session.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/account/account.h"
#include "base/json/json.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "testing/eventually.h"

namespace quillory::terminal_session {
namespace {

using quillory_testing::eventually;

struct Seen {
  std::mutex mu;  // guards everything below
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::uint64_t, std::string>> windows;
  int reveals = 0;
  bool has(const std::string& name, const std::string& payload) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), std::pair(name, payload)) != events.end();
  }
};

class TerminalOnly : public testing::Test {
 protected:
  void SetUp() override {
    sessions_.install(only_);
    state_.account = &account_;
    env_.state = &state_;
    env_.executor = runtime_.executor();
    env_.emit = [seen = seen_](std::string_view name, std::string payload) {
      std::lock_guard lock(seen->mu);
      seen->events.emplace_back(std::string(name), std::move(payload));
    };
    env_.open_window = [seen = seen_](std::uint64_t id, std::string name) {
      std::lock_guard lock(seen->mu);
      seen->windows.emplace_back(id, std::move(name));
    };
    env_.reveal_main = [seen = seen_] {
      std::lock_guard lock(seen->mu);
      ++seen->reveals;
    };
  }
  void TearDown() override {
    sessions_.shut_down();
  }
  std::string update(std::uint64_t id, const ConnState& c) {
    return R"({"id":)" + std::to_string(id) + R"(,"conn":)" + quillory_base::json::write(c) + "}";
  }

  quillory::account::Account account_;  // signed out, not a guest; outlives the runtime
  state::AppState state_;  // as the app's, outlives the runtime: a connect the runtime's end cancels still reads it
  rt::Runtime runtime_{{.worker_threads = 1, .name = "term-only"}};
  remote_terminal::TerminalOnlyTable only_;  // what the terminal commands and the window handler are handed
  Sessions sessions_{runtime_.executor()};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  Env env_;
};

TEST_F(TerminalOnly, ABlankTargetMakesNothing) {
  EXPECT_EQ(sessions_.start(env_, " \t ", "Office", std::nullopt),
            std::unexpected(std::string("Type a Quillory ID or an address.")));
  EXPECT_EQ(sessions_.count(), 0u);
  EXPECT_TRUE(seen_->windows.empty());
}

TEST_F(TerminalOnly, UnknownIdsAnswerWithTheirTexts) {
  EXPECT_EQ(sessions_.retry(env_, 404, std::nullopt), std::unexpected(t("terminalOnly.notConnected")));
  EXPECT_EQ(sessions_.open_screen(env_, 404), std::unexpected(t("terminalOnly.notConnected")));
  EXPECT_EQ(sessions_.conn_state(404), std::nullopt);
  sessions_.stop(env_, 404);  // nothing
  EXPECT_EQ(remote_terminal::client(state_, only_, 404).error(), "the session is not connected");
}

TEST_F(TerminalOnly, AnAttemptOfflineClosesWithItsTextAndAStopIsPlain) {
  const auto id = sessions_.start(env_, "  127.0.0.1 ", " ", std::nullopt);
  ASSERT_TRUE(id);
  {
    std::lock_guard lock(seen_->mu);
    ASSERT_EQ(seen_->windows.size(), 1u);
    EXPECT_EQ(seen_->windows[0], std::pair(*id, std::string("127.0.0.1")));  // the name falls back to the target
  }
  ConnState offline = plain(Phase::Closed);
  offline.error = t("err.online");
  EXPECT_TRUE(eventually([&] { return sessions_.conn_state(*id) == offline; }));
  EXPECT_TRUE(seen_->has("terminal-session", update(*id, plain(Phase::Connecting))));
  EXPECT_TRUE(seen_->has("terminal-session", update(*id, offline)));
  // Not connected: the terminal commands get the session's own text.
  EXPECT_EQ(remote_terminal::client(state_, only_, *id).error(), t("terminalOnly.notConnected"));

  sessions_.stop(env_, *id);
  EXPECT_EQ(sessions_.conn_state(*id), plain(Phase::Closed));
  EXPECT_TRUE(seen_->has("terminal-session", update(*id, plain(Phase::Closed))));

  // The screen is asked of the main window by the target.
  ASSERT_TRUE(sessions_.open_screen(env_, *id));
  EXPECT_TRUE(seen_->has("open-screen", R"({"id":"127.0.0.1","name":"127.0.0.1"})"));
  EXPECT_EQ(seen_->reveals, 1);

  // The window goes: so does the entry.
  remote_terminal::window_closed(state_, only_, *id);
  EXPECT_EQ(sessions_.conn_state(*id), std::nullopt);
  EXPECT_EQ(sessions_.retry(env_, *id, std::nullopt), std::unexpected(t("terminalOnly.notConnected")));
}

TEST_F(TerminalOnly, ATableReachesOnlyTheSessionsInstalledInIt) {
  remote_terminal::TerminalOnlyTable other_only;
  Sessions other{runtime_.executor()};
  other.install(other_only);
  const auto id = sessions_.start(env_, "127.0.0.1", "Office", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(remote_terminal::client(state_, other_only, *id).error(), "the session is not connected");
  remote_terminal::window_closed(state_, other_only, *id);  // another table's window: the entry stays
  EXPECT_NE(sessions_.conn_state(*id), std::nullopt);
  remote_terminal::window_closed(state_, only_, *id);
  EXPECT_EQ(sessions_.conn_state(*id), std::nullopt);
  other.shut_down();
}

}  // namespace
}  // namespace quillory::terminal_session
