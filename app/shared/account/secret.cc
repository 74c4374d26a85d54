#include "app/shared/account/secret.h"

#include <cstdint>
#include <span>

#include "core/crypto/secret.h"

namespace quillory::account {

void wipe(std::string& text) noexcept {
  // Growing within the capacity never allocates; it makes every owned byte
  // part of the string, so none of the old text survives past its length.
  text.resize(text.capacity());
  quillory_core::crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

}  // namespace quillory::account
