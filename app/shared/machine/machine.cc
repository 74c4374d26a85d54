#include "app/shared/machine/machine.h"

#include "app/shared/machine/service.h"
#include "app/shared/state/app_file.h"
#include "base/text/text.h"
#include "core/crypto/identity.h"

namespace quillory::machine {

namespace crypto = quillory_core::crypto;

crypto::SecretBytes<32> secret() {
  if (auto leased = service::lease_secret()) return *leased;
  return crypto::Identity::load_or_create(state::app_file("identity.key")).secret;
}

std::string public_hex() {
  const auto s = secret();
  return quillory_base::text::hex_encode(crypto::Identity::from_secret_bytes(s.span()).public_key);
}

bool other_user() { return service::other_user(); }

void release() { service::release(); }

void start_watch() { service::start_watch(); }

}  // namespace quillory::machine
