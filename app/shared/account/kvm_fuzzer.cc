// What the user types as a board address and what a board prints come from
// outside: reduce and read any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/kvm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kvm = quillory::account::kvm;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto host = kvm::kvm_host(text)) {
    // A host never carries what could leave the authority of a URL.
    if (host->empty() || host->find_first_of("/?#@ \t\r\n'\"") != std::string::npos) __builtin_trap();
  }
  if (auto rest = kvm::marked(text, "QUILLORY_PROOF")) {
    if (rest->find('\n') != std::string::npos || rest->size() > size) __builtin_trap();
  }
  const std::string last = kvm::tail(text);
  if (last.size() > size) __builtin_trap();
  return 0;
}
