#include "desktop_helper/unix/error.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory_desktop_helper::unix {

std::string OtherUser::message() const { return fmt::format("uid {} is not the user of the screen", uid); }

IoError IoError::os(int err) { return os(quillory_base::sys::os_error(err)); }

IoError IoError::os(std::error_code code) {
  IoError e;
  e.kind_ = ErrorKind::Os;
  e.code_ = code;
  e.text_ = code.message();
  return e;
}

IoError IoError::last_os() { return os(errno); }

IoError IoError::make(ErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::other_user(std::uint32_t uid) {
  IoError e;
  e.kind_ = ErrorKind::PermissionDenied;
  e.other_user_ = OtherUser{uid};
  e.text_ = e.other_user_->message();
  return e;
}

bool is_other_user(const IoError& error) { return error.wrapped_other_user().has_value(); }

}  // namespace quillory_desktop_helper::unix
