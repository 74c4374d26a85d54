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

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/net/http.h"
#include "core/connection/key_proof.h"
#include "desktop_helper/unix/host/ctx.h"

namespace quillory_desktop_helper::unix::host::api {

namespace json = quillory_base::json;
namespace http = quillory_base::net::http;

// The purpose labels of the machine's key proofs (the one table of them).
using quillory_core::connection::kKvmPurpose;
using quillory_core::connection::kRelayKeyPurpose;

// The process's client: "Quillory-service/<version>", 10 s to connect.
const http::Client& client();

// Refused before anything is sent: a plain http server beyond loopback (the
// token and the proofs would cross a network in clear text).
inline constexpr std::string_view kHttpsRequired = "the account server must use https";

// `method` to `server` (every trailing "/" removed) + `path`; the body is the
// answer's JSON, null when empty or not JSON. ApiFailed kHttpsRequired, with
// no request, for http:// beyond loopback.
boost::asio::awaitable<std::expected<json::Value, ApiError>> call(http::Method method, std::string_view server,
                                                                  std::string_view path,
                                                                  std::optional<std::string> token,
                                                                  std::optional<json::Value> body);

// {"challenge": …, "mac": …}: the machine's proof over the server's challenge.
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
