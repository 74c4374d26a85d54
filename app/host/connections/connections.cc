#include "app/host/connections/connections.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/host/auth/preauth.h"
#include "app/shared/audit_watch/audit_watch.h"
#include "app/shell/commands/dispatcher.h"

namespace quillory::connections {

namespace {

using commands::Call;
using commands::Result;

boost::asio::awaitable<Result> list_body(Call call) {
  co_return commands::ok(list_connections(call.state()));
}

boost::asio::awaitable<Result> set_view_only_body(auth::preauth::Table& preauth, Call call) {
  const auto sid = call.arg<std::uint64_t>("sid");
  const bool on = call.arg<bool>("on");
  auto done = set_view_only(call.state(), preauth, sid, on);
  if (!done) co_return commands::fail(done.error());
  co_return commands::ok_null();
}

Result play_view_only_body(const Call& call) {
  auto v = play_view_only(call.state(), call.arg<std::uint64_t>("id"));
  if (!v) return commands::fail(v.error());
  return commands::ok(*v);
}

}  // namespace

std::vector<ConnRow> list_connections(state::AppState& st) {
  std::map<std::string, state::PeerProfile> profiles;
  {
    std::lock_guard lock(st.peer_profiles_mu);
    profiles = st.peer_profiles;
  }
  std::map<std::string, std::string> ids;
  {
    std::lock_guard lock(st.peer_ids_mu);
    ids = st.peer_ids;
  }
  std::vector<ConnRow> rows;
  std::lock_guard lock(st.connections_mu);
  for (const auto& [sid, c] : st.connections) {
    ConnRow row{.sid = sid, .peer = c.peer, .since_ms = c.since_ms, .mode = c.mode, .view_only = c.view_only};
    if (auto p = profiles.find(c.peer); p != profiles.end()) {
      row.name = p->second.name;
      row.avatar = p->second.avatar;
    }
    if (auto i = ids.find(c.peer); i != ids.end()) row.client_id = i->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<void, std::string> set_view_only(state::AppState& st, auth::preauth::Table& preauth, std::uint64_t sid,
                                               bool on) {
  std::uint64_t revision = 0;
  std::shared_ptr<quillory_base::rt::Notify> changed;
  {
    std::lock_guard lock(st.connections_mu);
    auto it = st.connections.find(sid);
    if (it == st.connections.end()) return std::unexpected(kNotConnected);
    (void)it->second.set_view_only(on);
    changed = it->second.changed;
    revision = it->second.revision;
  }
  // Woken also for an unchanged value; Notify never blocks.
  if (changed) changed->notify_one();
  {
    std::lock_guard lock(st.session_senders_mu);
    if (auto it = st.session_senders.find(sid); it != st.session_senders.end()) {
      quillory_core::service::wire::DataMsg policy = quillory_core::service::wire::data::SessionPolicy{.view_only = on, .revision = revision};
      (void)it->second.tx.try_send(std::move(policy));  // full or closed: the policy watch repeats it
    }
  }
  if (on) preauth.restrict(sid);
  if (st.audit_watch != nullptr) st.audit_watch->view_only(sid, on);  // the audit trail's note of the change
  return {};
}

std::expected<bool, std::string> play_view_only(state::AppState& st, std::uint64_t play_id) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(play_id);
  if (it == st.plays.end()) return std::unexpected(kNotConnected);
  return it->second.view_only;
}

void install_commands(commands::Dispatcher& d, auth::preauth::Table& preauth) {
  d.set_async("list_connections", list_body);
  d.set_async("set_view_only", [&preauth](Call c) { return set_view_only_body(preauth, std::move(c)); });
  d.set_sync("play_view_only", play_view_only_body);
}

}  // namespace quillory::connections
