// A password's way from the body of api::call to the connection: no block
// that the client's thread frees on the way holds it unwiped. The test
// program's operator delete looks into every block that thread gives back.
#include "app/shared/account/api.h"

#include <gtest/gtest.h>


#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/freed_bytes.h"
#include "testing/log_capture.h"

namespace {

namespace api = quillory::account::api;
using namespace quillory_base::short_names;
using quillory_testing::FreedBytes;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

constexpr const char* kShort = "hunter2-Qx";  // held inside a string object
const std::string kLong = "correct-horse-battery-staple-" + std::string(24, 'z');
constexpr const char* kEscaped = "pa\"ss\\wd\n9Lq";
constexpr const char* kEscapedText = R"(pa\"ss\\wd\n9Lq)";  // its form in the JSON text

boost::asio::awaitable<void> mark_this_thread() {
  FreedBytes::watch_this_thread();
  co_return;
}

class PasswordBodies : public testing::Test {
 protected:
  void start(bool https) {
    auto d = AccountDouble::start({.https = https});
    ASSERT_TRUE(d) << d.error();
    server = std::move(*d);
    server->route("POST", "/v1/me/password/check", [](const Request&) { return Reply::json({{"ok", true}}); });
  }

  quillory_testing::SecretWatch watch{{kShort, kLong, kEscaped}};
  // One worker: the thread the calls run on, and the one whose frees count.
  rt::Runtime runtime{{.worker_threads = 1}};
  std::unique_ptr<AccountDouble> server;
};

TEST_F(PasswordBodies, NoCopyOfThePasswordIsFreedUnwiped) {
  runtime.block_on(mark_this_thread());
  struct Case {
    const char* name;
    std::string password;
    std::string in_text;  // the password in the body's JSON text
  };
  const Case cases[] = {
      {"a short password", kShort, kShort},
      {"a long password", kLong, kLong},
      {"a password with escapes", kEscaped, kEscapedText},
  };
  for (const bool https : {true, false}) {
    start(https);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (https ? " over https" : " over http"));
      json::Value body{{"current_password", c.password},
                       {"new", {{"passwords", json::Value::array({c.password, "other"})}}}};
      const std::string expected = json::write(body);
      {
        FreedBytes freed({c.password, c.in_text});
        auto answer = runtime.block_on(api::call(http::Method::Post, server->url(), "/v1/me/password/check",
                                                 std::nullopt, std::move(body)));
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer, json::Value({{"ok", true}}));
        EXPECT_EQ(freed.found(), 0u);
      }
      EXPECT_EQ(server->requests().back().body, expected);
      EXPECT_EQ(server->requests().back().headers.at("content-type"), "application/json");
    }
  }
}

}  // namespace
