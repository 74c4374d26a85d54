#include "app/viewer/peer_passwords/commands.h"

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/account/vault/vault.h"
#include "app/shared/state/state.h"
#include "app/viewer/peer_passwords/peer_passwords.h"

namespace quillory::peer_passwords {
namespace {

using commands::Call;
using commands::Result;
using Async = boost::asio::awaitable<Result>;

// A successful change, even one that left the file as it was, asks the
// vault to catch up (after the file's lock is released).
Result after_set(account::Account& a, const std::expected<void, std::string>& r) {
  if (!r) return commands::fail(r.error());
  account::vault::sync_later(a);
  return commands::ok_null();
}

Async ids_body(Call call) { co_return commands::ok(ids(call.state().peer_passwords_mu, path())); }

Async set_body(Call call) {
  const auto id = call.arg<std::string>("id");
  const auto password = call.arg<std::string>("password");  // empty: remove
  co_return after_set(account::of(call.state()), set(call.state(), id, password));
}

Async remove_body(Call call) {
  const auto id = call.arg<std::string>("id");
  co_return after_set(account::of(call.state()), set(call.state(), id, std::nullopt));
}

Async move_body(Call call) {
  const auto from = call.arg<std::string>("from");
  const auto to = call.arg<std::string>("to");
  const auto moved = move(call.state().peer_passwords_mu, path(), from, to);
  if (!moved) co_return commands::fail(moved.error());
  if (*moved) account::vault::sync_later(account::of(call.state()));
  co_return commands::ok_null();
}

}  // namespace

void install_commands(commands::Dispatcher& d) {
  d.set_async("peer_password_ids", ids_body);
  d.set_async("peer_password_set", set_body);
  d.set_async("peer_password_remove", remove_body);
  d.set_async("peer_password_move", move_body);
}

}  // namespace quillory::peer_passwords
