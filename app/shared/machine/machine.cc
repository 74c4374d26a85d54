#include "app/shared/machine/machine.h"

#include "base/text/text.h"
#include "core/crypto/identity.h"

namespace quillory::machine {

namespace crypto = quillory_core::crypto;

crypto::SecretBytes<32> secret(Service& service) {
  if (auto leased = service.lease_secret()) return *leased;
  return crypto::Identity::load_or_create(service.identity_key()).secret;
}

std::string public_hex(Service& service) {
  const auto s = secret(service);
  return quillory_base::text::hex_encode(crypto::Identity::from_secret_bytes(s.span()).public_key);
}

}  // namespace quillory::machine
