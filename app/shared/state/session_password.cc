#include "app/shared/state/session_password.h"

#include <sodium.h>

#include <array>
#include <optional>

#include "base/text/text.h"
#include "core/service/password.h"

namespace quillory::state {

std::string norm_otp(std::string_view code) {
  std::string kept;
  kept.reserve(code.size());
  for (char c : code)
    if (c != '-') kept.push_back(c);
  return quillory_base::text::to_lower(kept);
}

bool secret_eq(std::string_view a, std::string_view b) {
  if (sodium_init() < 0) return false;
  std::array<unsigned char, crypto_hash_sha256_BYTES> da{}, db{};
  crypto_hash_sha256(da.data(), reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(db.data(), reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string SessionPassword::get() const {
  std::lock_guard lock(mu_);
  return password_;
}

void SessionPassword::set(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

std::string SessionPassword::renew() {
  std::string fresh = quillory_core::service::gen_password();
  std::lock_guard lock(mu_);
  password_ = fresh;
  return fresh;
}

void SessionPassword::rotate(const Announce& announce) {
  std::string fresh;
  {
    std::lock_guard lock(mu_);
    if (password_.empty()) return;
    fresh = quillory_core::service::gen_password();
    password_ = fresh;
  }
  if (announce) announce(fresh);
}

bool SessionPassword::make_if_empty(const Announce& announce) {
  std::string fresh;
  {
    std::lock_guard lock(mu_);
    if (!password_.empty()) return false;
    fresh = quillory_core::service::gen_password();
    password_ = fresh;
  }
  if (announce) announce(fresh);
  return true;
}

bool SessionPassword::try_consume(std::string_view code, const Announce& announce) {
  std::string fresh;
  {
    std::lock_guard lock(mu_);
    if (password_.empty()) return false;
    if (!secret_eq(norm_otp(code), norm_otp(password_))) return false;
    fresh = quillory_core::service::gen_password();
    password_ = fresh;
  }
  if (announce) announce(fresh);
  return true;
}

}  // namespace quillory::state
