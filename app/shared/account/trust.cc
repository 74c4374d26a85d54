#include "app/shared/account/trust.h"

#include <variant>

#include "app/shared/account/account.h"
#include "app/shared/account/api.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::account::trust {

namespace {

constexpr const char kLogTarget[] = "quillory::account";
quillory_base::log::Logger logger() { return quillory_base::log::get(kLogTarget); }

}  // namespace

Peer read_answer(const quillory_base::json::Value& answer) {
  if (!answer.is_object()) return {};
  auto trusted = answer.find("trusted");
  if (trusted == answer.end() || !trusted->is_boolean() || !trusted->get<bool>()) return {};
  auto kind = answer.find("kind");
  if (kind == answer.end() || !kind->is_string() || kind->get<std::string>() != "member")
    return Peer{.kind = Kind::Account};
  Peer member{.kind = Kind::Member, .view_only = true, .full = false};
  if (auto v = answer.find("view_only"); v != answer.end() && v->is_boolean()) member.view_only = v->get<bool>();
  if (auto f = answer.find("full"); f != answer.end() && f->is_boolean()) member.full = f->get<bool>();
  return member;
}

std::string to_string(const Peer& peer) {
  switch (peer.kind) {
    case Kind::Stranger:
      return "stranger";
    case Kind::Account:
      return "account";
    case Kind::Member:
      return std::string("member(view_only=") + (peer.view_only ? "true" : "false") +
             ", full=" + (peer.full ? "true" : "false") + ")";
  }
  return "stranger";
}

// ---- Cache ----

std::chrono::seconds Cache::age(const Entry& e) const {
  const auto d = clock_.now() - e.at;
  if (d.count() < 0) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

void Cache::for_session(const Secret& token) {
  std::lock_guard lock(mu_);
  if (token == session_) return;
  session_ = token;
  entries_.clear();
}

std::optional<Peer> Cache::fresh(const PeerKey& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || age(it->second) >= kFresh) return std::nullopt;
  return it->second.peer;
}

void Cache::store(const PeerKey& key, Peer peer) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [this](const auto& kv) { return age(kv.second) > kOfflineMax; });
  entries_.insert_or_assign(key, Entry{clock_.now(), peer});
}

Peer Cache::offline(const PeerKey& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || age(it->second) > kOfflineMax) return {};
  return it->second.peer;
}

// ---- check ----

boost::asio::awaitable<Peer> check(Account& a, PeerKey key, Cache& cache) {
  if (is_guest(a)) co_return Peer{};
  auto creds = credentials(a);
  if (!creds) co_return Peer{};
  cache.for_session(creds->token);
  if (auto known = cache.fresh(key)) co_return *known;

  const std::string path = "/v1/trust/" + quillory_base::text::hex_encode(key) + "?org=2";
  auto bounded = co_await rt::timeout(cache.clock(), kCallBound,
                                      api::call(http::Method::Get, creds->server, path, creds->token, std::nullopt));
  bool offline = !bounded;
  if (bounded && !*bounded) {
    const auto status = bounded->error().status();
    if (!status || *status >= 500) {
      offline = true;
    } else if (*status == 401) {
      auto now = credentials(a);
      if (now && now->token == creds->token) signed_out(a);
      co_return Peer{};
    } else {
      cache.for_session(creds->token);
      cache.store(key, Peer{});
      co_return Peer{};
    }
  }
  if (offline) {
    cache.for_session(creds->token);
    const Peer stand_in = cache.offline(key);
    logger()->info("account: the server did not answer the trust check peer={}", to_string(stand_in));
    co_return stand_in;
  }
  const Peer peer = read_answer(**bounded);
  cache.for_session(creds->token);
  cache.store(key, peer);
  co_return peer;
}

}  // namespace quillory::account::trust
