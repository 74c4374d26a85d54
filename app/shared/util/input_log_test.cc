#include "app/shared/util/input_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/shared/util/logged_lines_test_support.h"

namespace quillory::util {
namespace {

namespace event = quillory_core::service::wire::event;
using quillory_core::service::wire::InputEvent;

TEST(LogFirstInput, UnknownPlayWarnsOnEveryCall) {
  test::LoggedLines log(64);
  state::FirstInputs seen;
  log_first_input(seen, 1001, InputEvent(event::Key{30, true}), false);
  log_first_input(seen, 1001, InputEvent(event::PointerMotion{0.5, 0.25}), false);
  const std::vector<std::string> want = {
      R"(warning quillory::util: input for an unknown play session dropped id=1001 ev={"Key":{"code":30,"down":true}})",
      R"(warning quillory::util: input for an unknown play session dropped id=1001 ev={"PointerMotion":{"x":0.5,"y":0.25}})",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(LogFirstInput, FirstInputOfEachPlayLogsOnce) {
  test::LoggedLines log(64);
  state::FirstInputs seen;
  log_first_input(seen, 2001, InputEvent(event::Key{30, true}), true);
  log_first_input(seen, 2001, InputEvent(event::Key{30, false}), true);
  log_first_input(seen, 2002, InputEvent(event::PointerButton{1, true}), true);
  log_first_input(seen, 2001, InputEvent(event::Char{U'a'}), true);
  log_first_input(seen, 2002, InputEvent(event::Key{1, true}), false);  // a missing play is not a first input
  const std::vector<std::string> want = {
      R"(info quillory::util: first local input forwarded to the host id=2001 ev={"Key":{"code":30,"down":true}})",
      R"(info quillory::util: first local input forwarded to the host id=2002 ev={"PointerButton":{"button":1,"down":true}})",
      R"(warning quillory::util: input for an unknown play session dropped id=2002 ev={"Key":{"code":1,"down":true}})",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(LogFirstInput, ConcurrentFirstInputsOfOnePlayLogOneLine) {
  test::LoggedLines log(64);
  state::FirstInputs seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen] {
      for (int i = 0; i < 50; ++i) log_first_input(seen, 3001, InputEvent(event::Key{57, true}), true);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.lines().size(), 1u);
}

// Each app state keeps its own table: a play id logged in one is a first
// input again in another.
TEST(LogFirstInput, EachTableLogsItsOwnFirstInputs) {
  test::LoggedLines log(64);
  state::FirstInputs one;
  state::FirstInputs other;
  log_first_input(one, 4001, InputEvent(event::Key{30, true}), true);
  log_first_input(other, 4001, InputEvent(event::Key{30, true}), true);
  log_first_input(one, 4001, InputEvent(event::Key{30, false}), true);
  const std::string line =
      R"(info quillory::util: first local input forwarded to the host id=4001 ev={"Key":{"code":30,"down":true}})";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace quillory::util
