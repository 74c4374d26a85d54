// Reads arbitrary payloads as service messages. Whatever decodes must write
// back to text that decodes to the same message, and the statistics text of a
// Stats message must parse or be refused without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/service/dec.h"
#include "core/service/message.h"

namespace service = quillory_core::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = service::dec(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  if (auto* d = std::get_if<service::msg::Data>(&*m)) {
    if (auto* stats = std::get_if<service::wire::data::Stats>(&d->data)) {
      (void)service::wire::ClientStats::parse(stats->text);
    }
  }
  const std::string text = service::to_json(*m);
  auto again = service::read_message(text);
  if (!again || !(*again == *m)) std::abort();
  if (service::to_json(*again) != text) std::abort();
  return 0;
}
