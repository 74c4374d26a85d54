// The password step over real node sessions: two nodes on loopback, a direct
// protocol-6 connect, then the exchange through NodeTransport on both ends.

#include "base/short_names.h"
#include "core/service/node_transport.h"

#include <gtest/gtest.h>

#include "core/connection/test_support.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/frame.h"

namespace quillory_core::service {
namespace {

using namespace connection::test_support;
using connection::session::Session;
using v6::SecretKind;
using auth::PakeOutcome;

// The host end of one session: the first offered session, accepted.
Session accept_one(Harness& h, const std::shared_ptr<connection::node::Node>& host) {
  auto offer = h.runtime.block_on(host->next_incoming());
  if (!offer) throw std::runtime_error("no session offered");
  auto s = std::move(*offer).accept();
  if (!s) throw std::runtime_error("offer could not be accepted");
  return std::move(*s);
}

struct Outcome {
  PakeOutcome host;
  std::expected<bool, connection::ConnError> viewer;
  bool ok_opened = false;  // the host's Ok, sent under the new keys, reached the viewer
};

asio::awaitable<PakeOutcome> host_side(Transport& t, std::string secret) {
  auto first = co_await auth::recv_first_auth(t);
  if (!first) co_return PakeOutcome::Closed;
  auto* req = std::get_if<auth::PakeRequest>(&*first);
  if (!req) co_return PakeOutcome::Failed;
  auto outcome = co_await auth::host_pake(t, *req, auth::pake_secret(SecretKind::Otp, secret));
  if (outcome == PakeOutcome::Verified) {
    Message ok = msg::Ok{};
    const auto sent = co_await send(std::move(ok), t);
    if (!sent) co_return PakeOutcome::Closed;
  }
  co_return outcome;
}

asio::awaitable<std::pair<std::expected<bool, connection::ConnError>, bool>> viewer_side(Transport& t,
                                                                                         std::string typed) {
  auto pake = co_await auth::send_pake_start(t, SecretKind::Otp, std::move(typed), "");
  if (!pake) co_return std::pair{std::expected<bool, connection::ConnError>(std::unexpected(pake.error())), false};
  auto reply = co_await auth::recv_host_auth(t);
  auto* r = std::get_if<auth::PakeReply>(&reply);
  if (!r) co_return std::pair{std::expected<bool, connection::ConnError>(false), false};
  auto verified = co_await std::move(*pake).finish(r->yb, r->tag);
  bool ok = false;
  if (verified && *verified) ok = std::holds_alternative<auth::Ok>(co_await auth::recv_host_auth(t));
  co_return std::pair{verified, ok};
}

Outcome run_exchange(std::string host_secret, std::string typed) {
  Harness h;
  auto host = h.bind({}, false);
  auto viewer = h.bind({}, false);
  auto connected = h.runtime.block_on(viewer->connect_direct_with(loopback(host->local_addr()->port()), {}, true));
  if (!connected) throw std::runtime_error(connection::to_string(connected.error()));
  Session host_session = accept_one(h, host);
  NodeTransport host_t(host_session), viewer_t(*connected);
  EXPECT_TRUE(host_t.pake_sid());
  EXPECT_EQ(host_t.pake_sid(), viewer_t.pake_sid());  // both ends bind the same handshake
  auto host_task = quillory_base::rt::spawn(h.runtime, host_side(host_t, std::move(host_secret)), "host");
  auto [viewer_result, ok] = h.runtime.block_on(viewer_side(viewer_t, std::move(typed)));
  Outcome out{h.runtime.block_on(host_task.join()).value(), viewer_result, ok};
  if (out.host == PakeOutcome::Verified) {
    EXPECT_FALSE(host_t.pake_sid());  // the one re-key is used up
    EXPECT_FALSE(viewer_t.pake_sid());
  }
  return out;
}

// What the viewer types against the host's "ab12cd34", and how both ends end.
struct ExchangeCase {
  const char* name;
  const char* typed;
  PakeOutcome host;
  bool verified;  // the viewer's verdict, and whether the host's Ok opened under the new keys
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class PasswordStepOverNodes : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(PasswordStepOverNodes, BothEndsReachTheVerdict) {
  const ExchangeCase& c = GetParam();
  const Outcome o = run_exchange("ab12cd34", c.typed);
  EXPECT_EQ(o.host, c.host);
  ASSERT_TRUE(o.viewer);
  EXPECT_EQ(*o.viewer, c.verified);
  EXPECT_EQ(o.ok_opened, c.verified);
}

INSTANTIATE_TEST_SUITE_P(
    Typed, PasswordStepOverNodes,
    ::testing::Values(
        ExchangeCase{"OneTimePasswordVerifiesAndRekeysBothEnds", "AB12-CD34", PakeOutcome::Verified, true},
        ExchangeCase{"WrongPasswordFailsOnBothEnds", "ab12cd35", PakeOutcome::Failed, false}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillory_core::service
