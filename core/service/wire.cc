#include "core/service/wire.h"

#include "core/service/message.h"

namespace quillory_core::service::wire {

std::string ClientStats::to_json() const {
  std::string out;
  out.reserve(kMessageBufferCapacity);
  json::append(out, *this, json::WriteOptions{.non_finite = json::NonFinite::Zero});
  return out;
}

std::optional<ClientStats> ClientStats::parse(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return std::nullopt;
  ClientStats stats;
  if (!json::read_into(text, stats)) return std::nullopt;
  return stats;
}

}  // namespace quillory_core::service::wire
