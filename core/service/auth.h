#pragma once

// The password step of the service channel: inside an established protocol-6
// session the viewer proves that it knows one of the host's secrets (one-time
// password, permanent password or session-link secret) with the CPace
// exchange of core/v6/cpace.h, and both ends then re-key the session with the
// exchange's key. These are the building blocks; which secrets a host
// accepts, racing against other admission paths, throttling and the final
// Ok / Denied belong to the callers.
//
//   // host
//   auto first = co_await rt::timeout(clock, 60s, auth::recv_first_auth(t));
//   if (auto* req = std::get_if<auth::PakeRequest>(&**first)) {
//     auto outcome = co_await auth::host_pake(t, *req, secret_for(req->kind), clock);
//     // Verified: send Ok (under the new keys)
//   }
//   // viewer
//   auto pake = co_await auth::send_pake_start(t, SecretKind::Otp, typed, "");
//   auto reply = co_await auth::recv_host_auth(t);
//   if (auto* r = std::get_if<auth::PakeReply>(&reply))
//     auto ok = co_await std::move(*pake).finish(r->yb, r->tag);   // true: verified, re-keyed
//
// Message sequence: viewer PakeStart (or Auth / PakeSkip first, then the
// host's NeedPassword / NeedSecret) → host PakeReply → viewer PakeConfirm,
// sealed with the old keys, after which the viewer re-keys → host checks the
// tag and re-keys → host's caller sends Ok, which opens only under the new
// keys. The host's old receive key stays valid for 5 seconds after its switch.
//
// Every operation runs inside the session's task; the Transport must outlive
// it. Only host_pake has a time-out of its own (15 s for the confirmation);
// callers bound the other receives.

#include <array>
#include <cstdint>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "core/service/message.h"
#include "core/service/transport.h"
#include "core/v6/cpace.h"
#include "core/v6/pake.h"

namespace quillory_core::service::auth {

using v6::SecretKind;
using Point = std::array<std::uint8_t, 32>;

// The size of the CPace shares Ya and Yb.
inline constexpr std::size_t kShareBytes = 32;
// How long the host waits for PakeConfirm after sending PakeReply: long
// enough for a slow viewer's CPace, short enough that a silent one does not
// hold an admission slot. Pings do not extend it.
inline constexpr std::chrono::seconds kConfirmWait{15};
// Length of the fallback password used when the host has no secret of the
// asked kind, so that the exchange still runs and fails only at the tag.
inline constexpr std::size_t kDecoySecretBytes = 32;

// A decoded PakeStart; exists only with a 32-byte ya.
struct PakeRequest {
  std::string link;
  Point ya{};
  SecretKind kind{};
  bool operator==(const PakeRequest&) const = default;
};

// The alternatives of FirstAuth, ClientAuth and HostAuth.
struct Auth {
  std::string text;
  bool operator==(const Auth&) const = default;
};
struct Skip {  // PakeSkip
  bool operator==(const Skip&) const = default;
};
struct Unexpected {
  bool operator==(const Unexpected&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Denied {
  bool operator==(const Denied&) const = default;
};
struct NeedPassword {
  bool operator==(const NeedPassword&) const = default;
};
struct NeedSecret {
  std::vector<SecretKind> kinds;
  bool operator==(const NeedSecret&) const = default;
};
// The host's share and its tag Tb (its length is checked by ClientPake::finish).
struct PakeReply {
  Point yb{};
  std::vector<std::uint8_t> tag;
  bool operator==(const PakeReply&) const = default;
};

// The viewer's first message as the host sees it.
using FirstAuth = std::variant<Auth, Skip, PakeRequest>;
// A later viewer message as the host sees it. Unexpected: any other message,
// or a PakeStart whose ya is not 32 bytes. Closed: the queue ended, the
// payload did not decode, or the viewer sent Bye.
using ClientAuth = std::variant<Auth, PakeRequest, Skip, Unexpected, Closed>;
// The host's message as the viewer sees it. Closed: the queue ended or the
// payload did not decode. Unexpected: any other message (Ping included), or a
// PakeReply whose yb is not 32 bytes.
using HostAuth = std::variant<Ok, Denied, NeedPassword, NeedSecret, PakeReply, Closed, Unexpected>;

enum class PakeOutcome : std::uint8_t {
  Verified,  // the confirmation matched and the session is re-keyed
  Failed,    // no match, no usable session keys, bad or missing confirmation, time-out
  Closed,    // the session ended, or sending the reply failed
};

// The password string of an exchange: "otp" normalises the typed text
// (white space and hyphens removed, lower-cased), "permanent" keeps it byte
// for byte, "link" hashes the link secret (64 lowercase hexadecimal digits).
std::string pake_secret(SecretKind kind, std::string_view text);

// ---- host ----

// Sends NeedPassword / NeedSecret{kinds}; the send result.
boost::asio::awaitable<SendResult> need_password(Transport& t);
boost::asio::awaitable<SendResult> need_secret(Transport& t, std::vector<SecretKind> kinds);

// The viewer's first message: Auth, PakeSkip or a PakeStart with a 32-byte
// ya. Nothing for an ended queue, an undecodable payload or anything else.
boost::asio::awaitable<std::optional<FirstAuth>> recv_first_auth(Transport& t);
// A later viewer message (see ClientAuth).
boost::asio::awaitable<ClientAuth> recv_client_auth(Transport& t);

// The request of a PakeStart; nothing when `ya` is not exactly 32 bytes.
std::optional<PakeRequest> pake_request(SecretKind kind, std::string link, std::span<const std::uint8_t> ya);

// Runs the host's side of the exchange for `request`. `secret` is the host's
// prepared secret of the asked kind (pake_secret), or none when it has no
// such secret: a random one is used then, so that the viewer cannot tell a
// missing secret from a wrong one. Returns Failed, with nothing sent, for a
// session without protocol-6 material (protocol 5, or already re-keyed) and
// for a low-order ya; Closed when sending PakeReply fails or the session
// ends; Failed when no PakeConfirm arrives within kConfirmWait of the reply
// on `clock` (Pings are ignored and do not extend it), when its tag does not
// match, or when any other or undecodable payload arrives; Verified after
// re-keying the session. `secret` is wiped before returning.
boost::asio::awaitable<PakeOutcome> host_pake(Transport& t, PakeRequest request, std::optional<std::string> secret,
                                              quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

// ---- viewer ----

// The viewer's exchange between PakeStart and PakeConfirm.
class ClientPake {
 public:
  ClientPake(ClientPake&&) noexcept = default;
  ClientPake& operator=(ClientPake&&) noexcept = default;

  // Checks the host's reply. Verified: sends PakeConfirm{Ta} sealed with the
  // old keys and re-keys in the same step, returns true. Not verified (a
  // low-order yb, or a tag that is not the expected 64 bytes): sends
  // PakeConfirm with an empty tag, keeps the keys, returns false. A send
  // error is returned as is.
  boost::asio::awaitable<std::expected<bool, ConnError>> finish(Point yb, std::vector<std::uint8_t> tag) &&;

 private:
  friend boost::asio::awaitable<std::expected<ClientPake, ConnError>> send_pake_start(Transport&, SecretKind,
                                                                                     std::string, std::string);
  ClientPake(Transport& t, v6::cpace::Initiator initiator) : transport_(&t), initiator_(std::move(initiator)) {}
  static boost::asio::awaitable<std::expected<bool, ConnError>> finish_exchange(
      ClientPake pake, Point yb, std::vector<std::uint8_t> tag);

  Transport* transport_;
  v6::cpace::Initiator initiator_;
};

// Starts the exchange: prepares `secret` for `kind`, binds `link` (empty for
// "otp" and "permanent") into the channel identifier and sends PakeStart.
// Refuses with ConnErrorKind::IncompatibleVersion, sending nothing, a session
// without protocol-6 material (protocol 5, or after a password step). A send
// error is returned as is. `secret` is wiped before returning.
boost::asio::awaitable<std::expected<ClientPake, ConnError>> send_pake_start(Transport& t, SecretKind kind,
                                                                            std::string secret, std::string link);

// Sends PakeSkip; the send result.
boost::asio::awaitable<SendResult> send_pake_skip(Transport& t);

// The next host message mapped by host_reply (an ended queue counts as an
// undecodable payload).
boost::asio::awaitable<HostAuth> recv_host_auth(Transport& t);
// The viewer's view of a decoded host message; nothing gives Closed.
HostAuth host_reply(std::optional<Message> m);

}  // namespace quillory_core::service::auth
