#include "app/account/account.h"

#include "app/i18n/i18n.h"

namespace quillory::account {

bool is_guest() { return false; }
bool is_signed_in() { return false; }

std::optional<std::string> refuse_guest() {
  if (!is_guest()) return std::nullopt;
  return std::string(i18n::t("err.guestConnect"));
}

void config_changed(bool) {
  // Signed out: nothing to rename or report.
}

}  // namespace quillory::account
