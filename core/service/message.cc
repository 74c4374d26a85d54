#include "core/service/message.h"

namespace quillory_core::service {

void append_json(std::string& out, const Message& m) {
  json::append(out, m, json::WriteOptions{.non_finite = json::NonFinite::Zero});
}

std::string to_json(const Message& m) {
  std::string out;
  out.reserve(kMessageBufferCapacity);
  append_json(out, m);
  return out;
}

std::optional<Message> read_message(std::string_view text, json::Error* error) {
  Message m;
  if (!json::read_into(text, m, error)) return std::nullopt;
  return m;
}

}  // namespace quillory_core::service
