// The audit queue's readers of outside bytes: audit_queue.json as another
// program or a damaged disk may leave it, and the fitting of a detail object
// that a peer's payload fills.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/audit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace audit = quillory::account::audit;
  namespace json = quillory_base::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = audit::read_entries(text)) {
    (void)audit::write_entries(*entries);
    for (const auto& e : *entries) (void)e.wire();
  }
  if (auto value = json::parse(text); value && value->is_object()) {
    audit::fit_detail(*value);
    if (json::write(*value).size() > audit::kMaxDetailBytes + 11) __builtin_trap();  // 11: `,"cut":true`
  }
  (void)audit::cut(text, audit::kPeerIdChars);
  (void)audit::cut_bytes(text, audit::kDetailTextBytes);
  return 0;
}
