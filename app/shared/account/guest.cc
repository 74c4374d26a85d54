#include "app/shared/account/guest.h"

#include <utility>

#include "app/shared/account/session.h"
#include "base/log/log.h"

namespace quillory::account {

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

}  // namespace

std::expected<Status, CmdError> guest_start(Account& a, state::AppState& app, std::string_view server) {
  // A fresh record unless guest mode is on already; never over a session.
  const bool signed_in = a.with_inner([&](Inner& in) {
    if (in.file.token) return true;
    if (!in.file.guest) {
      in.file = AccountFile{.server = effective_server(server), .guest = true};
      in.device.reset();
      in.last_report.reset();
      in.guest_agent.reset();
      in.save();
    }
    return false;
  });
  if (signed_in) return std::unexpected(CmdError::local(std::string(kSignedInText)));
  logger()->info("account: guest mode on");

  apply_guest_preset(app);
  emit_status(a);
  return status(a);
}

Status guest_leave(Account& a) {
  if (is_guest(a)) {
    clear_session(a);
    logger()->info("account: guest mode off");
  }
  return status(a);
}

std::expected<void, CmdError> guest_set_password(Account& a, state::AppState& app,
                                                 std::string_view password) {
  if (!is_guest(a)) return std::unexpected(CmdError::local(std::string(kGuestOffText)));
  auto checked = check_default_password(password);
  if (!checked) return std::unexpected(CmdError::local(std::move(checked.error())));
  if (auto set = set_default_password(app, std::move(*checked)); !set)
    return std::unexpected(CmdError::local(std::move(set.error())));
  logger()->info("account: guest default password changed");
  return {};
}

}  // namespace quillory::account
