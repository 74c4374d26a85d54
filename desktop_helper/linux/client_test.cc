// The app's privacy lock against a scripted service on a socket of this
// (root) test.
#include "desktop_helper/linux/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_helper/unix/scripted_service_test_support.h"
#include "testing/eventually.h"

namespace unix = quillory_desktop_helper::unix;
using quillory_desktop_helper::linux::client::PrivacyLock;
using quillory_desktop_helper::testing::ScriptedService;
using quillory_testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr char kOk[] = R"({"r":"ok"})";
constexpr char kAlive[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":true})";
constexpr char kEnded[] = R"({"r":"state","output":0,"build_gen":0,"encode_us":0,"alive":false})";
constexpr char kStateRequest[] = R"({"op":"state"})";

TEST(PrivacyLockTake, AnythingButOkFails) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kAlive, "unexpected service answer"},
      {R"({"r":"machine_key","secret":"00"})", "unexpected service answer"},
      {R"({"r":"err","msg":"the person at this computer turned privacy mode off"})",
       "the person at this computer turned privacy mode off"},
      {R"({"r":"err","msg":"other_user"})", "uid 0 is not the user of the screen"},
      {"", "the connection closed before a whole frame"},
  };
  for (const auto& c : cases) {
    ScriptedService service(c.reply);
    auto lock = PrivacyLock::take(service.path());
    ASSERT_FALSE(lock) << c.reply;
    EXPECT_EQ(lock.error().message(), c.error) << c.reply;
    EXPECT_EQ(service.requests().at(0), R"({"op":"privacy_lock"})");
    service.wait_closed();  // the connection was closed
  }
}

TEST(PrivacyLockPoller, AnExitSeenByTheServiceSetsExitedBeforeAliveIsCleared) {
  ScriptedService service(kOk, {kAlive, kAlive, kEnded});
  auto lock = PrivacyLock::take(service.path());
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->is_alive());
  EXPECT_FALSE(lock->exited());
  // Whoever sees the lock no longer alive also sees it exited.
  bool exited_when_dead = false;
  ASSERT_TRUE(eventually([&] {
    if (lock->is_alive()) return false;
    exited_when_dead = lock->exited();
    return true;
  }, 10s, 1ms));
  EXPECT_TRUE(exited_when_dead);
  service.wait_closed();
  const std::vector<std::string> want = {R"({"op":"privacy_lock"})", kStateRequest, kStateRequest, kStateRequest};
  EXPECT_EQ(service.requests(), want);
}

TEST(PrivacyLockPoller, LostWithoutAnExit) {
  const std::vector<std::deque<std::string>> cases = {
      {kAlive, kOk},                                            // an answer other than state
      {R"({"r":"err","msg":"gone"})"},                          // an err
      {kAlive, ""},                                             // the service closes
      {"{\"r\":\"state\"}"},                                    // not a whole reply
  };
  for (const auto& later : cases) {
    ScriptedService service(kOk, later);
    auto lock = PrivacyLock::take(service.path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(eventually([&] { return !lock->is_alive(); }, 10s)) << later.back();
    EXPECT_FALSE(lock->exited()) << later.back();
  }
}

TEST(PrivacyLockPoller, DroppingTheLockWhileThePollerWaitsSendsNothingMore) {
  ScriptedService service(kOk, {kAlive});
  {
    auto lock = PrivacyLock::take(service.path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(eventually([&] { return service.answered() == 2; }, 10s));  // one state answered
  }  // the poller is in its 250 ms wait now
  service.wait_closed();
  const std::vector<std::string> want = {R"({"op":"privacy_lock"})", kStateRequest};
  EXPECT_EQ(service.requests(), want);
}

}  // namespace
