#include "app/viewer/guest_link/guest_link.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/shared/account/guest_agent.h"
#include "app/shared/i18n/i18n.h"
#include "app/viewer/auth/viewer.h"
#include "app/viewer/connect/reach.h"
#include "app/viewer/peer_passwords/peer_passwords.h"
#include "base/log/log.h"
#include "base/rt/recv_within.h"
#include "base/rt/select.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "core/connection/error.h"
#include "core/service/client.h"
#include "core/service/client_session.h"
#include "core/service/node_transport.h"

namespace quillory::guest_link {
namespace {

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;
namespace data = quillory_core::service::wire::data;
using account::CmdError;
using quillory_core::connection::session::Session;
using Outcome = std::expected<json::Value, CmdError>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::guest_link");
  return log;
}

std::unexpected<CmdError> local(std::string_view key) {
  return std::unexpected(CmdError::local(std::string(i18n::t(key))));
}

json::Value linked(bool already) { return json::Value{{"already", already}, {"linked", true}}; }

asio::awaitable<void> bye(service::Transport& t) {
  const auto sent = co_await service::client::send_bye(t);
  (void)sent;  // the session ends either way
}

// The claim's answer: the guest's refusal text (empty: linked), or the key
// of the text that explains why none came.
struct Answer {
  std::optional<std::string> refusal;
  std::string_view missing;
};

asio::awaitable<void> wait_answer(Session* s, rt::Clock* clock, Answer* out) {
  const rt::Clock::time_point deadline = clock->now() + kClaimLimit;
  for (;;) {
    const auto now = clock->now();
    if (now >= deadline) {
      out->missing = "devices.aiOldHost";
      co_return;
    }
    auto got = co_await rt::recv_within(*clock, deadline - now, *s);
    if (!got) {
      out->missing = "devices.aiOldHost";
      co_return;
    }
    if (!*got) {
      out->missing = "err.denied";
      co_return;
    }
    auto msg = service::client::decode_data(**got);
    if (!msg) continue;
    if (auto* claimed = std::get_if<data::AgentClaimed>(&*msg)) {
      out->refusal = std::move(claimed->error);
      co_return;
    }
  }
}

asio::awaitable<void> keep_alive(service::Transport* t, rt::Clock* clock) {
  for (;;) {
    const auto sent = co_await service::client::send_keepalive(*t);
    (void)sent;
    co_await rt::sleep_for(*clock, kKeepAlive);
  }
}

// From the authenticated session on.
asio::awaitable<Outcome> claim(const Env& env, Session& session, service::NodeTransport& t, std::string token) {
  const wire::DataMsg name = data::PeerName{account::device_name(*env.state)};
  const auto named = co_await service::client::send_data(t, name);
  (void)named;
  const wire::DataMsg handed = data::AgentClaim{.token = std::move(token)};
  const auto sent = co_await service::client::send_data(t, handed);
  if (!sent) co_return std::unexpected(CmdError::local(quillory_core::connection::to_string(sent.error())));

  Answer answer;
  {
    std::vector<asio::awaitable<void>> both;
    both.push_back(wait_answer(&session, env.clock, &answer));
    both.push_back(keep_alive(&t, env.clock));
    (void)co_await rt::first_of(std::move(both));
  }
  co_await bye(t);
  if (!answer.refusal) co_return local(answer.missing);
  if (!answer.refusal->empty()) co_return std::unexpected(CmdError::local(std::move(*answer.refusal)));
  logger()->info("account: linked a guest machine for AI agents");
  co_return linked(false);
}

}  // namespace

asio::awaitable<Outcome> link_guest(Env env, std::string id) {
  // The device id and its saved password.
  auto digits = account::guest_agent::relay_digits(id);
  if (!digits) co_return local("devices.aiNeedsId");
  auto password = env.passwords.empty()
                      ? peer_passwords::get(*env.state, *digits)
                      : peer_passwords::get(env.state->peer_passwords_mu, env.passwords, *digits);
  if (!password) co_return local("devices.aiNeedsPw");

  // The claim token, unless the device is linked already.
  auto asking = account::authed(account::of(*env.state), http::Method::Post,
                                "/v1/guest-machines/token", json::Value{{"relay_id", *digits}});
  auto issued = co_await std::move(asking);
  if (!issued) co_return std::unexpected(std::move(issued.error()));
  if (issued->is_object()) {
    if (auto it = issued->find("linked"); it != issued->end() && it->is_boolean() && it->get<bool>()) {
      co_return linked(true);
    }
  }
  auto token = issued->is_object() ? issued->find("token") : issued->end();
  if (!issued->is_object() || token == issued->end() || !token->is_string()) {
    co_return std::unexpected(CmdError::local("The account server sent no claim token."));
  }
  std::string claim_token = token->get<std::string>();

  // The session.
  connect::Reach reach = connect::reach_of(*env.state);
  if (!reach.node) co_return local("err.online");
  auto connecting = connect::connect_with(std::move(reach), env.known_peers, *digits);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(CmdError::local(connected.error()));
  Session session = std::move(connected->session);
  service::NodeTransport t(session);

  // One authentication with the saved password.
  auth::HostSession host{.protocol = session.protocol_version(), .host_key_checked = connected->host_key_checked};
  auto authenticating = auth::authenticate_once(t, host, auth::InitialPassword{std::move(*password), true});
  auto limited = rt::timeout(*env.clock, kAuthLimit, std::move(authenticating));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return local("devices.aiTimeout");
  if (!std::holds_alternative<auth::Authenticated>(*outcome)) {
    co_await bye(t);
    if (std::holds_alternative<auth::NeedsPassword>(*outcome)) co_return local("devices.aiBadPw");
    if (std::holds_alternative<auth::Denied>(*outcome)) co_return local("err.denied");
    co_return std::unexpected(CmdError::local(std::get<auth::Failed>(*outcome).error));
  }
  co_return co_await claim(env, session, t, std::move(claim_token));
}

}  // namespace quillory::guest_link
