#pragma once

// The service's own client of the account server: relay credentials for the
// machine and trust answers on connecting peers, signed with the machine
// identity and the enrolment's token.
//
//   auto access = co_await api::relay_key(machine->secret(), server, token);
//   if (!access && std::holds_alternative<host::ApiRemoved>(access.error())) machine->unenroll();
//   auto trust = co_await api::trusted(server, token, peer_key);
//
//   std::shared_ptr<host::AccountApi> account = api::http_account();   // the same, behind the interface
//
// Every call is one exchange (no retry, no cache); 401 is ApiRemoved, every
// other failure ApiFailed (with the HTTP status when an answer came).
// Thread-safety: all functions may run on any runtime, concurrently; the
// process's one HTTP client is built on first use.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "core/connection/key_proof.h"
#include "desktop_helper/unix/host/ctx.h"

namespace quillory_desktop_helper::unix::host::api {

// The purpose labels of the machine's key proofs (the one table of them).
using quillory_core::connection::kKvmPurpose;
using quillory_core::connection::kRelayKeyPurpose;

// Bounds on one account request: connecting (resolving, TCP, TLS), and the
// whole exchange up to the answer's last byte.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kRequestLimit{20};
// Answers are small JSON objects; a longer body is not read and counts as
// null, so a misbehaving server cannot make the root daemon hold megabytes.
inline constexpr std::size_t kMaxBody = 1024 * 1024;

// The process's one client: "Quillory-service/<version>", the system's trust
// roots, kConnectLimit, kMaxBody. Built on first use; when its TLS cannot
// be set up, every call fails with that text without trying again.
const http::Client& client();

// Why a plain http server beyond loopback is refused before anything is sent
// (the token and the proofs would cross a network in clear text); the
// failure reads "cannot reach the account server (<this>)".
using http::kHttpsRequired;

// `method` to `server` (every trailing "/" removed) + `path`, HTTPS with the
// server's certificate and name checked (http only to a loopback host). No
// redirect is followed and no proxy used; the token goes as a bearer
// credential that no log line shows. The body is the answer's JSON, null
// when empty, not JSON, cut short or above kMaxBody. Connecting is bounded by
// kConnectLimit and the whole exchange by kRequestLimit, both on `clock`: a
// server that stays silent fails with "cannot reach the account server
// (timed out)".
boost::asio::awaitable<std::expected<json::Value, ApiError>> call(
    http::Method method, std::string_view server, std::string_view path, std::optional<std::string> token,
    std::optional<json::Value> body, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// {"challenge": …, "mac": …}: the machine's proof over the server's
// challenge (GET /v1/proof/challenge, no token), made by
// quillory_core::account_proof::answer as the app makes its own. Fails with
// the call's error, or with the text of the answer's refusal ("no server key
// in the challenge", "an empty challenge", "a bad server key").
boost::asio::awaitable<std::expected<json::Value, ApiError>> proof(std::string_view server, std::string_view purpose,
                                                                   const Secret& secret);

boost::asio::awaitable<std::expected<RelayAccess, ApiError>> relay_key(const Secret& secret, std::string_view server,
                                                                       std::string_view token);

boost::asio::awaitable<std::expected<Trust, ApiError>> trusted(std::string_view server, std::string_view token,
                                                               const PeerKey& peer);

// The verdict of a trust answer; anything unexpected reads as TrustNo or
// TrustAccount, never an error.
Trust trust_of(const json::Value& answer);

// The account server over HTTP, as the unattended host's AccountApi.
std::shared_ptr<AccountApi> http_account();

}  // namespace quillory_desktop_helper::unix::host::api
