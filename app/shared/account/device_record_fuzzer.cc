// This device's record as the account server sends it (device reports,
// renames, consent calls, the account link's frames): any JSON text, read
// as a record and checked against a card with both consents on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shared/account/report.h"
#include "app/shared/account/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace account = quillory::account;
  namespace json = quillory_base::json;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto record = account::read_device_record(*value);
  if (record.has_value() != value->is_object()) std::abort();
  static const json::Value card{{"allow_agent", true}, {"allow_shell", true}};
  const bool contradicted = account::consent_contradicted(card, json::Value{{"device", *value}});
  // A contradiction needs a boolean false, which the record reads as off.
  if (contradicted && record && record->allow_agent && record->allow_shell) std::abort();
  (void)account::consent_contradicted(*value, *value);
  return 0;
}
