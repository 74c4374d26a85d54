#include "app/account/secret.h"

#include <cstdint>
#include <span>

#include "core/crypto/secret.h"

namespace quillory::account {

void Secret::wipe() noexcept {
  // Growing within the capacity never allocates; it makes every owned byte
  // part of the string, so none of the old text survives past its length.
  text_.resize(text_.capacity());
  quillory_core::crypto::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.size()));
  text_.clear();
}

}  // namespace quillory::account
