#pragma once

// Whether a connecting viewer's key belongs to a device the signed-in account
// trusts: as one of its own, or through one of its organisations.
//
//   auto peer = co_await env.trust_check(key);
//   if (peer.kind == trust::Kind::Member && !peer.full) block_files();
//
// read_answer classifies the server's JSON answer; check (with the account
// call path) asks the server.
//
// Thread-safety: plain values and pure functions.

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"

namespace quillory::account::trust {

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

// Asks the account server about `key`; never fails. In guest mode and
// without an account session: Stranger, with no request.
boost::asio::awaitable<Peer> check(std::array<std::uint8_t, 32> key);

// "stranger", "account" or "member(view_only=…, full=…)", for the log.
std::string to_string(const Peer& peer);

}  // namespace quillory::account::trust
