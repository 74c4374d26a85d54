#include "core/connection/error.h"

#include <fmt/format.h>

namespace quillory_core::connection {

std::string to_string(const ConnError& e) {
  switch (e.kind) {
    case ConnErrorKind::NotRegistered:
      return "not registered with a relay yet";
    case ConnErrorKind::RelayTimeout:
      return "relay did not respond (is it reachable?)";
    case ConnErrorKind::IncompatibleVersion:
      return "incompatible protocol version — update both ends to the same release";
    case ConnErrorKind::TargetUnreachable:
      return fmt::format("target {} could not be reached via the relay", e.device);
    case ConnErrorKind::DirectFailed:
      return "direct P2P connection failed and relay fallback is disabled";
    case ConnErrorKind::IdentityChanged:
      return fmt::format("identity behind {} changed — the pinned key no longer matches", e.device);
    case ConnErrorKind::RelayAuthRequired:
      return fmt::format("relay requires authentication (password: {}, 2FA: {})", e.password, e.totp);
    case ConnErrorKind::RelayAuthFailed:
      return "relay authentication failed — wrong password or 2FA code";
    case ConnErrorKind::Downgrade:
      return fmt::format(
          "the host {} answered with an old protocol version, but it uses v6 — the connection was refused",
          e.device);
    case ConnErrorKind::Io:
      return e.io.message();
  }
  return "unknown connection error";
}

}  // namespace quillory_core::connection
