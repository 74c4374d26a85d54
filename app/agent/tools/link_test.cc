// The agents' command worker behind a real account link: commands sent by
// the account double over its WebSocket come back to it as result frames,
// byte for byte, one per command.
#include "app/agent/tools/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/shared/account/link.h"
#include "testing/account/account_app.h"
#include "testing/account/account_link_routes.h"
#include "testing/eventually.h"

namespace quillory::agent {
namespace {

using namespace std::chrono_literals;
using quillory_testing::eventually;
using quillory_testing::account::AccountApp;
using quillory_testing::account::Reply;

class AgentLink : public ::testing::Test {
 protected:
  AgentLink() {
    routes_ = quillory_testing::account::install_account_link_routes(*app_.server);
    app_.set_signed_in(R"("user": {"id": "u-1", "email": "a@example.test"})");
  }
  ~AgentLink() override {
    account::stop_link(app_.account);
  }

  // The result frames the double received for `commands`, sent after the
  // welcome on one connection of a link running them in `worker`, once each
  // has its answer.
  std::vector<std::string> exchange(const account::link::Worker& worker, const std::vector<std::string>& commands) {
    std::mutex mu;
    std::vector<std::string> results;
    std::atomic<bool> ended{false};
    routes_->script({Reply::upgrade([&](quillory_testing::account::WsPeer& peer) {
      peer.send(R"({"type": "welcome"})");
      for (const auto& c : commands) peer.send(c);
      while (auto m = peer.read()) {
        if (m->find(R"("type":"result")") == std::string::npos) continue;
        std::lock_guard lock(mu);
        results.push_back(*m);
        if (results.size() == commands.size()) break;
      }
      ended = true;
    })});
    routes_->set_otherwise(Reply::error(503, "enough"));
    account::start_link(app_.account, worker);
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 60s));
    account::stop_link(app_.account);
    std::lock_guard lock(mu);
    return results;
  }

  AccountApp app_;
  std::shared_ptr<quillory_testing::account::AccountLinkRoutes> routes_;
};

TEST_F(AgentLink, CommandsFromTheServerGetTheirResultFramesByteForByte) {
  App tools;
  tools.clock = &app_.clock;
  tools.allow_agent = [] { return true; };
  tools.allow_shell = [] { return true; };
  tools.machine_credentials = [a = &app_.account] { return account::machine_credentials(*a); };
  tools.screenshot = [](View&, const json::Value& args) -> boost::asio::awaitable<Outcome> {
    co_return json::Value{{"b", 1}, {"a", "x"}, {"args", args}};
  };
  const auto results = exchange(link_worker(std::move(tools)), {
      R"({"type": "command", "id": "c1", "name": "screenshot", "agent": "a"})",
      R"({"type": "command", "id": "c2", "name": "screenshot", "agent": "a", "args": null})",
      R"({"type": "command", "id": "c3", "name": "hover", "agent": "a"})",
      R"({"type": "command", "id": "c4", "name": "upload_file", "agent": "b", "args": {"path": "/tmp/x"}})",
  });
  EXPECT_EQ(results, (std::vector<std::string>{
                         R"({"data":{"a":"x","args":{},"b":1,"execution_ms":0},"id":"c1","ok":true,"type":"result"})",
                         R"({"data":{"a":"x","args":null,"b":1,"execution_ms":0},"id":"c2","ok":true,"type":"result"})",
                         R"({"error":"unknown command \"hover\"","id":"c3","ok":false,"type":"result"})",
                         R"({"error":"This tool is not available on this machine yet.","id":"c4","ok":false,"type":"result"})",
                     }));
}

}  // namespace
}  // namespace quillory::agent
