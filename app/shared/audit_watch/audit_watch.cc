#include "app/shared/audit_watch/audit_watch.h"

#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "app/shared/account/audit.h"
#include "app/shared/state/state.h"
#include "app/shell/gtk/shell.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::audit_watch {

namespace audit = account::audit;
using audit::Direction;

namespace {

Peer new_peer(std::string id, std::string name, bool game, rt::Clock::time_point since) {
  return Peer{.id = std::move(id), .name = std::move(name), .since = since, .game = game};
}

std::uint64_t millis_since(const Peer& p, rt::Clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - p.since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The display name AppState holds for `id`; empty without one.
std::string name_of_in(state::AppState* state, const std::string& id) {
  if (state == nullptr) return {};
  std::lock_guard lock(state->peer_profiles_mu);
  auto it = state->peer_profiles.find(id);
  if (it == state->peer_profiles.end() || !it->second.name) return {};
  return *it->second.name;
}

std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(text::truncate_scalars(s, n));
}

// ---- reading payloads: missing or mistyped members fall back

json::Value parse(const std::string& payload) {
  auto v = json::parse(payload);
  return v ? std::move(*v) : json::Value();
}

std::string text_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_of(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  return it != v.end() ? unsigned_of(*it) : std::nullopt;
}

// An unsigned decimal text, a leading "+" allowed.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

json::Value session_end_detail(std::string_view mode, std::uint32_t skipped) {
  json::Value d = {{"mode", mode}};
  if (skipped != 0) d["fs_skipped"] = skipped;
  return d;
}

}  // namespace

struct Watch::Inside {
  static rt::Clock::time_point now(Watch& w) {
    std::lock_guard lock(w.mu_);
    return w.clock_->now();
  }

  // The (name, id) of a hosted session, else the payload's peer and its name.
  static std::pair<std::string, std::string> hosted_or_payload(Watch& w, std::optional<std::uint64_t> sid,
                                                               const std::string& peer) {
    if (sid) {
      if (auto booked = w.host_peer(*sid)) return *booked;
    }
    return {w.name_of(peer), peer};
  }

  // Records a privacy change of a booked session when it is worth one.
  static void privacy_rule(Watch& w, std::map<std::uint64_t, Peer> Watch::*side, std::uint64_t key, bool on,
                           Direction direction) {
    std::pair<std::string, std::string> who;
    {
      std::lock_guard lock(w.mu_);
      auto it = (w.*side).find(key);
      if (it == (w.*side).end()) return;
      const auto old = std::exchange(it->second.privacy, on);
      const bool worth = on ? old != true : old == true;
      if (!worth) return;
      who = {it->second.name, it->second.id};
    }
    w.queue_.record(audit::Event{.kind = on ? "privacy_on" : "privacy_off",
                                 .peer_name = who.first,
                                 .peer_id = who.second,
                                 .direction = direction});
  }

  // ---- the listeners

  static void session_connected(Watch& w, std::uint64_t sid, const std::string& peer) {
    state::AppState* const state = w.state_;
    const std::string name = name_of_in(state, peer);
    w.queue_.record(audit::Event{
        .kind = "session_start", .peer_name = name, .peer_id = peer, .direction = Direction::In});
    const auto since = now(w);
    std::lock_guard lock(w.mu_);
    w.hosted_.insert_or_assign(sid, new_peer(peer, name, false, since));
  }

  static void session_stream(Watch& w, std::uint64_t sid) {
    state::AppState* const state = w.state_;
    std::optional<bool> game;
    if (state != nullptr) {
      std::lock_guard lock(state->connections_mu);
      if (auto it = state->connections.find(sid); it != state->connections.end()) {
        game = it->second.mode == state::ConnMode::Game;
      }
    }
    std::lock_guard lock(w.mu_);
    auto it = w.hosted_.find(sid);
    if (it == w.hosted_.end()) return;
    if (game) it->second.game = *game;
    if (it->second.name.empty()) it->second.name = name_of_in(w.state_, it->second.id);
  }

  static void session_restart(Watch& w, std::uint64_t sid, const std::string& peer,
                              const std::string& detail) {
    const auto [name, id] = hosted_or_payload(w, sid, peer);
    const std::string error = first_chars(detail, kRestartErrorChars);
    w.queue_.record(
        audit::Event{.kind = "restart", .peer_name = name, .peer_id = id, .direction = Direction::In}.detail(
            {{"ok", error.empty()}, {"error", error}}));
  }

  static void session_disconnected(Watch& w, std::uint64_t sid) {
    std::optional<Peer> gone;
    rt::Clock::time_point at;
    {
      std::lock_guard lock(w.mu_);
      auto node = w.hosted_.extract(sid);
      if (node.empty()) return;
      gone = std::move(node.mapped());
      if (gone->name.empty()) gone->name = name_of_in(w.state_, gone->id);
      at = w.clock_->now();
    }
    w.queue_.record(audit::Event{.kind = "session_end",
                                 .peer_name = gone->name,
                                 .peer_id = gone->id,
                                 .direction = Direction::In,
                                 .duration_ms = millis_since(*gone, at)}
                        .detail(session_end_detail(gone->mode(), gone->fs_skipped)));
  }

  static void on_session(Watch& w, const json::Value& p) {
    const auto sid = unsigned_of(p, "sid");
    if (!sid || *sid == 0) return;
    const std::string kind = text_of(p, "kind");
    if (kind == "connected") {
      session_connected(w, *sid, text_of(p, "peer"));
    } else if (kind == "stream") {
      session_stream(w, *sid);
    } else if (kind == "restart") {
      session_restart(w, *sid, text_of(p, "peer"), text_of(p, "detail"));
    } else if (kind == "disconnected") {
      session_disconnected(w, *sid);
    }
  }

  static void on_fs_access(Watch& w, const json::Value& p) {
    const std::uint64_t sid = unsigned_of(p, "sid").value_or(0);
    std::pair<std::string, std::string> who;
    std::uint32_t skipped = 0;
    {
      std::lock_guard lock(w.mu_);
      if (auto it = w.hosted_.find(sid); it != w.hosted_.end()) {
        Peer& peer = it->second;
        const auto t = w.clock_->now();
        if (!peer.fs_window || t - *peer.fs_window >= kFsWindow) {
          peer.fs_window = t;
          peer.fs_count = 1;
        } else if (peer.fs_count < kFsPerWindow) {
          ++peer.fs_count;
        } else {
          ++peer.fs_skipped;
          return;
        }
        skipped = std::exchange(peer.fs_skipped, 0);
        who = {peer.name, peer.id};
      }
    }
    const std::string kind = text_of(p, "kind");
    const std::string_view op = kind == "list" ? "list" : kind == "denied" ? "denied" : "get";
    json::Value detail = {{"op", op}, {"path", text_of(p, "path")}};
    if (skipped != 0) detail["skipped"] = skipped;
    w.queue_.record(audit::Event{
        .kind = "fs_access", .peer_name = who.first, .peer_id = who.second, .direction = Direction::In}
                        .detail(std::move(detail)));
  }

  static void on_file_recv(Watch& w, const json::Value& p) {
    if (!p.is_object() || p.value("ok", json::Value()) != json::Value(true)) return;
    const std::string peer = text_of(p, "peer");
    json::Value detail = {{"name", first_chars(text_of(p, "name"), kFileNameChars)},
                          {"size", unsigned_of(p, "bytes").value_or(0)}};
    std::optional<std::pair<std::string, std::string>> who;
    Direction direction = Direction::In;
    state::AppState* const state = w.state_;
    {
      std::lock_guard lock(w.mu_);
      if (auto play = decimal(peer)) {
        if (auto it = w.viewed_.find(*play); it != w.viewed_.end()) {
          who = {it->second.name, it->second.id};
          direction = Direction::Out;
        }
      }
      if (!who) {
        for (const auto& [sid, hosted] : w.hosted_) {
          if (hosted.id == peer) {
            who = {hosted.name, hosted.id};
            break;
          }
        }
      }
    }
    if (!who) who = {name_of_in(state, peer), peer};
    w.queue_.record(audit::Event{
        .kind = "file_received", .peer_name = who->first, .peer_id = who->second, .direction = direction}
                        .detail(std::move(detail)));
  }

  static void on_peer_name(Watch& w, const json::Value& p) {
    if (!p.is_array() || p.size() < 2 || !p[0].is_string() || !p[1].is_string()) return;
    const auto play = decimal(p[0].get_ref<const std::string&>());
    if (!play) return;
    std::lock_guard lock(w.mu_);
    if (auto it = w.viewed_.find(*play); it != w.viewed_.end()) {
      it->second.name = first_chars(p[1].get_ref<const std::string&>(), kViewedNameChars);
    }
  }

  static void on_play_privacy(Watch& w, const json::Value& p) {
    if (!p.is_array() || p.size() < 2 || !p[1].is_boolean()) return;
    const auto play = unsigned_of(p[0]);
    if (!play) return;
    privacy_rule(w, &Watch::viewed_, *play, p[1].get<bool>(), Direction::Out);
  }

  static void on_terminal_access(Watch& w, const json::Value& p) {
    const std::string kind = text_of(p, "kind");
    if (kind != "open" && kind != "close") return;
    const auto [name, id] = hosted_or_payload(w, unsigned_of(p, "sid").value_or(0), text_of(p, "peer"));
    json::Value detail = {{"term", unsigned_of(p, "term").value_or(0)}};
    if (kind == "close") detail["reason"] = first_chars(text_of(p, "reason"), kTerminalReasonChars);
    w.queue_.record(audit::Event{.kind = kind == "open" ? "terminal_open" : "terminal_close",
                                 .peer_name = name,
                                 .peer_id = id,
                                 .direction = Direction::In}
                        .detail(std::move(detail)));
  }

  static void on_play_ended(Watch& w, const json::Value& p) {
    if (auto play = unsigned_of(p)) w.play_ended(*play, false);
  }
};

void Watch::listen(shell::App& app) {
  for (std::string_view name : kEvents) {
    app.listen(std::string(name), [this, name](const std::string& payload) { on_event(name, payload); });
  }
}

void Watch::use_clock(rt::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

void Watch::on_event(std::string_view name, const std::string& payload) {
  const json::Value p = parse(payload);
  if (name == "session") {
    Inside::on_session(*this, p);
  } else if (name == "fs-access") {
    Inside::on_fs_access(*this, p);
  } else if (name == "file-recv") {
    Inside::on_file_recv(*this, p);
  } else if (name == "peer-name") {
    Inside::on_peer_name(*this, p);
  } else if (name == "play-privacy") {
    Inside::on_play_privacy(*this, p);
  } else if (name == "terminal-access") {
    Inside::on_terminal_access(*this, p);
  } else if (name == "play-ended") {
    Inside::on_play_ended(*this, p);
  }
}

void Watch::play_started(std::uint64_t play_id, std::string_view target, bool game) {
  const std::string id(text::trim(target));
  queue_.record(audit::Event{.kind = "session_start", .peer_id = id, .direction = Direction::Out}.detail(
      {{"mode", game ? "game" : "remote"}}));
  const auto since = Inside::now(*this);
  std::lock_guard lock(mu_);
  viewed_.insert_or_assign(play_id, new_peer(id, "", game, since));
}

void Watch::set_play_end_hook(std::function<void(std::uint64_t play_id)> hook) {
  std::lock_guard lock(mu_);
  on_play_end_ = std::move(hook);
}

void Watch::play_ended(std::uint64_t play_id, bool exiting) {
  // What ends with the play, however it ends and whether it was booked.
  std::function<void(std::uint64_t)> on_end;
  {
    std::lock_guard lock(mu_);
    on_end = on_play_end_;
  }
  if (on_end) on_end(play_id);

  std::optional<Peer> gone;
  rt::Clock::time_point at;
  {
    std::lock_guard lock(mu_);
    auto node = viewed_.extract(play_id);
    if (node.empty()) return;
    gone = std::move(node.mapped());
    at = clock_->now();
  }
  json::Value detail = {{"mode", gone->mode()}};
  if (exiting) detail["app_exit"] = true;
  queue_.record(audit::Event{.kind = "session_end",
                             .peer_name = gone->name,
                             .peer_id = gone->id,
                             .direction = Direction::Out,
                             .duration_ms = millis_since(*gone, at)}
                    .detail(std::move(detail)));
}

void Watch::file_sent(std::uint64_t play_id, std::string_view name, std::optional<std::uint64_t> size) {
  const auto who = client_peer(play_id).value_or(std::pair<std::string, std::string>{});
  json::Value detail = {{"name", first_chars(name, kFileNameChars)}};
  if (size) detail["size"] = *size;
  queue_.record(audit::Event{
      .kind = "file_sent", .peer_name = who.first, .peer_id = who.second, .direction = Direction::Out}
                    .detail(std::move(detail)));
}

void Watch::view_only(std::uint64_t sid, bool on) {
  std::pair<std::string, std::string> who;
  {
    std::lock_guard lock(mu_);
    auto it = hosted_.find(sid);
    if (it == hosted_.end() || it->second.view_only == on) return;
    it->second.view_only = on;
    who = {it->second.name, it->second.id};
  }
  queue_.record(audit::Event{
      .kind = "view_only", .peer_name = who.first, .peer_id = who.second, .direction = Direction::In}
                    .detail({{"on", on}}));
}

void Watch::host_privacy(std::uint64_t sid, bool on) {
  Inside::privacy_rule(*this, &Watch::hosted_, sid, on, Direction::In);
}

std::optional<std::pair<std::string, std::string>> Watch::host_peer(std::uint64_t sid) {
  std::lock_guard lock(mu_);
  auto it = hosted_.find(sid);
  if (it == hosted_.end()) return std::nullopt;
  return std::pair{it->second.name, it->second.id};
}

std::string Watch::name_of(const std::string& id) { return name_of_in(state_, id); }

std::optional<std::pair<std::string, std::string>> Watch::client_peer(std::uint64_t play_id) {
  std::lock_guard lock(mu_);
  auto it = viewed_.find(play_id);
  if (it == viewed_.end()) return std::nullopt;
  return std::pair{it->second.name, it->second.id};
}

void Watch::app_exit() {
  std::map<std::uint64_t, Peer> hosted;
  std::vector<std::uint64_t> plays;
  rt::Clock::time_point at;
  {
    std::lock_guard lock(mu_);
    hosted.swap(hosted_);
    for (const auto& [play, peer] : viewed_) plays.push_back(play);
    at = clock_->now();
  }
  for (const auto& [sid, peer] : hosted) {
    json::Value detail = session_end_detail(peer.mode(), peer.fs_skipped);
    detail["app_exit"] = true;
    queue_.record(audit::Event{.kind = "session_end",
                               .peer_name = peer.name,
                               .peer_id = peer.id,
                               .direction = Direction::In,
                               .duration_ms = millis_since(peer, at)}
                      .detail(std::move(detail)));
  }
  for (auto play : plays) play_ended(play, true);
  queue_.save_if_dirty();
}

}  // namespace quillory::audit_watch
