// The host's dial of a forwarded service against the account double's trust
// answers and this device's tunnel records: who is refused before any
// target is reached, and what a reached target gives.
#include <array>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "app/host/hosting/handlers/data_handlers.h"
#include "app/shared/account/trust.h"
#include "app/shared/account/tunnels.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/account/account_app.h"
#include "testing/account/trust_routes.h"

namespace quillory::host::handlers {
namespace {

namespace tunnels = quillory::account::tunnels;
using quillory_testing::account::Reply;
using tcp = asio::ip::tcp;
using Key = std::array<std::uint8_t, 32>;

constexpr const char* kTunnel = "ab000000-0000-0000-0000-000000000001";
constexpr const char* kClosedTunnel = "ab000000-0000-0000-0000-000000000002";

Key key_of(std::uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}

// One loopback service that greets each connection and closes it.
class Greeter {
 public:
  Greeter() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        asio::write(s, asio::buffer(std::string("hello from the target")), ec);
      }
    });
  }
  ~Greeter() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// A port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class ForwardDial : public testing::Test {
 protected:
  void SetUp() override {
    tunnels::internal::reset(app.account);
    app.set_signed_in(R"("user": {"id": "u1", "email": "a@example.test"})");
    trust = quillory_testing::account::install_trust_routes(*app.server);
    ASSERT_TRUE(tunnels::save(tunnels::file_path(),
                              {{kTunnel, "127.0.0.1", greeter.port(), false, true, "u1"},
                               {kClosedTunnel, "127.0.0.1", closed_port(), false, false, "u1"}},
                              false));
  }
  void TearDown() override { tunnels::internal::reset(app.account); }

  // The dial's refusal, or what the reached target said.
  std::string dial(std::optional<Key> key, std::string service) {
    auto connect = dial_shared(app.account, key, &quillory_base::rt::system_clock(), [this](Key k) {
      return quillory::account::trust::check(app.account, k, trust_cache);
    });
    return app.runtime->block_on([](quillory_core::forward::ForwardHost::Connect c,
                                    std::string s) -> asio::awaitable<std::string> {
      auto dialling = c(std::move(s));
      auto io = co_await std::move(dialling);
      if (!io) co_return "refused: " + io.error();
      std::string got;
      std::array<std::uint8_t, 256> buf{};
      for (;;) {
        const std::size_t n = co_await (*io)->read(buf);
        if (n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      co_return got;
    }(std::move(connect), std::move(service)));
  }
  void answer(std::uint8_t key, json::Value body) {
    const Key k = key_of(key);
    trust->set(quillory_base::text::hex_encode(k), Reply::json(std::move(body)));
  }

  Greeter greeter;
  quillory_testing::account::AccountApp app;
  std::shared_ptr<quillory_testing::account::TrustRoutes> trust;
  quillory::account::trust::Cache trust_cache{quillory_base::rt::system_clock()};
};

TEST_F(ForwardDial, OnlyADeviceOfTheAccountReachesItsTunnelTargets) {
  answer(2, {{"trusted", false}});
  answer(3, {{"trusted", true}, {"kind", "member"}, {"view_only", false}, {"full", true}});
  answer(4, {{"trusted", true}});
  struct Case {
    const char* name;
    std::optional<Key> key;
    std::string service;
    std::string result;
  } cases[] = {
      {"no static key", std::nullopt, kTunnel, "refused: refused"},
      {"a stranger", key_of(2), kTunnel, "refused: refused"},
      {"an organisation member with full control", key_of(3), kTunnel, "refused: refused"},
      {"an unknown service", key_of(4), "ab000000-0000-0000-0000-00000000000f", "refused: unknown"},
      {"a target that does not listen", key_of(4), kClosedTunnel, "refused: target"},
      {"a device of the account", key_of(4), kTunnel, "hello from the target"},
      {"the same in upper case", key_of(4), "AB000000-0000-0000-0000-000000000001", "hello from the target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dial(c.key, c.service), c.result);
  }
  EXPECT_EQ(trust->asked(), 3u) << "no key: no trust request; the account's answer is kept for its key";
}

TEST_F(ForwardDial, SignedOutRefusesEveryone) {
  answer(5, {{"trusted", true}});
  app.set_account("");
  EXPECT_EQ(dial(key_of(5), kTunnel), "refused: refused");
}

}  // namespace
}  // namespace quillory::host::handlers
