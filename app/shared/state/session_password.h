#pragma once

// The host's one-time session password: empty ("no password") until the host
// goes online or the user asks for one, then rotated after every use.
//
//   SessionPassword pw;
//   pw.renew();                                  // new_password: no announcement
//   if (pw.try_consume("K7MQX2PH", announce)) …  // used up: replaced and announced
//   pw.rotate(announce);                         // a set password gets a fresh one
//
// Thread-safety: every member may be called from any thread. The password's
// mutex is held from the comparison to the replacement, so one code is
// consumed at most once however many callers race with it; `announce` runs
// after the mutex is released.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/rt/counted_mutex.h"

namespace quillory::state {

// Receives a replaced password, to tell the UI ("session-password").
using Announce = std::function<void(const std::string&)>;

// The form codes are compared in: every "-" removed, full Unicode lower case.
std::string norm_otp(std::string_view code);

// True when the SHA-256 digests of `a` and `b` are equal, compared in constant time.
bool secret_eq(std::string_view a, std::string_view b);

class SessionPassword {
 public:
  // The current password; "" when there is none.
  std::string get() const;
  // Stores `password` as it is (the host going online).
  void set(std::string password);
  // Stores and returns a fresh password, also when there was none. Not announced.
  std::string renew();
  // Replaces a set password and announces the new one; with none set does nothing.
  void rotate(const Announce& announce);
  // With no password set, stores a fresh one and announces it; true when it
  // made one. A set password is left alone, so of several callers racing on
  // an empty password exactly one makes (and announces) it.
  bool make_if_empty(const Announce& announce);
  // True when `code` matches the set password in normal form; the password is
  // then replaced and the new one announced. An empty password never matches.
  bool try_consume(std::string_view code, const Announce& announce);

 private:
  // A member lock of AppState: counted, taken alone (state.h).
  mutable quillory_base::rt::CountedMutex mu_;  // guards password_
  std::string password_;
};

}  // namespace quillory::state
