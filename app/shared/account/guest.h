#pragma once

// Guest mode: this computer works with an account server while nobody signs
// in. The stored account then holds only the server and the guest flag, and
// the computer is reached with a default connection password that the person
// at it chooses. These are the bodies of the UI's guest commands.
//
//   auto status = account::guest_start(a, app, "account.example.com/");
//   auto set = account::guest_set_password(a, app, "  correct horse  ");
//   auto left = account::guest_leave(a);
//
// The default password is never logged nor copied into an error.
//
// Thread-safety: any task; each takes the account lock and the
// configuration lock of AppState for short sections, never together.

#include <expected>
#include <string>
#include <string_view>

#include "app/shared/account/account.h"

namespace quillory::account {

// The refusals of the guest commands.
inline constexpr std::string_view kSignedInText = "You are signed in. Sign out first.";
inline constexpr std::string_view kGuestOffText = "Guest mode is off.";

// Turns guest mode on. Signed in: CmdError kSignedInText, nothing changed,
// logged or emitted. With the guest flag off the whole record is replaced by
// {server: effective_server(server), guest: true} (the records cached from
// the server go too) and saved; with it on, nothing stored changes and
// `server` is not used. Either way "account: guest mode on" is logged, the
// guest preset applied and "account" emitted; the status is returned.
std::expected<Status, CmdError> guest_start(Account& a, state::AppState& app, std::string_view server);

// In guest mode: clear_session and "account: guest mode off". Otherwise
// nothing is changed, logged or emitted. The status either way; never fails.
Status guest_leave(Account& a);

// Sets guest mode's default connection password from `password` as
// check_default_password takes it (trimmed; empty clears it). Outside guest
// mode (signed in too) CmdError kGuestOffText; too short, the catalogue text
// of kDefaultPasswordShortKey; config.json unwritable, the I/O error's text
// (the running setting has changed already).
std::expected<void, CmdError> guest_set_password(Account& a, state::AppState& app,
                                                 std::string_view password);

}  // namespace quillory::account
