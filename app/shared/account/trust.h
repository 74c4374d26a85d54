#pragma once

// Whether a connecting viewer's key belongs to a device the signed-in account
// trusts: as one of its own, or through one of its organisations. Answers
// are cached per key: used without asking for 60 s, and while the server
// cannot be reached for up to 86,399 s.
//
//   trust::Cache cache(rt::system_clock());   // the app's: its host environment's
//   auto peer = co_await account::trust::check(account, key, cache);
//   if (peer.kind == trust::Kind::Member && !peer.full) block_files();
//
// Tests keep their cache on a ManualClock.
//
// Thread-safety: every function may be called from any task; the cache's
// mutex is held only for its own short sections, never across the request.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/secret.h"
#include "base/json/json.h"
#include "base/rt/clock.h"

namespace quillory::account {
class Account;
}

namespace quillory::account::trust {

using PeerKey = std::array<std::uint8_t, 32>;

// Bound on the whole trust request.
inline constexpr std::chrono::seconds kCallBound{5};
// An answer younger than this is used without asking.
inline constexpr std::chrono::seconds kFresh{60};
// An answer of at most this age stands in while the server does not answer;
// older ones are dropped whenever an answer is stored.
inline constexpr std::chrono::seconds kOfflineMax{86399};

enum class Kind : std::uint8_t {
  Stranger,  // not trusted
  Account,   // trusted, but not as an organisation member
  Member,    // trusted as a member of an organisation of the account
};

struct Peer {
  Kind kind = Kind::Stranger;
  bool view_only = false;  // Member only: may watch, not control
  bool full = false;       // Member only: may also transfer files
  bool operator==(const Peer&) const = default;

  bool trusted() const { return kind != Kind::Stranger; }
};

// The answer of a successful trust call: Stranger unless "trusted" is the
// JSON value true; Account unless "kind" is the text "member"; else Member,
// with "view_only" when it is a boolean (else true) and "full" when it is a
// boolean (else false).
Peer read_answer(const quillory_base::json::Value& answer);

// "stranger", "account" or "member(view_only=…, full=…)", for the log.
std::string to_string(const Peer& peer);

// Answers per key under one session token. Ages are whole seconds of the
// clock's monotonic time.
class Cache {
 public:
  explicit Cache(quillory_base::rt::Clock& clock) : clock_(clock) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A token other than the cache's empties it and becomes its token.
  void for_session(const Secret& token);
  // The answer when it is at most 59 s old.
  std::optional<Peer> fresh(const PeerKey& key);
  // Drops answers 86,400 s old or more, then keeps `peer` for `key` as of now.
  void store(const PeerKey& key, Peer peer);
  // The answer when it is at most 86,399 s old, else Stranger.
  Peer offline(const PeerKey& key);

  quillory_base::rt::Clock& clock() { return clock_; }

 private:
  struct Entry {
    quillory_base::rt::Clock::time_point at;
    Peer peer;
  };
  std::chrono::seconds age(const Entry& e) const;  // mu_ held

  quillory_base::rt::Clock& clock_;
  std::mutex mu_;
  Secret session_;                   // guarded by mu_
  std::map<PeerKey, Entry> entries_;  // guarded by mu_
};

// Asks the account server about `key`; never fails. In guest mode and
// without a session: Stranger, no request. A fresh cached answer is used as
// it is. Otherwise GET "/v1/trust/<64 hex digits>?org=2" with the session
// token, bounded by kCallBound: a success or a refusal below 500 is stored
// and returned (a refusal as Stranger); a 401 ends the session when its
// token is still the current one and gives Stranger; no answer or a 500 and
// above gives the cached answer of the last 86,399 s (logged), else Stranger.
boost::asio::awaitable<Peer> check(Account& a, PeerKey key, Cache& cache);

}  // namespace quillory::account::trust
