#include "app/shared/account/tunnel_sync.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/shared/account/internal/lent_tables.h"
#include "app/shared/account/machine_access.h"
#include "app/shared/i18n/i18n.h"
#include "app/shared/machine/service.h"
#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "desktop_helper/unix/client.h"

namespace quillory::account::tunnels {

namespace client = quillory_desktop_helper::unix::client;
using quillory_desktop_helper::protocol::kMaxTunnelTargets;
using quillory_desktop_helper::protocol::TunnelTarget;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::tunnels"); }

bool belongs(const Local& record, std::string_view user) { return record.user.empty() || record.user == user; }

CmdError bad_target(std::string detail) {
  CmdError e;
  e.status = kBadTargetStatus;
  e.detail = std::move(detail);
  e.error = std::string(kBadTargetCode);
  return e;
}

CmdError service_full() {
  CmdError e;
  e.status = kServiceFullStatus;
  e.detail = service_full_text();
  e.error = std::string(kServiceFullCode);
  return e;
}

// The service carries the tunnels (its flag is on) and one more enabled
// target of the signed-in user would be more than it takes. `id` names the
// record that a change would enable; none: a new record.
bool over_service_limit(Account& a, const std::optional<std::string>& id) {
  const auto user = user_id(a);
  return with_state(a, [&](const TunnelState& st) {
    if (!st.service || !user) return false;
    if (id) {
      auto it =
          std::find_if(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) { return r.id == *id; });
      if (it == st.tunnels.end() || it->enabled || !belongs(*it, *user)) return false;
    }
    return service_targets(st, user).size() >= kMaxTunnelTargets;
  });
}

// The body of tunnel_add and tunnel_edit: never the local target itself.
json::Value tunnel_body(std::string_view label, const Target& target, bool rewrite_host,
                        const std::optional<std::string>& name) {
  json::Value body = json::Value::object();
  body["label"] = clean_label(label);
  if (auto header = host_header(target, rewrite_host)) {
    body["host_header"] = *header;
  } else {
    body["host_header"] = nullptr;
  }
  if (auto chosen = chosen_name(name)) body["name"] = *chosen;
  return body;
}

bool same_records(const std::vector<Local>& a, const std::vector<Local>& b) { return a == b; }

// The service object of the list object: read from the service, never failing.
boost::asio::awaitable<json::Value> service_view(machine::Service& service, bool on) {
  bool available = false;
  bool online = false;
  if (client::available()) {
    auto read_info = [] { return client::machine_info(); };
    auto asking = service_call(std::move(read_info));
    auto info = co_await std::move(asking);
    if (info) {
      available = service.held();
      online = info->tunnels_online;
    }
  }
  co_return json::Value{{"available", available}, {"on", on}, {"online", online}};
}

// ---- the hand-off to the service

using account::internal::Pushes;

// Clears the worker mark however the worker ends (also when cancelled).
struct WorkerMark {
  Pushes& pushes;
  ~WorkerMark() {
    std::lock_guard lock(pushes.mu);
    pushes.worker = false;
  }
};

// The worker holds the lending's hand-off until it ends.
boost::asio::awaitable<void> push_worker(std::shared_ptr<Pushes> pushes) {
  WorkerMark mark{*pushes};
  for (;;) {
    std::optional<std::vector<TunnelTarget>> list;
    {
      std::lock_guard lock(pushes->mu);
      list = std::exchange(pushes->newest, std::nullopt);
      if (!list) {
        pushes->worker = false;
        co_return;
      }
    }
    auto hand = [targets = std::move(*list)]() mutable { return client::set_tunnels(std::move(targets)); };
    auto handing = service_call(std::move(hand));
    auto handed = co_await std::move(handing);
    if (!handed) logger()->warn("tunnels: the service did not take the targets (error: {})", handed.error().detail);
  }
}

}  // namespace

std::string tunnel_path(std::string_view id) { return std::string(kListPath) + "/" + http::path_segment(id); }

std::string service_full_text() {
  return "The Quillory service keeps at most " + std::to_string(kMaxTunnelTargets) +
         " tunnels of this computer on when Quillory is closed. Turn another tunnel off first, or turn off "
         "\"Keep the tunnels on when Quillory is closed\".";
}

std::vector<TunnelTarget> for_service(std::vector<TunnelTarget> targets) {
  if (targets.size() > kMaxTunnelTargets) targets.resize(kMaxTunnelTargets);
  return targets;
}

json::Value list_object(const json::Value& answer, const std::vector<Local>& records, std::string_view user) {
  const bool is_object = answer.is_object();
  auto member = [&](std::string_view key) -> json::Value {
    if (!is_object) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() ? *it : json::Value();
  };
  const json::Value available = member("available");
  const json::Value max = member("max_per_device");
  json::Value tunnels = json::Value::array();
  if (const json::Value server = member("tunnels"); server.is_array()) {
    for (json::Value t : server) {
      if (t.is_object()) {
        json::Value target = nullptr;
        auto id = t.find("id");
        if (id != t.end() && id->is_string()) {
          for (const auto& r : records) {
            if (r.id == id->get<std::string>() && belongs(r, user)) {
              target = r.target().url();
              break;
            }
          }
        }
        t["target"] = std::move(target);
      }
      tunnels.push_back(std::move(t));
    }
  }
  json::Value out = json::Value::object();
  out["available"] = available.is_boolean() && available.get<bool>();
  out["domain"] = member("domain");
  out["max"] = max.is_number_unsigned() ? max : json::Value(kDefaultMax);
  out["usage"] = member("usage");
  out["tunnels"] = std::move(tunnels);
  return out;
}

boost::asio::awaitable<Outcome> sync(Account& a, state::AppState& app) {
  // The account's list.
  auto asking = authed(a, http::Method::Get, std::string(kListPath), std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string user = user_id(a).value_or("");
  const bool available = answer->is_object() && answer->value("available", json::Value()).is_boolean() &&
                         (*answer)["available"].get<bool>();
  std::vector<json::Value> server;
  if (answer->is_object()) {
    if (auto it = answer->find("tunnels"); it != answer->end() && it->is_array()) server.assign(it->begin(), it->end());
  }

  // The local records follow it, in one step.
  json::Value list = with_state(a, [&](TunnelState& st) {
    st.unavailable = !available;
    const std::vector<Local> before = st.tunnels;
    std::erase_if(st.tunnels, [&](Local& r) { return !reconcile(r, user, server); });
    if (!same_records(before, st.tunnels)) save_state(a, st);
    return list_object(*answer, st.tunnels, user);
  });

  // The socket as the records now say, then the views of socket and service.
  ensure_socket(a);
  const auto [socket, on] =
      with_state(a, [](const TunnelState& st) { return std::pair(st.socket, st.service); });
  list["socket"] = std::string(to_text(socket));
  auto viewing = service_view(app.machine, on);
  list["service"] = co_await std::move(viewing);
  co_return list;
}

void sync_later(Account& a) {
  a.start_background("tunnels-sync", [](AppHandle app) -> boost::asio::awaitable<void> {
    assert(app.account != nullptr);
    Account& a = *app.account;
    const auto user = user_id(a);
    if (!user) co_return;
    const bool mine = with_state(a, [&](const TunnelState& st) {
      return std::any_of(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) { return belongs(r, *user); });
    });
    if (!mine) co_return;
    auto syncing = sync(a, *app.state);
    auto synced = co_await std::move(syncing);
    if (synced) {
      emit_changed(a);
    } else {
      logger()->info("tunnels: no list from the server (error: {})", synced.error().detail);
    }
  });
}

boost::asio::awaitable<Outcome> tunnels_list(Account& a, state::AppState& app) {
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

boost::asio::awaitable<Outcome> tunnel_add(Account& a, state::AppState& app, std::string label,
                                           std::string target_text, bool rewrite_host,
                                           std::optional<std::string> name) {
  auto target = Target::parse(target_text);
  if (!target) co_return std::unexpected(bad_target(std::move(target.error())));
  if (over_service_limit(a, std::nullopt)) co_return std::unexpected(service_full());
  json::Value body = tunnel_body(label, *target, rewrite_host, name);
  const std::string user = user_id(a).value_or("");
  auto asking = authed(a, http::Method::Post, std::string(kListPath), std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());

  // The new tunnel's id.
  std::optional<std::string> id;
  if (answer->is_object()) {
    if (auto t = answer->find("tunnel"); t != answer->end() && t->is_object()) {
      if (auto i = t->find("id"); i != t->end() && i->is_string()) id = i->get<std::string>();
    }
  }
  if (!id) co_return std::unexpected(CmdError::local(std::string(kNoTunnelText)));

  with_state(a, [&](TunnelState& st) {
    std::erase_if(st.tunnels, [&](const Local& r) { return r.id == *id; });
    st.tunnels.push_back({.id = *id, .host = target->host, .port = target->port, .tls = target->tls,
                          .enabled = true, .user = user});
    save_state(a, st);
  });
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

boost::asio::awaitable<Outcome> tunnel_edit(Account& a, state::AppState& app, std::string id,
                                            std::string label, std::string target_text, bool rewrite_host,
                                            std::optional<std::string> name) {
  auto target = Target::parse(target_text);
  if (!target) co_return std::unexpected(bad_target(std::move(target.error())));
  json::Value body = tunnel_body(label, *target, rewrite_host, name);
  const std::string user = user_id(a).value_or("");
  auto asking = authed(a, http::Method::Patch, tunnel_path(id), std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());

  with_state(a, [&](TunnelState& st) {
    auto it = std::find_if(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) { return r.id == id; });
    if (it != st.tunnels.end()) {
      it->host = target->host;
      it->port = target->port;
      it->tls = target->tls;
      it->user = user;
    } else {
      st.tunnels.push_back({.id = id, .host = target->host, .port = target->port, .tls = target->tls,
                            .enabled = false, .user = user});
    }
    save_state(a, st);
  });
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

boost::asio::awaitable<Outcome> tunnel_remove(Account& a, state::AppState& app, std::string id) {
  // The local record goes first, whatever the server answers.
  with_state(a, [&](TunnelState& st) {
    if (std::erase_if(st.tunnels, [&](const Local& r) { return r.id == id; }) > 0) save_state(a, st);
  });
  auto asking = authed(a, http::Method::Delete, tunnel_path(id), std::nullopt);
  auto answer = co_await std::move(asking);
  // A tunnel the server no longer knows is gone already.
  if (!answer && answer.error().status != 404) co_return std::unexpected(answer.error());
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

boost::asio::awaitable<Outcome> tunnel_set_enabled(Account& a, state::AppState& app, std::string id,
                                                   bool enabled) {
  if (enabled && over_service_limit(a, id)) co_return std::unexpected(service_full());
  // Off takes effect here first, so that a refused request still leaves it off.
  if (!enabled) {
    with_state(a, [&](TunnelState& st) {
      auto it = std::find_if(st.tunnels.begin(), st.tunnels.end(), [&](const Local& r) { return r.id == id; });
      if (it == st.tunnels.end()) return;
      it->enabled = false;
      save_state(a, st);
    });
  }
  auto asking = authed(a, http::Method::Patch, tunnel_path(id), json::Value{{"enabled", enabled}});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

boost::asio::awaitable<Outcome> tunnel_log(Account& a, std::string id) {
  auto asking = authed(a, http::Method::Get, tunnel_path(id) + "/log", std::nullopt);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> tunnels_service_set(Account& a, state::AppState& app, bool on) {
  if (!client::available()) co_return std::unexpected(CmdError::local(std::string(i18n::t("tunnel.noService"))));
  const auto user = user_id(a);
  // More than the service takes: refused before anything is asked of it.
  const std::size_t enabled =
      with_state(a, [&](const TunnelState& st) { return service_targets(st, user).size(); });
  if (on && enabled > kMaxTunnelTargets) co_return std::unexpected(service_full());
  auto read_info = [] { return client::machine_info(); };
  auto asking = service_call(std::move(read_info));
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(info.error());

  if (on) {
    // Enrolled first, then the targets of this moment.
    if (!info->enrolled) {
      auto enrolling = enroll_machine(a, app, /*host=*/false);
      auto enrolled = co_await std::move(enrolling);
      if (!enrolled) co_return std::unexpected(enrolled.error());
    }
    auto targets =
        with_state(a, [&](const TunnelState& st) { return for_service(service_targets(st, user)); });
    auto hand = [targets = std::move(targets)]() mutable { return client::set_tunnels(std::move(targets)); };
    auto handing = service_call(std::move(hand));
    auto handed = co_await std::move(handing);
    if (!handed) co_return std::unexpected(handed.error());
  } else {
    // The list cleared, then the enrolment ended unless the service hosts unattended.
    auto clear_list = [] { return client::set_tunnels({}); };
    auto clearing = service_call(std::move(clear_list));
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::unexpected(cleared.error());
    if (info->enrolled && !info->host) {
      auto ending = end_machine(a, app);
      auto ended = co_await std::move(ending);
      if (!ended) co_return std::unexpected(ended.error());
    }
  }

  with_state(a, [&](TunnelState& st) {
    st.service = on;
    if (auto saved = save(file_path(), st.tunnels, st.service); !saved) {
      logger()->warn("tunnels: cannot write tunnels.json (error: {})", saved.error().message());
    }
  });
  logger()->info("tunnels: the root service setting (on: {})", on);
  auto syncing = sync(a, app);
  co_return co_await std::move(syncing);
}

void push_service(Account& a, std::vector<TunnelTarget> targets) {
  if (targets.size() > kMaxTunnelTargets) {
    logger()->warn("tunnels: the service takes the first targets only (enabled: {}, taken: {})",
                   targets.size(), kMaxTunnelTargets);
  }
  targets = for_service(std::move(targets));
  // Without a lent app no worker runs: nothing is kept for one.
  auto tables = a.lent_tables();
  if (!tables) return;
  std::shared_ptr<Pushes> pushes(tables, &tables->pushes);
  bool start = false;
  {
    std::lock_guard lock(pushes->mu);
    pushes->newest = std::move(targets);
    start = !std::exchange(pushes->worker, true);
  }
  if (!start) return;
  a.start_background("tunnels-service", [pushes](AppHandle) { return push_worker(pushes); });
  // The app was taken back meanwhile: no worker runs, the mark goes again.
  if (!a.attached()) {
    std::lock_guard lock(pushes->mu);
    pushes->worker = false;
  }
}

}  // namespace quillory::account::tunnels
