#pragma once

// The account as the rest of the app asks about it: whether it is a guest
// session, whether someone is signed in, and the reaction to a saved
// configuration. This build has no account client yet, so the account is
// always signed out: no guest mode, nothing to report to a server.
//
//   if (auto refusal = account::refuse_guest()) return fail(*refusal);
//   account::config_changed(name_changed);      // after every settings save
//
// Thread-safety: every function may be called from any thread.

#include <optional>
#include <string>

namespace quillory::account {

// True while the account runs as a guest without a signed-in user.
bool is_guest();
// True while account credentials are held.
bool is_signed_in();

// The catalogue text of "err.guestConnect" in guest mode; none otherwise.
std::optional<std::string> refuse_guest();

// Tells the account that the settings were saved: renames this device on the
// account server when `name_changed`, else reports it again. Nothing happens
// while signed out. Returns at once.
void config_changed(bool name_changed);

}  // namespace quillory::account
