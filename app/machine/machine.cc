#include "app/machine/machine.h"

#include "app/state/app_file.h"
#include "base/text/text.h"
#include "core/crypto/identity.h"

namespace quillory::machine {

namespace crypto = quillory_core::crypto;

crypto::SecretBytes<32> secret() {
  return crypto::Identity::load_or_create(state::app_file("identity.key")).secret;
}

std::string public_hex() {
  const auto s = secret();
  return quillory_base::text::hex_encode(crypto::Identity::from_secret_bytes(s.span()).public_key);
}

}  // namespace quillory::machine
