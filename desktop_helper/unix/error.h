#pragma once

// The I/O errors of the app–service socket, on both sides: a kind and a text.
// Operating-system errors keep their number (`code()`, system category) and
// the system's text; the others carry one of the fixed texts of this module
// or a text of the JSON reader. A refusal because another user has the screen
// wraps `OtherUser`.
//
//   if (auto r = unix::client::machine_info(); !r) {
//     if (unix::is_other_user(r.error())) …;                // another user's screen
//     else if (r.error().code() == std::errc::connection_refused) …;  // stale socket
//     log->warn("service: {}", r.error().message());
//   }
//
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace quillory_desktop_helper::unix {

enum class ErrorKind : std::uint8_t {
  Os,                // an operating-system error; code() holds it
  PermissionDenied,  // refused by a check of the other side (or of ours)
  InvalidData,       // a frame or message that is not one
  UnexpectedEof,     // the peer closed before a frame was complete
  Other,             // a plain text, such as the service's err message
};

// The client is not the user of the computer's active seat.
struct OtherUser {
  std::uint32_t uid = 0;
  // "uid {} is not the user of the screen"
  std::string message() const;
  bool operator==(const OtherUser&) const = default;
};

// Fixed texts of this module.
inline constexpr const char kFrameSize[] = "invalid desktop-helper frame size";
inline constexpr const char kNotRoot[] = "the desktop service socket does not belong to root";
inline constexpr const char kUnexpectedAnswer[] = "unexpected service answer";
inline constexpr const char kBadMachineKey[] = "a bad machine key";
inline constexpr const char kEndOfStream[] = "the connection closed before a whole frame";

class IoError {
 public:
  // The operating system's error `err` (an errno value) or `code`.
  static IoError os(int err);
  static IoError os(std::error_code code);
  // The calling thread's errno, read at once.
  static IoError last_os();
  static IoError make(ErrorKind kind, std::string text);
  // Kind PermissionDenied, wrapping OtherUser{uid}.
  static IoError other_user(std::uint32_t uid);

  ErrorKind kind() const { return kind_; }
  // The OS error of kind Os; an empty code for the other kinds.
  std::error_code code() const { return code_; }
  // The text: the system's for OS errors, OtherUser's when it wraps one.
  const std::string& message() const { return text_; }
  // The wrapped refusal, if this is one.
  const std::optional<OtherUser>& wrapped_other_user() const { return other_user_; }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::error_code code_;
  std::string text_;
  std::optional<OtherUser> other_user_;
};

// True exactly when `error` wraps an OtherUser value.
bool is_other_user(const IoError& error);

}  // namespace quillory_desktop_helper::unix
