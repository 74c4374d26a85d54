// The forward registry: its list, statuses, the stop and open commands'
// bodies, and forwards.json on a real file system.
#include "app/viewer/forward/registry.h"

#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/viewer/forward/forward.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::forward {
namespace {

class Registry : public testing::Test {
 protected:
  Registry() {
    env.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mu);
      events.push_back(std::string(name) + " " + payload);
    };
    env.ports_file = dir.path() / "conf" / "forwards.json";
  }
  ~Registry() override { clear(forwards); }

  // A forward with a fresh status; `task` none unless given.
  Fwd fwd(std::string label, std::uint16_t port, rt::Task<void> task = {}) {
    return Fwd{.device_id = "dev",
               .device_name = "Desk",
               .service = "svc-" + label,
               .label = std::move(label),
               .status = std::make_shared<Status>(),
               .connections = std::make_shared<std::atomic<std::uint64_t>>(0),
               .task = std::move(task),
               .port = port};
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const json::Value list = list_view(forwards);
    for (const auto& v : list["forwards"]) out.push_back(v["label"].get<std::string>());
    return out;
  }
  void write_file(std::string_view body) {
    std::filesystem::create_directories(env.ports_file.parent_path());
    std::ofstream(env.ports_file) << body;
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mu);
    return events;
  }

  quillory_testing::TempDir dir;
  Env env;
  std::mutex mu;
  std::vector<std::string> events;
  boost::asio::io_context io;            // never run: these tests keep no pump
  Forwards forwards{io.get_executor()};  // keeps forwards.json's lock
};

TEST_F(Registry, EmptyListsAnEmptyArray) { EXPECT_EQ(list_view(forwards).dump(), R"({"forwards":[]})"); }

TEST_F(Registry, ListSortsLabelsByTheirBytes) {
  insert(forwards, "dev/1", fwd("b", 1001));
  insert(forwards, "dev/2", fwd("A", 1002));
  insert(forwards, "dev/3", fwd("a", 1003));
  EXPECT_EQ(labels(), (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(Registry, ViewCarriesTheForwardAndItsLocalhostAddress) {
  Fwd f = fwd("Web", 8123);
  f.connections->store(2);
  insert(forwards, "dev/svc-Web", std::move(f));
  EXPECT_EQ(list_view(forwards)["forwards"][0].dump(),
            R"({"connections":2,"device_id":"dev","device_name":"Desk","error":null,"key":"dev/svc-Web",)"
            R"("label":"Web","port":8123,"service":"svc-Web","status":"connecting","url":"http://localhost:8123"})");
}

TEST_F(Registry, ErrorShowsOnlyInTheErrorState) {
  struct Case {
    const char* state;
    std::optional<std::string> error;
    const char* shown;
  };
  for (const Case& c : {Case{"error", "Connection denied.", R"("Connection denied.")"},
                        Case{"idle", "left over", "null"}, Case{"direct", std::nullopt, "null"},
                        Case{"relay", std::nullopt, "null"}, Case{"connecting", std::nullopt, "null"}}) {
    Fwd f = fwd("x", 1);
    auto status = f.status;
    insert(forwards, "dev/x", std::move(f));
    set_status(env, *status, c.state, c.error);
    EXPECT_EQ(list_view(forwards)["forwards"][0]["error"].dump(), c.shown) << c.state;
    EXPECT_EQ(list_view(forwards)["forwards"][0]["status"], c.state);
  }
  EXPECT_EQ(emitted().size(), 5u);
  EXPECT_EQ(emitted().front(), "forwards-changed null");
}

TEST_F(Registry, LabelsLoseControlCharactersAndStopAtEightyCharacters) {
  EXPECT_EQ(stored_label("a\tb\nc\x7f" "d\u0085e"), "abcde");
  EXPECT_EQ(stored_label(std::string(100, 'x')), std::string(80, 'x'));
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "\u00e9";
  EXPECT_EQ(stored_label(wide).size(), 160u);  // 80 two-byte characters
  EXPECT_EQ(stored_label(" kept  "), " kept  ");
}

TEST_F(Registry, PortsFileFormsThatRead) {
  struct Case {
    const char* body;
    std::optional<std::uint16_t> port;
  };
  for (const Case& c : {Case{R"({"ports":{}})", std::nullopt}, Case{R"({})", std::nullopt},
                        Case{R"({"other":[1,2],"ports":{"dev/s":5000,"x/y":1}})", 5000},
                        Case{R"({"ports":{"dev/s":65535}})", 65535}, Case{R"({"ports":{"dev/s":70000}})", std::nullopt},
                        Case{R"({"ports":{"dev/s":"5000"}})", std::nullopt}, Case{"not json", std::nullopt}}) {
    write_file(c.body);
    EXPECT_EQ(forwards.saved_port(env, "dev/s"), c.port) << c.body;
  }
  std::filesystem::remove(env.ports_file);
  EXPECT_EQ(forwards.saved_port(env, "dev/s"), std::nullopt);
}

TEST_F(Registry, SavePortMakesTheFolderAndKeepsOtherEntries) {
  forwards.save_port(env, "a/1", 4001);
  forwards.save_port(env, "b/2", 4002);
  forwards.save_port(env, "a/1", 4003);
  EXPECT_EQ(forwards.saved_port(env, "a/1"), 4003);
  EXPECT_EQ(forwards.saved_port(env, "b/2"), 4002);
  std::ifstream in(env.ports_file);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "{\n  \"ports\": {\n    \"a/1\": 4003,\n    \"b/2\": 4002\n  }\n}");
}

TEST_F(Registry, AMalformedFileIsReplacedByTheNewEntry) {
  write_file(R"({"ports":{"old/1":70000}})");
  forwards.save_port(env, "new/1", 4100);
  EXPECT_EQ(forwards.saved_port(env, "new/1"), 4100);
  EXPECT_EQ(forwards.saved_port(env, "old/1"), std::nullopt);
}

TEST_F(Registry, SavesAtOnceKeepEachOthersEntries) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i)
        forwards.save_port(env, std::to_string(t) + "/" + std::to_string(i), 5000 + i);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(forwards.saved_port(env, std::to_string(t) + "/" + std::to_string(i)), 5000 + i);
  }
}

// A task that runs until it is cancelled, and says when it ended.
rt::Task<void> running(rt::Runtime& runtime, std::shared_ptr<std::atomic<bool>> ended) {
  auto body = [](std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Mark() { flag->store(true); }
    } mark{std::move(flag)};
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(boost::asio::use_awaitable);
  };
  return rt::spawn(runtime, body(std::move(ended)), "listener");
}

TEST_F(Registry, StopEndsTheListenerKeepsThePortAndAlwaysEmits) {
  rt::Runtime runtime;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  forwards.save_port(env, "dev/svc-w", 4200);
  insert(forwards, "dev/svc-w", fwd("w", 4200, running(runtime, ended)));
  EXPECT_EQ(stop(forwards, env, "dev/svc-w").dump(), R"({"forwards":[]})");
  EXPECT_TRUE(quillory_testing::eventually([&] { return ended->load(); }));
  EXPECT_EQ(forwards.saved_port(env, "dev/svc-w"), 4200);
  EXPECT_EQ(stop(forwards, env, "dev/unknown").dump(), R"({"forwards":[]})");
  EXPECT_EQ(emitted(), (std::vector<std::string>{"forwards-changed null", "forwards-changed null"}));
}

TEST_F(Registry, AReplacedEntryIsStopped) {
  rt::Runtime runtime;
  auto first = std::make_shared<std::atomic<bool>>(false);
  insert(forwards, "dev/k", fwd("one", 1, running(runtime, first)));
  insert(forwards, "dev/k", fwd("two", 2));
  EXPECT_TRUE(quillory_testing::eventually([&] { return first->load(); }));
  EXPECT_EQ(labels(), std::vector<std::string>{"two"});
}

TEST_F(Registry, ClearStopsEveryForward) {
  rt::Runtime runtime;
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  insert(forwards, "dev/a", fwd("a", 1, running(runtime, a)));
  insert(forwards, "dev/b", fwd("b", 2, running(runtime, b)));
  clear(forwards);
  EXPECT_TRUE(quillory_testing::eventually([&] { return a->load() && b->load(); }));
  EXPECT_EQ(list_view(forwards).dump(), R"({"forwards":[]})");
  EXPECT_FALSE(contains(forwards, "dev/a"));
}

// Each Forwards keeps its own forwards: another one neither lists nor stops
// them, and dropping a Forwards stops the forwards it kept.
TEST_F(Registry, EachForwardsKeepsItsOwnForwardsAndStopsThemWhenDropped) {
  rt::Runtime runtime;
  auto mine = std::make_shared<std::atomic<bool>>(false);
  auto theirs = std::make_shared<std::atomic<bool>>(false);
  insert(forwards, "dev/mine", fwd("mine", 1, running(runtime, mine)));
  {
    Forwards other{io.get_executor()};
    EXPECT_EQ(list_view(other).dump(), R"({"forwards":[]})");
    EXPECT_FALSE(contains(other, "dev/mine"));
    clear(other);
    EXPECT_TRUE(contains(forwards, "dev/mine"));
    insert(other, "dev/theirs", fwd("theirs", 2, running(runtime, theirs)));
    EXPECT_EQ(labels(), std::vector<std::string>{"mine"});
  }
  EXPECT_TRUE(quillory_testing::eventually([&] { return theirs->load(); }));
  EXPECT_TRUE(contains(forwards, "dev/mine"));
  EXPECT_FALSE(mine->load());
}

TEST_F(Registry, OpenGivesTheBrowserTheLocalhostAddress) {
  quillory_testing::FakeTools tools;
  const auto opened = tools.dir() / "opened";
  tools.script("xdg-open", "printf '%s|%s\\n' \"$1\" \"$#\" >> '" + opened.string() + "'");
  auto gone = open(forwards, "dev/none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail, "This forward is closed.");
  EXPECT_EQ(gone.error().status, std::nullopt);

  insert(forwards, "dev/web", fwd("web", 8765));
  ASSERT_TRUE(open(forwards, "dev/web"));
  std::string line;
  ASSERT_TRUE(quillory_testing::eventually([&] {
    std::ifstream in(opened);
    return static_cast<bool>(std::getline(in, line));
  }));
  EXPECT_EQ(line, "http://localhost:8765|1");
}

}  // namespace
}  // namespace quillory::forward
