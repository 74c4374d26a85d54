#pragma once

// The connection error of the peer node: what registration, connect and send
// operations return, with the texts the user sees.
//
//   auto id = co_await node->register_node();
//   if (!id) log->warn("go_online: {}", connection::to_string(id.error()));
//   if (id.error().kind == connection::ConnErrorKind::RelayTimeout) …
//
// Thread-safety: plain values.

#include <cstdint>
#include <string>
#include <system_error>

namespace quillory_core::connection {

// In tag order.
enum class ConnErrorKind : std::uint8_t {
  NotRegistered = 0,
  RelayTimeout = 1,
  IncompatibleVersion = 2,
  TargetUnreachable = 3,  // device
  DirectFailed = 4,
  IdentityChanged = 5,    // device
  RelayAuthRequired = 6,  // password, totp
  RelayAuthFailed = 7,
  Downgrade = 8,  // device
  Io = 9,         // io
};

struct ConnError {
  ConnErrorKind kind = ConnErrorKind::Io;
  std::uint32_t device = 0;  // TargetUnreachable, IdentityChanged, Downgrade
  bool password = false;     // RelayAuthRequired: the relay wants a password we do not hold
  bool totp = false;         // RelayAuthRequired: … a two-factor code we do not hold
  std::error_code io;        // Io

  static ConnError of(ConnErrorKind k) {
    ConnError e;
    e.kind = k;
    return e;
  }
  static ConnError io_error(std::error_code ec) {
    ConnError e;
    e.io = ec;
    return e;
  }
  static ConnError with_device(ConnErrorKind k, std::uint32_t id) {
    ConnError e = of(k);
    e.device = id;
    return e;
  }
  static ConnError auth_required(bool password, bool totp) {
    ConnError e = of(ConnErrorKind::RelayAuthRequired);
    e.password = password;
    e.totp = totp;
    return e;
  }
  bool operator==(const ConnError&) const = default;
};

// The display text, e.g. "relay did not respond (is it reachable?)"; for Io
// the I/O error's own text.
std::string to_string(const ConnError& e);

}  // namespace quillory_core::connection
