#include "app/host/auth/commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/host/auth/preauth.h"
#include "app/shared/state/state.h"

namespace quillory::auth {

namespace {

using commands::Call;
using commands::Result;
using Async = boost::asio::awaitable<Result>;

// Takes the entry of `id` out of `map`, holding `mu` only for that.
template <class Map>
std::optional<typename Map::mapped_type> take(quillory_base::rt::CountedMutex& mu, Map& map, std::uint64_t id) {
  std::lock_guard lock(mu);
  auto node = map.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

Async respond_request_body(Call call) {
  const auto id = call.arg<std::uint64_t>("id");
  const bool allow = call.arg<bool>("allow");
  const bool view_only = call.arg<bool>("viewOnly");
  state::AppState& st = call.state();
  // A send to a race that already ended fails, and is of no interest.
  if (auto tx = take(st.approvals_mu, st.approvals, id))
    (void)tx->send(state::AuthDecision{.allowed = allow, .view_only = view_only && allow});
  co_return commands::ok_null();
}

Async submit_password_body(Call call) {
  const auto req = call.arg<std::uint64_t>("req");
  auto password = call.opt<std::string>("password");
  state::AppState& st = call.state();
  if (auto tx = take(st.password_prompts_mu, st.password_prompts, req)) (void)tx->send(std::move(password));
  co_return commands::ok_null();
}

Async disconnect_peer_body(preauth::Table& preauth, Call call) {
  const auto sid = call.arg<std::uint64_t>("sid");
  preauth.revoke(sid);
  state::AppState& st = call.state();
  if (auto entry = take(st.disconnects_mu, st.disconnects, sid)) (void)entry->stop.send(std::monostate{});
  co_return commands::ok_null();
}

Async disconnect_all_peers_body(preauth::Table& preauth, Call call) {
  state::AppState& st = call.state();
  std::vector<state::SessionStop> taken;
  {
    std::lock_guard lock(st.disconnects_mu);
    for (auto& [sid, entry] : st.disconnects) taken.push_back(std::move(entry));
    st.disconnects.clear();
  }
  preauth.clear_all();
  for (auto& entry : taken) (void)entry.stop.send(std::monostate{});
  co_return commands::ok_null();
}

}  // namespace

void install_auth_commands(commands::Dispatcher& d, preauth::Table& preauth) {
  d.set_async("respond_request", respond_request_body);
  d.set_async("submit_password", submit_password_body);
  d.set_async("disconnect_peer", [&preauth](Call c) { return disconnect_peer_body(preauth, std::move(c)); });
  d.set_async("disconnect_all_peers", [&preauth](Call c) { return disconnect_all_peers_body(preauth, std::move(c)); });
}

}  // namespace quillory::auth
