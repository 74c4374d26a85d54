#pragma once

// What one life of the unattended host shares between its tasks: the online
// loop (run.h) builds a Ctx once the node is bound, and the accept loop hands
// a reference to every session task (session.h).
//
//   auto ctx = std::make_shared<host::Ctx>(server, token, machine, backend, api, clock);
//   rt::spawn(ex, host::serve_session(ctx, std::move(incoming)), "host-session");
//
// The account server is reached through AccountApi: the online loop asks it
// for relay credentials, the session service asks whether a viewer's key
// belongs to the account. testing/host_account_api.h has a scripted one.
//
// Thread-safety: a Ctx is read-only after construction except its trust cache
// (own mutex) and its pending counter (atomic); share it by shared_ptr.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "desktop_helper/unix/host/backend.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::unix::host {

using PeerKey = std::array<std::uint8_t, 32>;

// The account's verdict on a peer key.
struct TrustNo {
  bool operator==(const TrustNo&) const = default;
};
struct TrustAccount {
  bool operator==(const TrustAccount&) const = default;
};
struct TrustMember {
  bool view_only = false;
  bool operator==(const TrustMember&) const = default;
};
using Trust = std::variant<TrustNo, TrustAccount, TrustMember>;

// "no", "account", "member" or "member (view only)", for log lines.
std::string trust_text(const Trust& trust);

// The error of every account call. Removed: the server answered 401 (the
// account no longer knows this machine). Failed: anything else; `status` is
// the HTTP status when an answer came, absent when none came.
struct ApiRemoved {
  bool operator==(const ApiRemoved&) const = default;
};
struct ApiFailed {
  std::string text;
  std::optional<int> status{};
  bool operator==(const ApiFailed&) const = default;
};
using ApiError = std::variant<ApiRemoved, ApiFailed>;

// "the account does not know this machine" or the failure's text.
std::string error_text(const ApiError& error);

// The machine's relay credentials.
struct RelayAccess {
  std::string address;
  std::string key;
  std::optional<std::array<std::uint8_t, 32>> server_key{};
  bool operator==(const RelayAccess&) const = default;
};

// The account server as the unattended host uses it. Calls run on the host's
// runtime and are bounded by the client's own time-outs.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  virtual boost::asio::awaitable<std::expected<RelayAccess, ApiError>> relay_key(const Secret& secret,
                                                                                 const std::string& server,
                                                                                 const std::string& token) = 0;
  virtual boost::asio::awaitable<std::expected<Trust, ApiError>> trusted(const std::string& server,
                                                                         const std::string& token,
                                                                         const PeerKey& peer) = 0;
};

// Positive trust answers by peer key, each usable for a day after it was
// stored. Never shrinks; one mutex.
class TrustCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{86400};

  explicit TrustCache(quillory_base::rt::Clock& clock = quillory_base::rt::system_clock()) : clock_(clock) {}

  // The stored answer while younger than a day, else TrustNo.
  Trust recent(const PeerKey& peer) const;
  // Stores (answer, now); a TrustNo is not stored.
  void remember(const PeerKey& peer, const Trust& trust);

 private:
  quillory_base::rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<PeerKey, std::pair<Trust, quillory_base::rt::Clock::time_point>> entries_;
};

struct Ctx {
  Ctx(std::string server, std::string token, std::shared_ptr<Machine> machine, std::shared_ptr<Backend> backend,
      std::shared_ptr<AccountApi> api, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock())
      : server(std::move(server)), token(std::move(token)), machine(std::move(machine)), backend(std::move(backend)),
        api(std::move(api)), clock(clock), trust(clock) {}

  std::string server;  // the account server address of the enrolment
  std::string token;   // the machine token of the enrolment
  std::shared_ptr<Machine> machine;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<AccountApi> api;
  quillory_base::rt::Clock& clock;
  TrustCache trust;
  // Sessions that have started but are not yet admitted or refused.
  std::atomic<std::size_t> pending{0};
  // The sessions' stream and input threads; each ends once its session's
  // channels close. The life's end joins them (run), else the last holder.
  quillory_base::rt::ThreadSet threads;
};

}  // namespace quillory_desktop_helper::unix::host
